#!/usr/bin/env python3
"""Runs the demonstration program and checks, from the outside, what it
leaves behind: its exit status, the summary of the tables (--json), the
uncaught-exception reports on standard error, the Chrome trace (valid JSON
with the Trace Event fields, one track per domain, holdings that never
overlap within a track) and the SVG picture (valid XML, an <svg> root with
a size, a row of rects per domain). The trace, the picture and the summary
are derived from one timeline, so their counts of holdings must agree. An
earlier file at a path the program is given must survive every way the
program can fail: a refused start, a failed write, a signal.

Usage: check_demo.py CHECK DEMO OUTPUT_DIR
"""
import collections
import json
import os
import pty
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import xml.etree.ElementTree as ET

SVG = "{http://www.w3.org/2000/svg}"
# A sanitized build runs the same seconds, but starts and ends slowly.
RUN_TIMEOUT_S = 240
# Trace times are exact to the nanosecond; parsing them as floats is not.
EPSILON_US = 0.0005
SWITCH_CAUSES = ("blocking section", "tick-driven yield", "explicit yield", "thread exit")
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


# ---- The summary ----

def check_domain(d, roles):
    where = f"domain {d['domain']}"
    found = collections.Counter(r["role"] for r in d["rows"])
    expect(found == roles, f"{where}: rows by role {dict(found)}, expected {dict(roles)}")
    expect(sum(r["holdings"] for r in d["rows"]) == d["holdings"], f"{where}: the rows' holdings do not add up")
    expect(sum(r["threads"] for r in d["rows"]) == d["threads"], f"{where}: the rows' threads do not add up")
    held = sum(r["held_ns"] for r in d["rows"]) + d["nobody"]["held_ns"]
    expect(held == d["traced_ns"], f"{where}: held {held} ns and nobody's time do not make the traced time")
    switches = d["switches"]
    expect(sum(switches[c] for c in SWITCH_CAUSES) + switches["unexplained"] == switches["total"],
           f"{where}: switches by cause do not add up: {switches}")
    for cause in SWITCH_CAUSES:
        expect(switches[cause] > 0, f"{where}: no switch by {cause}: {switches}")
    expect(d["ticks_requested"] > 0, f"{where}: no ticks")
    expect(d["longest_wait"] is not None and re.fullmatch(r"thread \d+", d["longest_wait"]["by"]),
           f"{where}: no longest wait: {d['longest_wait']}")
    expect(d["out_of_place"] == 0, f"{where}: {d['out_of_place']} events out of place")


def expected_roles(threads, foreign):
    roles = collections.Counter({"main": 1, "blocking": 1, "spawner": 1, "uncaught": 1, "short-lived": 1})
    if threads:
        roles["cpu-bound"] = threads
    if foreign:
        roles["foreign"] = 1
    return roles


def check_summary(path, p, domains, threads):
    """Holdings per domain. The tables on standard output are written from
    the same figures: each domain's heading must give the summary's."""
    with open(path) as f:
        doc = json.load(f)
    expect(doc["options"]["domains"] == domains and doc["options"]["threads"] == threads,
           f"the summary's options: {doc['options']}")
    found = [d["domain"] for d in doc["domains"]]
    expect(found == list(range(domains)), f"the summary has domains {found}")
    for d in doc["domains"]:
        check_domain(d, expected_roles(threads, foreign=d["domain"] == 0))
        heading = f"Domain {d['domain']}: {d['threads']} threads, {d['holdings']} holdings in "
        expect(heading in p.stdout, f"no heading '{heading}' on standard output:\n{p.stdout}")
    expect(doc["fork"]["succeeded"] and doc["fork"]["exit_status"] == 0, f"the fork: {doc['fork']}")
    return {d["domain"]: d["holdings"] for d in doc["domains"]}


