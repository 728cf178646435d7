#!/usr/bin/env python3
"""Runs the demonstration program and checks, from the outside, what it
leaves behind: its exit status, the tables on standard output, the
uncaught-exception reports on standard error, the Chrome trace (valid JSON
with the Trace Event fields, one track per domain, holdings that never
overlap within a track) and the SVG picture (valid XML, an <svg> root with
a size, a row of rects per domain). The trace, the picture and the tables
are derived from one timeline, so their counts of holdings must agree.

Usage: check_demo.py CHECK DEMO OUTPUT_DIR
"""
import collections
import json
import os
import pty
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

SVG = "{http://www.w3.org/2000/svg}"
# A sanitized build runs the same seconds, but starts and ends slowly.
RUN_TIMEOUT_S = 240
# Trace times are exact to the nanosecond; parsing them as floats is not.
EPSILON_US = 0.0005
SWITCH_CAUSES = ("blocking section", "tick-driven yield", "explicit yield", "thread exit")
ROLE = r"main|cpu-bound|blocking|spawner|uncaught|foreign|short-lived \(\d+\)|unannounced"
UNCAUGHT = re.compile(r'^Thread \d+ killed on uncaught exception '
                      r'Failure\("deliberately uncaught, in domain (\d+)"\)$', re.M)
FORK_OK = re.compile(r"^fork: the child \(pid \d+\) created and joined a thread, "
                     r"then exited with status 0$", re.M)