def check_run_output(p, domains):
    expect_success(p)
    expect("\r" not in p.stdout + p.stderr, "a progress line was written to an output that is no terminal")
    killed = sorted(int(d) for d in UNCAUGHT.findall(p.stderr))
    expect(killed == list(range(domains)), f"uncaught-exception reports for domains {killed}:\n{p.stderr}")
    expect(FORK_OK.search(p.stdout), "no successful fork reported:\n" + p.stdout)
    expect("How to read the tables" not in p.stdout, "the tables are explained unasked")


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
    files = {name: os.path.join(out_dir, "timeline." + name) for name in ("json", "svg")}
    files["summary"] = os.path.join(out_dir, "summary.json")
    for stale in files.values():
        if os.path.exists(stale):
            os.remove(stale)
    p = run(demo, ["--domains", str(domains), "--threads", str(threads), "--seconds", "1", "--seed", "7",
                   "--trace", files["json"], "--svg", files["svg"], "--json", files["summary"]])
    check_run_output(p, domains)
    for what, path in (("trace", files["json"]), ("picture", files["svg"]), ("summary", files["summary"])):
        expect(f"Wrote the {what} to {path}\n" in p.stdout, f"where the {what} went is not said:\n{p.stdout}")
    in_summary = check_summary(files["summary"], p, domains, threads)
    in_trace, in_picture = check_trace(files["json"]), check_svg(files["svg"])
    expect(in_trace == in_summary, f"holdings in the trace {in_trace}, in the summary {in_summary}")
    expect(in_picture == in_summary, f"holdings in the picture {in_picture}, in the summary {in_summary}")


def two_domains_write_their_timeline(demo, out_dir):
    full_run(demo, out_dir, domains=2, threads=3)


def one_domain_runs_alone(demo, out_dir):
    full_run(demo, out_dir, domains=1, threads=2)


def run_on_terminal(demo, args):
    """Standard output and error, and the exit status, of a run whose
    standard error is a terminal and whose standard output is a pipe."""
    master, slave = pty.openpty()
    p = subprocess.Popen([demo] + args, stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    err = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the terminal's other end is closed: the run is over
            break
        if not chunk:
            break
        err += chunk
    os.close(master)
    out = p.stdout.read()
    return out.decode(), err.decode(), p.wait(timeout=RUN_TIMEOUT_S)


def progress_shows_only_on_a_terminal(demo, out_dir):
    args = ["--domains", "1", "--threads", "1", "--seconds", "0.5", "--explain"]
    out, err, status = run_on_terminal(demo, args)
    expect(status == 0, f"exit status {status} on a terminal:\n{err}")
    expect(re.search(r"\r  \d+\.\d s of 0\.5 s; busy threads checked \d+ times whether to switch", err),
           "no progress line on a terminal:\n" + err)
    expect("\r" not in out and "Domain 0:" in out, "the progress line went to standard output:\n" + out)
    expect("How to read the tables" in out, "--explain explained nothing:\n" + out)
    p = run(demo, args)
    expect_success(p)
    expect("\r" not in p.stdout + p.stderr and "Domain 0:" in p.stdout, "progress shown on a pipe:\n" + p.stderr)


BAD_OPTIONS = [
    (["--domains", "0"], "--domains: expected an integer from 1 to 8, got '0'"),
    (["--seconds", "soon"], "--seconds: expected a number of seconds above 0 and at most 600, got 'soon'"),
    (["--seed", "99999999999999999999"], "--seed: '99999999999999999999' is out of range"),
    (["--trace"], "--trace needs a value"),
    (["--verbose"], "unknown option '--verbose'"),
    (["stray"], "unexpected argument 'stray'"),
    (["--", "--help"], "unexpected argument '--help'"),
    (["--trace", "same.json", "--svg", "./same.json"], "--trace and --svg name the same file './same.json'"),
]


def bad_options_exit_with_status_2(demo, out_dir):
    for args, message in BAD_OPTIONS:
        p = run(demo, args)
        expect(p.returncode == 2, f"{args}: exit status {p.returncode}")
        expect(p.stderr.startswith(f"zarn_demo: {message}") and "--help" in p.stderr, f"{args}: {p.stderr}")
        expect(p.stdout == "", f"{args}: wrote to standard output: {p.stdout}")
    for flag in ("--help", "-h"):
        p = run(demo, [flag])
        expect(p.returncode == 0 and p.stdout.startswith("Usage: zarn_demo") and "How to read the tables" in p.stdout,
               f"{flag}: {p.returncode} {p.stdout}")
    p = run(demo, ["--version"])
    expect(p.returncode == 0 and re.match(r"zarn_demo \(Zarn system threads\) \d+\.\d+\.\d+\n", p.stdout),
           f"--version: {p.returncode} {p.stdout}")


# ---- Earlier files ----

EARLIER = "an earlier file, which must survive\n"
SHORT_RUN = ["--domains", "1", "--threads", "1", "--seconds", "0.3"]
# Smaller than any trace or picture, larger than nothing else that is written.
FILE_SIZE_LIMIT = 4096


def earlier_files(out_dir, names):
    paths = []
    for name in names:
        path = os.path.join(out_dir, name)
        with open(path, "w") as f:
            f.write(EARLIER)
        os.chmod(path, 0o640)
        paths.append(path)
    return paths


def expect_untouched(paths, what):
    for path in paths:
        with open(path) as f:
            expect(f.read() == EARLIER, f"{what}: {path} was changed")
    left = sorted(set(os.listdir(os.path.dirname(paths[0]))) - {os.path.basename(p) for p in paths})
    expect(left == [], f"{what}: files left behind: {left}")


def limit_file_size():
    """In the child: writes past the limit fail with EFBIG instead of
    killing the process."""
    resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_SIZE_LIMIT, FILE_SIZE_LIMIT))
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)


def signalled_run(demo, args, sig):
    """Sends sig once the run has begun (its heading is on standard output);
    returns the exit status."""
    p = subprocess.Popen([demo] + args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    heading = p.stdout.readline()
    expect(heading.startswith(b"zarn_demo: "), f"the run did not begin: {heading!r}")
    p.send_signal(sig)
    p.stdout.read()
    return p.wait(timeout=RUN_TIMEOUT_S)


def earlier_files_survive_what_fails(demo, out_dir):
    case_dir = os.path.join(out_dir, "case")

    def fresh(names):
        if os.path.exists(case_dir):
            shutil.rmtree(case_dir)
        os.makedirs(case_dir)
        return earlier_files(case_dir, names)

    # A start refused for another file: the earlier trace is not opened.
    trace, = fresh(["run.trace.json"])
    missing = os.path.join(case_dir, "no-such-directory", "run.svg")
    p = run(demo, SHORT_RUN + ["--trace", trace, "--svg", missing])
    expect(p.returncode == 1 and p.stdout == "" and
           p.stderr == f"zarn_demo: cannot write {missing}: No such file or directory\n",
           f"refused start: {p.returncode} {p.stdout} {p.stderr}")
    expect_untouched([trace], "refused start")

    # Both options naming one file.
    trace, = fresh(["run.trace.json"])
    p = run(demo, SHORT_RUN + ["--trace", trace, "--json", os.path.join(case_dir, ".", "run.trace.json")])
    expect(p.returncode == 2, f"same file: exit status {p.returncode}")
    expect_untouched([trace], "same file")

    # Writes that fail once the run is over: each file is left as it was,
    # and the system's reason is given.
    trace, svg = fresh(["run.trace.json", "run.svg"])
    p = subprocess.run([demo] + SHORT_RUN + ["--trace", trace, "--svg", svg], capture_output=True, text=True,
                       timeout=RUN_TIMEOUT_S, preexec_fn=limit_file_size)
    for path in (trace, svg):
        expect(f"zarn_demo: cannot write {path}: File too large\n" in p.stderr, f"failed write: {p.stderr}")
    expect(p.returncode == 1 and "Wrote" not in p.stdout, f"failed write: {p.returncode} {p.stdout}")
    expect_untouched([trace, svg], "failed write")
    p = run(demo, SHORT_RUN + ["--json", "/dev/full"])
    expect(p.returncode == 1 and "zarn_demo: cannot write /dev/full: No space left on device\n" in p.stderr,
           f"full disk: {p.returncode} {p.stderr}")

    # A signal in the middle of the run.
    for sig in (signal.SIGINT, signal.SIGTERM):
        trace, svg = fresh(["run.trace.json", "run.svg"])
        status = signalled_run(demo, ["--seconds", "60", "--trace", trace, "--svg", svg], sig)
        expect(status == -sig, f"{sig.name}: exit status {status}")
        expect_untouched([trace, svg], sig.name)

    # A run that succeeds replaces the file, and keeps its permissions.
    trace, = fresh(["run.trace.json"])
    p = run(demo, SHORT_RUN + ["--trace", trace])
    expect_success(p)
    check_trace(trace)
    mode = stat.S_IMODE(os.stat(trace).st_mode)
    expect(mode == 0o640, f"the new trace has mode {mode:o}, the earlier one's was 640")
    expect(os.listdir(case_dir) == ["run.trace.json"], f"files left behind: {os.listdir(case_dir)}")


CHECKS = {
    "TwoDomainsWriteTheirTimeline": two_domains_write_their_timeline,
    "OneDomainRunsAlone": one_domain_runs_alone,
    "ProgressShowsOnlyOnATerminal": progress_shows_only_on_a_terminal,
    "BadOptionsExitWithStatus2": bad_options_exit_with_status_2,
    "EarlierFilesSurviveWhatFails": earlier_files_survive_what_fails,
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