class CheckFailed(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise CheckFailed(what)


def run(demo, args):
    """The finished run, its output decoded as is: text mode would turn a
    progress line's carriage returns into newlines."""
    p = subprocess.run([demo] + args, capture_output=True, timeout=RUN_TIMEOUT_S)
    p.stdout, p.stderr = p.stdout.decode(), p.stderr.decode()
    return p


def expect_success(p):
    expect(p.returncode == 0, f"exit status {p.returncode}\nstdout:\n{p.stdout}\nstderr:\n{p.stderr}")
    expect("Fatal error" not in p.stderr, "the runtime stopped on a fatal error:\n" + p.stderr)


# ---- The tables on standard output ----

def parse_tables(stdout):
    """{domain: {"threads", "holdings", "roles", "row_holdings", "share", "switches", ...}}"""
    tables, d = {}, None
    for line in stdout.splitlines():
        m = re.match(r"^Domain (\d+): (\d+) threads, (\d+) holdings in [\d.]+ s$", line)
        if m:
            d = {"threads": int(m[2]), "holdings": int(m[3]), "roles": collections.Counter(),
                 "row_holdings": 0, "share": 0.0, "switches": None, "lines": []}
            tables[int(m[1])] = d
            continue
        if d is None:
            continue
        d["lines"].append(line)
        m = re.match(rf"^\s+\S+\s+({ROLE})\s+(\d+)\s+[\d.]+\s+([\d.]+)%\s+\S+$", line)
        if m:
            d["roles"][re.sub(r" \(\d+\)$", "", m[1])] += 1
            d["row_holdings"] += int(m[2])
            d["share"] += float(m[3])
        m = re.match(r"^\s+-\s+nobody\s+[\d.]+\s+([\d.]+)%$", line)
        if m:
            d["share"] += float(m[1])
        m = re.match(r"^  switches: (\d+) \((.*)\)$", line)
        if m:
            parts = dict((name, int(n)) for name, n in re.findall(r"([a-z -]+?) (\d+)(?:, |$)", m[2]))
            d["switches"] = (int(m[1]), parts)
    return tables


def check_table(domain, t, roles):
    where = f"domain {domain}'s table"
    expect(t["roles"] == roles, f"{where}: rows by role {dict(t['roles'])}, expected {dict(roles)}")
    expect(t["row_holdings"] == t["holdings"], f"{where}: the rows' holdings do not add up to the total")
    # Each share is rounded to a tenth of a percent.
    expect(abs(t["share"] - 100) <= 0.05 * (sum(t["roles"].values()) + 1), f"{where}: shares add up to {t['share']}")
    expect(t["switches"] is not None, f"{where}: no switches line")
    total, parts = t["switches"]
    expect(sum(parts.values()) == total, f"{where}: switches by cause do not add up to {total}")
    for cause in SWITCH_CAUSES:
        expect(parts.get(cause, 0) > 0, f"{where}: no switch by {cause}: {parts}")
    lines = "\n".join(t["lines"])
    expect(re.search(r"^  ticks: [1-9]\d* requested by the tick thread", lines, re.M), f"{where}: no ticks")
    expect(re.search(r"^  longest wait for the lock: [\d.]+ ms, by thread \d+", lines, re.M),
           f"{where}: no longest wait")
    expect("warning:" not in lines, f"{where}: {lines}")


def expected_roles(threads, foreign):
    roles = collections.Counter({"main": 1, "blocking": 1, "spawner": 1, "uncaught": 1, "short-lived": 1})
    if threads:
        roles["cpu-bound"] = threads
    if foreign:
        roles["foreign"] = 1
    return roles


def check_run_output(p, domains, threads):
    expect_success(p)
    expect("\r" not in p.stdout, "a progress line was written to an output that is no terminal")
    killed = sorted(int(d) for d in UNCAUGHT.findall(p.stderr))
    expect(killed == list(range(domains)), f"uncaught-exception reports for domains {killed}:\n{p.stderr}")
    tables = parse_tables(p.stdout)
    expect(sorted(tables) == list(range(domains)), f"tables for domains {sorted(tables)}:\n{p.stdout}")
    for domain, t in tables.items():
        check_table(domain, t, expected_roles(threads, foreign=domain == 0))
    expect(FORK_OK.search(p.stdout), "no successful fork reported:\n" + p.stdout)
    expect("How to read the tables" in p.stdout, "no legend")
    return {domain: t["holdings"] for domain, t in tables.items()}


# ---- The trace ----

def is_number(x):
    return isinstance(x, (int, float)) and not isinstance(x, bool)


def check_trace(path):
    """Holdings per domain, by the name of their track."""
    with open(path) as f:
        doc = json.load(f)
    expect(isinstance(doc, dict) and isinstance(doc.get("traceEvents"), list), "no traceEvents array")
    names, spans = {}, collections.defaultdict(list)
    for e in doc["traceEvents"]:
        expect(all(k in e for k in ("name", "ph", "pid", "tid")), f"an event lacks a field: {e}")
        if e["ph"] == "M" and e["name"] == "thread_name":
            names[(e["pid"], e["tid"])] = e["args"]["name"]
        if e["ph"] == "X":
            expect(all(k in e for k in ("ts", "dur")), f"a complete event lacks ts or dur: {e}")
            expect(is_number(e["ts"]) and is_number(e["dur"]) and e["ts"] >= 0 and e["dur"] >= 0,
                   f"a complete event's times are not non-negative numbers: {e}")
            expect(re.fullmatch(r"thread \d+", e["name"]), f"a holding not named by its thread: {e}")
            spans[(e["pid"], e["tid"])].append((e["ts"], e["dur"]))
    expect(len(set(names.values())) == len(names), f"two tracks share a name: {names}")
    counts = {}
    for track, holdings in spans.items():
        expect(track in names and re.fullmatch(r"domain \d+", names[track]), f"track {track} is not a domain's")
        holdings.sort()
        for (ts, dur), (next_ts, _) in zip(holdings, holdings[1:]):
            expect(ts + dur <= next_ts + EPSILON_US, f"{names[track]}: holdings overlap at {next_ts} us")
        counts[int(names[track].split()[1])] = len(holdings)
    return counts


# ---- The picture ----

def check_svg(path):
    """Holding rects per domain."""
    root = ET.parse(path).getroot()
    expect(root.tag == SVG + "svg", f"the root element is {root.tag}")
    width, height = float(root.get("width", "0")), float(root.get("height", "0"))
    expect(width > 0 and height > 0, "the picture has no size")
    counts = {}
    for g in root.iter(SVG + "g"):
        m = re.fullmatch(r"domain-(\d+)", g.get("id", ""))
        if not m:
            continue
        rects = [r for r in g.iter(SVG + "rect") if r.get("class") == "holding"]
        for r in rects:
            x, y, w, h = (float(r.get(k)) for k in ("x", "y", "width", "height"))
            expect(w > 0 and h > 0 and x >= 0 and y >= 0 and x + w <= width + 1 and y + h <= height,
                   f"a holding is drawn outside the picture: {r.attrib}")
        counts[int(m[1])] = len(rects)
    expect(root.find(f"{SVG}g[@id='axis']") is not None, "no time axis")
    expect(len([r for r in root.iter(SVG + "rect") if r.get("class") == "legend"]) > 0, "no legend")
    return counts


# ---- The checks ----

def full_run(demo, out_dir, domains, threads):
    trace, svg = os.path.join(out_dir, "timeline.json"), os.path.join(out_dir, "timeline.svg")
    for stale in (trace, svg):
        if os.path.exists(stale):
            os.remove(stale)
    p = run(demo, ["--domains", str(domains), "--threads", str(threads), "--seconds", "1", "--seed", "7",
                   "--trace", trace, "--svg", svg])
    in_tables = check_run_output(p, domains, threads)
    in_trace, in_picture = check_trace(trace), check_svg(svg)
    expect(in_trace == in_tables, f"holdings in the trace {in_trace}, in the tables {in_tables}")
    expect(in_picture == in_tables, f"holdings in the picture {in_picture}, in the tables {in_tables}")


def two_domains_write_their_timeline(demo, out_dir):
    full_run(demo, out_dir, domains=2, threads=3)


def one_domain_runs_alone(demo, out_dir):
    full_run(demo, out_dir, domains=1, threads=2)


def run_on_terminal(demo, args):
    """Standard output and the exit status of a run whose standard output is a terminal."""
    master, slave = pty.openpty()
    p = subprocess.Popen([demo] + args, stdout=slave, stderr=subprocess.PIPE)
    os.close(slave)
    out = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the terminal's other end is closed: the run is over
            break
        if not chunk:
            break
        out += chunk
    os.close(master)
    p.stderr.read()
    return out.decode(), p.wait(timeout=RUN_TIMEOUT_S)


def progress_shows_only_on_a_terminal(demo, out_dir):
    args = ["--domains", "1", "--threads", "1", "--seconds", "0.5"]
    out, status = run_on_terminal(demo, args)
    expect(status == 0, f"exit status {status} on a terminal:\n{out}")
    expect(re.search(r"\r  \d+\.\d s of 0\.5 s, \d+ polls", out), "no progress line on a terminal:\n" + out)
    expect("Domain 0:" in out, "no table after the progress line")
    p = run(demo, args)
    expect_success(p)
    expect("\r" not in p.stdout and "Domain 0:" in p.stdout, "progress shown on a pipe:\n" + p.stdout)


BAD_OPTIONS = [
    (["--domains", "0"], "--domains: expected an integer from 1 to 8, got '0'"),
    (["--seconds", "soon"], "--seconds: expected a number of seconds above 0 and at most 600, got 'soon'"),
    (["--trace"], "--trace needs a value"),
    (["--verbose"], "unknown option '--verbose'"),
    (["stray"], "unexpected argument 'stray'"),
]


def bad_options_exit_with_status_2(demo, out_dir):
    for args, message in BAD_OPTIONS:
        p = run(demo, args)
        expect(p.returncode == 2, f"{args}: exit status {p.returncode}")
        expect(p.stderr.startswith(f"zarn_demo: {message}\n") and "--help" in p.stderr, f"{args}: {p.stderr}")
        expect(p.stdout == "", f"{args}: wrote to standard output: {p.stdout}")
    p = run(demo, ["--help"])
    expect(p.returncode == 0 and p.stdout.startswith("Usage: zarn_demo"), f"--help: {p.returncode} {p.stdout}")
    # A file that cannot be written is found before the run, not after it.
    unwritable = os.path.join(out_dir, "no-such-directory", "timeline.json")
    p = run(demo, ["--trace", unwritable])
    expect(p.returncode == 1 and f"cannot write {unwritable}" in p.stderr and p.stdout == "",
           f"unwritable trace: {p.returncode} {p.stderr}")


CHECKS = {
    "TwoDomainsWriteTheirTimeline": two_domains_write_their_timeline,
    "OneDomainRunsAlone": one_domain_runs_alone,
    "ProgressShowsOnlyOnATerminal": progress_shows_only_on_a_terminal,
    "BadOptionsExitWithStatus2": bad_options_exit_with_status_2,
}


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in CHECKS:
        print(__doc__, file=sys.stderr)
        return 2
    check, demo, out_dir = sys.argv[1:]
    os.makedirs(out_dir, exist_ok=True)
    try:
        CHECKS[check](demo, out_dir)
    except CheckFailed as e:
        print(f"{check}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
