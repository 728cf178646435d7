#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the demonstration program and checks, from the outside, what it
leaves behind: its exit status, the summary of the tables (--json), the
uncaught-exception reports on standard error, the Chrome trace (valid JSON
with the Trace Event fields, a process per domain and a track per thread,
holdings that never overlap within a domain, slices that never overlap
within a thread) and the SVG picture (valid XML, an <svg> root with a size,
the key above the lanes, per domain a lane for its lock and a lane per line
of its table, and, rendered by rsvg-convert, not blank). The trace, the
picture and the summary are derived from one timeline, so their counts of
threads, holdings and waits must agree; so must, in a run with a stalling
thread, the library's stall report, the summary's stall, the trace's mark
and the picture's. An earlier file at a path the
program is given must survive every way the program can fail: a refused
start, a failed write, a signal. And the README's commands, run where it
says, write only files that git ignores.

Usage: check_demo.py CHECK DEMO OUTPUT_DIR [RSVG_CONVERT | SOURCE_DIR]
"""
import collections
import fnmatch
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
import struct
import xml.etree.ElementTree as ET
import zlib

SVG = "{http://www.w3.org/2000/svg}"
# A sanitized build runs the same seconds, but starts and ends slowly.
RUN_TIMEOUT_S = 240
# Trace times are exact to the nanosecond; parsing them as floats is not.
EPSILON_US = 0.0005
SWITCH_CAUSES = ("blocking section", "tick-driven yield", "explicit yield", "thread exit")
HANDOFF_CAUSES = SWITCH_CAUSES + ("prompt-return yield",)
WAIT_KINDS = ("return", "yield", "start", "registration")
UNCAUGHT = re.compile(r'^Thread \d+ killed on uncaught exception '
                      r'Failure\("deliberately uncaught, in domain (\d+)"\)$', re.M)
FORK_OK = re.compile(r"^fork: the child \(pid \d+\) created and joined a thread, "
                     r"then exited with status 0$", re.M)
STALL_REPORT = re.compile(r'^zarn_threads: stall in domain 0: thread (\d+) "stalls-in-c" \(kernel thread \d+\) has '
                          r"held the master lock for (?:at least )?[\d.]+ ms without reaching a polling point; "
                          r"(\d+) threads? waits? for it, the oldest for [\d.]+ ms\n"
                          r"zarn_threads: native stack of thread \1:\n"
                          r"(?:    #\d+ .*\n)*?    #\d+ 0x[0-9a-f]+ zarn_demo_stall_in_c_loop\+0x[0-9a-f]+ \(", re.M)
STALL_OVER = re.compile(r"^zarn_threads: stall in domain 0 over: thread (\d+) held the master lock for "
                        r"(?:at least )?([\d.]+) ms; \d+ threads? waited$", re.M)


class CheckFailed(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise CheckFailed(what)


def run(demo, args, env=None):
    """The finished run, its output decoded as is: text mode would turn a
    progress line's carriage returns into newlines. env: variables to set,
    or to unset where None."""
    environment = dict(os.environ)
    for name, value in (env or {}).items():
        environment.pop(name, None)
        if value is not None:
            environment[name] = value
    p = subprocess.run([demo] + args, capture_output=True, timeout=RUN_TIMEOUT_S, env=environment)
    p.stdout, p.stderr = p.stdout.decode(), p.stderr.decode()
    return p


def expect_success(p):
    expect(p.returncode == 0, f"exit status {p.returncode}\nstdout:\n{p.stdout}\nstderr:\n{p.stderr}")
    expect("Fatal error" not in p.stderr, "the runtime stopped on a fatal error:\n" + p.stderr)


# ---- The summary ----

def check_waits(d, where):
    waits = d["waits"]
    expect(waits["count"] == sum(r["waits"] for r in d["rows"]), f"{where}: the rows' waits do not add up")
    expect(waits["total_ns"] == sum(r["waited_ns"] for r in d["rows"]), f"{where}: the rows' wait times do not add up")
    expect(waits["count"] > 0, f"{where}: nobody waited for the lock")
    longest = waits["longest"]
    expect(0 <= waits["median_ns"] <= waits["p99_ns"] <= longest["ns"] <= waits["total_ns"],
           f"{where}: wait figures out of order: {waits}")
    expect(longest["ns"] == max(r["longest_wait_ns"] or 0 for r in d["rows"]),
           f"{where}: the longest wait is no row's longest: {waits}")
    expect(re.fullmatch(r"thread \d+", longest["by"]), f"{where}: the longest wait is by {longest['by']}")
    for r in d["rows"]:
        # Every thread but one that starts holding the lock waits before
        # each of its holdings.
        expect(r["holdings"] - r["threads"] <= r["waits"] <= r["holdings"],
               f"{where}: {r['role']} has {r['waits']} waits for {r['holdings']} holdings")


def check_library(d, where, foreign):
    """The library's own figures: whole, and within what the timeline
    shows, which counts every wait that the library counts but a
    registration's (which sends no events), and takings that found the
    lock free besides."""
    lib = d["library"]
    expect(isinstance(lib, dict) and "error" not in lib, f"{where}: no figures from the library: {lib}")
    expect(lib["holdings"] > 0, f"{where}: the library counted no holdings")
    handoffs = lib["handoffs"]
    expect(sum(handoffs[c] for c in HANDOFF_CAUSES) == handoffs["total"], f"{where}: handoffs do not add up: {handoffs}")
    for kind in WAIT_KINDS:
        w = lib["waits"][kind]
        expect(len(w["buckets"]) == 40 and sum(w["buckets"]) == w["count"],
               f"{where}: the {kind} waits' buckets do not add up to their count: {w}")
        if w["count"] > 0:
            expect(0 <= w["median_at_most_ns"] <= w["p99_at_most_ns"] <= w["longest_ns"] <= w["total_ns"],
                   f"{where}: the library's {kind} wait figures out of order: {w}")
        else:
            expect(w["longest_ns"] is None and w["median_at_most_ns"] is None, f"{where}: {kind}: {w}")
    counted = sum(lib["waits"][k]["count"] for k in ("return", "yield", "start"))
    expect(counted <= d["waits"]["count"], f"{where}: the library counted {counted} waits, the timeline "
                                           f"{d['waits']['count']}")
    expect(lib["waits"]["registration"]["count"] <= (1 if foreign else 0), f"{where}: registrations: {lib['waits']}")
    expect(lib["contended_ns"] <= d["recorded_ns"], f"{where}: held with others waiting longer than recorded")


def check_domain(d, roles):
    where = f"domain {d['domain']}"
    found = collections.Counter(r["role"] for r in d["rows"])
    expect(found == roles, f"{where}: rows by role {dict(found)}, expected {dict(roles)}")
    expect(sum(r["holdings"] for r in d["rows"]) == d["holdings"], f"{where}: the rows' holdings do not add up")
    expect(sum(r["threads"] for r in d["rows"]) == d["threads"], f"{where}: the rows' threads do not add up")
    held = sum(r["held_ns"] for r in d["rows"]) + d["nobody"]["held_ns"]
    expect(held == d["recorded_ns"], f"{where}: held {held} ns and nobody's time do not make the recorded time")
    switches = d["switches"]
    expect(sum(switches[c] for c in SWITCH_CAUSES) + switches["prompt-return yield"] + switches["other cause"] +
           switches["unexplained"] == switches["total"],
           f"{where}: switches by cause do not add up: {switches}")
    for cause in SWITCH_CAUSES:
        expect(switches[cause] > 0, f"{where}: no switch by {cause}: {switches}")
    expect(d["ticks_requested"] > 0, f"{where}: no ticks")
    check_waits(d, where)
    check_library(d, where, "foreign" in roles)
    expect(d["out_of_place"] == 0, f"{where}: {d['out_of_place']} events out of place")


def expected_roles(threads, foreign, stalled=False):
    roles = collections.Counter({"main": 1, "blocking": 1, "spawner": 1, "uncaught": 1, "short-lived": 1})
    if threads:
        roles["cpu-bound"] = threads
    if foreign:
        roles["foreign"] = 1
    if stalled:
        roles["stalled"] = 1
    return roles


def check_summary(path, p, domains, threads, prompt=False, stall=False):
    """Threads, holdings and waits per domain. The tables on standard output
    are written from the same figures: each domain's heading must give the
    summary's. Yields to a returning thread that asked come in prompt-return
    mode only, where the blocking thread asks all the time."""
    with open(path) as f:
        doc = json.load(f)
    prompt_yields = sum(d["switches"]["prompt-return yield"] for d in doc["domains"])
    expect(prompt_yields > 0 if prompt else prompt_yields == 0,
           f"{prompt_yields} prompt-return yields with prompt return {'on' if prompt else 'off'}")
    prompt_handoffs = sum(d["library"]["handoffs"]["prompt-return yield"] for d in doc["domains"])
    expect(prompt_handoffs > 0 if prompt else prompt_handoffs == 0,
           f"the library counted {prompt_handoffs} prompt-return handoffs with prompt return {'on' if prompt else 'off'}")
    expect(doc["options"]["domains"] == domains and doc["options"]["threads"] == threads,
           f"the summary's options: {doc['options']}")
    expect(doc["lost_events"] == 0, f"{doc['lost_events']} events lost")
    found = [d["domain"] for d in doc["domains"]]
    expect(found == list(range(domains)), f"the summary has domains {found}")
    for d in doc["domains"]:
        check_domain(d, expected_roles(threads, foreign=d["domain"] == 0, stalled=stall and d["domain"] == 0))
        expect(len(d["stalls"]) == (1 if stall and d["domain"] == 0 else 0),
               f"domain {d['domain']}: stalls {d['stalls']}")
        heading = f"Domain {d['domain']}: {d['threads']} threads, {d['holdings']} holdings in "
        expect(heading in p.stdout, f"no heading '{heading}' on standard output:\n{p.stdout}")
    shown = p.stdout.count("  the library's figures (zarn/thread_stats.h):\n")
    expect(shown == domains, f"the library's figures shown for {shown} of {domains} domains:\n{p.stdout}")
    expect(doc["fork"]["succeeded"] and doc["fork"]["exit_status"] == 0, f"the fork: {doc['fork']}")
    totals = {d["domain"]: (d["threads"], d["holdings"], d["waits"]["count"]) for d in doc["domains"]}
    # As the picture should show them: the lanes by first identifier, and
    # the holdings of the domain's lock.
    lanes = {d["domain"]: ({r["first_id"]: (r["threads"], r["holdings"], r["waits"] if r["threads"] == 1 else None)
                            for r in d["rows"]}, d["holdings"]) for d in doc["domains"]}
    return totals, lanes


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


SLICES = {"holding": "master lock", "waiting": "master lock", "blocking section": "blocking"}


def check_no_overlap(spans, what):
    spans.sort()
    for (ts, dur, _), (next_ts, _, next_name) in zip(spans, spans[1:]):
        expect(ts + dur <= next_ts + EPSILON_US, f"{what}: {next_name} at {next_ts} us overlaps what comes before")


def check_trace(path):
    """Threads, holdings and waits per domain, by the name of their process."""
    with open(path) as f:
        doc = json.load(f)
    expect(isinstance(doc, dict) and isinstance(doc.get("traceEvents"), list), "no traceEvents array")
    processes, threads, stalls = {}, {}, []
    by_thread, holdings = collections.defaultdict(list), collections.defaultdict(list)
    waits = collections.Counter()
    for e in doc["traceEvents"]:
        expect(all(k in e for k in ("name", "ph", "pid", "tid")), f"an event lacks a field: {e}")
        where = (e["pid"], e["tid"])
        if e["ph"] == "M" and e["name"] == "process_name":
            processes[e["pid"]] = e["args"]["name"]
        elif e["ph"] == "M" and e["name"] == "thread_name":
            threads[where] = e["args"]["name"]
        elif e["ph"] == "X":
            expect(SLICES.get(e["name"]) == e.get("cat"), f"a slice of no known kind: {e}")
            expect(all(k in e for k in ("ts", "dur")), f"a complete event lacks ts or dur: {e}")
            expect(is_number(e["ts"]) and is_number(e["dur"]) and e["ts"] >= 0 and e["dur"] >= 0,
                   f"a complete event's times are not non-negative numbers: {e}")
            by_thread[where].append((e["ts"], e["dur"], e["name"]))
            if e["name"] == "holding":
                holdings[e["pid"]].append((e["ts"], e["dur"], e["name"]))
            if e["name"] == "waiting":
                waits[e["pid"]] += 1
        elif e["ph"] == "i" and e["name"] == "stall reported":
            expect(e.get("cat") == "stall" and e.get("s") == "t", f"a stall on no thread's track: {e}")
            stalls.append(where)
        elif e["ph"] == "i":
            expect(e["name"] == "interrupt hook" and e.get("s") in ("t", "p"), f"an unknown instant event: {e}")
            expect(e["s"] == "p" or where in threads, f"a hook call on no thread's track: {e}")
    expect(len(set(processes.values())) == len(processes), f"two processes share a name: {processes}")
    for where, name in threads.items():
        expect(where[0] in processes and re.fullmatch(r"domain \d+", processes[where[0]]),
               f"thread track {where} is in no domain's process")
        expect(re.fullmatch(r"thread \d+ \([a-z-]+\)", name), f"a thread track named {name!r}")
    for where, spans in by_thread.items():
        expect(where in threads, f"slices on track {where}, which has no thread's name")
        check_no_overlap(spans, threads[where])
    counts = {}
    for pid, name in processes.items():
        check_no_overlap(holdings[pid], f"{name}: holdings")
        in_domain = sum(1 for where in threads if where[0] == pid)
        counts[int(name.split()[1])] = (in_domain, len(holdings[pid]), waits[pid])
    for where in stalls:
        expect(where in threads, f"a stall on track {where}, which has no thread's name")
    return counts, [threads[where] for where in stalls]


# ---- The picture ----

def lane_counts(lane, width, height):
    """Holdings and waits in a lane: those drawn as boxes, and those that
    bands stand for."""
    holdings = waits = 0
    for r in lane.iter(SVG + "rect"):
        x, y, w, h = (float(r.get(k)) for k in ("x", "y", "width", "height"))
        expect(w >= 0 and h > 0 and x >= 0 and y >= 0 and x + w <= width + 1 and y + h <= height,
               f"a rect is drawn outside the picture: {r.attrib}")
        holdings += r.get("class") == "holding"
        waits += r.get("class") == "waiting"
    for band in lane.iter(SVG + "g"):
        if band.get("class") == "band":
            holdings += int(band.get("data-holdings"))
            waits += int(band.get("data-waits"))
    return holdings, waits


def check_svg(path):
    """Per domain, as the summary's rows group the threads: the lanes by
    their first thread's identifier, each with its number of threads, its
    holdings and, for a thread alone, its waits; and the holdings of the
    lane that shows who held the lock. The key comes before the lanes."""
    root = ET.parse(path).getroot()
    expect(root.tag == SVG + "svg", f"the root element is {root.tag}")
    width, height = float(root.get("width", "0")), float(root.get("height", "0"))
    expect(width > 0 and height > 0, "the picture has no size")
    counts = {}
    for g in root.iter(SVG + "g"):
        m = re.fullmatch(r"domain-(\d+)", g.get("id", ""))
        if not m:
            continue
        lock = [lane for lane in g.iter(SVG + "g") if lane.get("class") == "lock-lane"]
        expect(len(lock) == 1, f"domain {m[1]} has {len(lock)} lanes for its lock")
        lanes = {}
        for lane in g.iter(SVG + "g"):
            if lane.get("class") == "lane":
                holdings, waits = lane_counts(lane, width, height)
                threads = int(lane.get("data-threads"))
                lanes[int(lane.get("data-thread"))] = (threads, holdings, waits if threads == 1 else None)
        counts[int(m[1])] = (lanes, lane_counts(lock[0], width, height)[0])
    expect(root.find(f"{SVG}g[@id='axis']") is not None, "no time axis")
    key = [r for r in root.iter(SVG + "rect") if r.get("class") == "key"]
    expect(len(key) > 0, "no key")
    first_lane = min(float(r.get("y")) for r in root.iter(SVG + "rect") if r.get("class") in ("idle", "recorded"))
    expect(max(float(r.get("y")) for r in key) < first_lane, "the key is not above the lanes")
    return counts


def read_png(path):
    """Width, height and rows of pixels of an 8-bit RGB or RGBA PNG without
    interlacing, as rsvg-convert writes them: each row a list of (r, g, b)."""
    with open(path, "rb") as f:
        data = f.read()
    expect(data[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is no PNG")
    pos, idat, header = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    expect(depth == 8 and colour in (2, 6) and interlace == 0, f"{path}: a PNG of another kind: {header}")
    bpp = 3 if colour == 2 else 4
    stride = width * bpp
    raw = zlib.decompress(b"".join(idat))
    rows, prev = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        if kind == 2:
            line = bytearray((x + up) & 255 for x, up in zip(line, prev))
        elif kind != 0:
            for i in range(stride):
                a = line[i - bpp] if i >= bpp else 0
                b = prev[i]
                c = prev[i - bpp] if i >= bpp else 0
                if kind == 1:
                    line[i] = (line[i] + a) & 255
                elif kind == 3:
                    line[i] = (line[i] + (a + b) // 2) & 255
                else:
                    p = a + b - c
                    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                    line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[i:i + 3]) for i in range(0, stride, bpp)])
        prev = line
    return width, height, rows


# A key's swatch is 12 by 12 pixels: a colour that covers many times that
# is drawn in the lanes.
SWATCH_PIXELS = 144
WHITE = (255, 255, 255)
WAITING = (0xd6, 0x27, 0x28)
CPU_BOUND_HOLDING = (0x1f, 0x77, 0xb4)


def check_rendering(rsvg, svg, png):
    """The picture renders without a word from the renderer, at its size,
    and is not blank: its lanes show waits and CPU-bound holdings."""
    p = subprocess.run([rsvg, "-o", png, svg], capture_output=True, text=True, timeout=RUN_TIMEOUT_S)
    expect(p.returncode == 0 and p.stderr == "", f"rsvg-convert {svg}: status {p.returncode}: {p.stderr}")
    root = ET.parse(svg).getroot()
    width, height, rows = read_png(png)
    expect((width, height) == (round(float(root.get("width"))), round(float(root.get("height")))),
           f"{png} is {width}x{height}, the picture {root.get('width')}x{root.get('height')}")
    pixels = collections.Counter(px for row in rows for px in row)
    painted = width * height - pixels[WHITE]
    expect(painted > width * height // 20, f"{png} is nearly blank: {painted} pixels of {width * height} painted")
    for name, colour in (("waiting", WAITING), ("CPU-bound holding", CPU_BOUND_HOLDING)):
        expect(pixels[colour] > 4 * SWATCH_PIXELS, f"{png}: {pixels[colour]} pixels of {name}, few more than its key")


# ---- The checks ----

# The library's variables, unset: the runs are made with its defaults.
NO_SETTINGS = {name: None for name in ("ZARN_THREADS_TICK_MS", "ZARN_THREADS_PROMPT_RETURN",
                                       "ZARN_THREADS_MIN_SLICE_US", "ZARN_THREADS_REUSE", "ZARN_THREADS_REUSE_MAX",
                                       "ZARN_THREADS_REUSE_IDLE_MS", "ZARN_THREADS_STALL_MS")}


def full_run(demo, out_dir, domains, threads, prompt=False, stall_ms=0):
    files = {name: os.path.join(out_dir, "timeline." + name) for name in ("json", "svg")}
    files["summary"] = os.path.join(out_dir, "summary.json")
    for stale in files.values():
        if os.path.exists(stale):
            os.remove(stale)
    p = run(demo, ["--domains", str(domains), "--threads", str(threads), "--seconds", "1", "--seed", "7",
                   "--trace", files["json"], "--svg", files["svg"], "--json", files["summary"]] +
            (["--prompt"] if prompt else []) + (["--stall", str(stall_ms)] if stall_ms else []), env=NO_SETTINGS)
    check_run_output(p, domains)
    for what, path in (("trace", files["json"]), ("picture", files["svg"]), ("summary", files["summary"])):
        expect(f"Wrote the {what} to {path}\n" in p.stdout, f"where the {what} went is not said:\n{p.stdout}")
    in_summary, lanes_in_summary = check_summary(files["summary"], p, domains, threads, prompt, stall_ms != 0)
    (in_trace, stalls_in_trace), in_picture = check_trace(files["json"]), check_svg(files["svg"])
    expect(in_trace == in_summary, f"(threads, holdings, waits) in the trace {in_trace}, in the summary {in_summary}")
    expect(in_picture == lanes_in_summary,
           f"the lanes and lock holdings in the picture {in_picture}, in the summary {lanes_in_summary}")
    return p, files, stalls_in_trace


def stalled_thread_is_reported_and_marked(demo, out_dir):
    """The library's report of the thread that stalls in a C loop, naming it
    and the loop's function, and the line of its end; the same thread's
    stall in the summary, on its track in the trace, and outlined in its
    lane of the picture."""
    stall_ms = 200
    p, files, stalls_in_trace = full_run(demo, out_dir, domains=1, threads=2, stall_ms=stall_ms)
    reports = STALL_REPORT.findall(p.stderr)
    expect(len(reports) == 1, f"{len(reports)} stall reports of the stalling thread:\n{p.stderr}")
    thread = reports[0][0]
    over = STALL_OVER.findall(p.stderr)
    expect(len(over) == 1 and over[0][0] == thread and float(over[0][1]) >= stall_ms,
           f"the stall's end: {over}:\n{p.stderr}")
    with open(files["summary"]) as f:
        stall = json.load(f)["domains"][0]["stalls"][0]
    expect(stall["by"] == f"thread {thread}" and stall["role"] == "stalled" and stall["held_ns"] >= stall_ms * 1e6,
           f"the summary's stall: {stall}")
    expect(f"stall reported at " in p.stdout and f"thread {thread} (stalled) had held the lock" in p.stdout,
           "no stall in the table:\n" + p.stdout)
    expect(stalls_in_trace == [f"thread {thread} (stalled)"], f"stalls in the trace: {stalls_in_trace}")
    root = ET.parse(files["svg"]).getroot()
    marked = [lane.get("data-thread") for lane in root.iter(SVG + "g") if lane.get("class") == "lane"
              for r in lane.iter(SVG + "rect") if r.get("class") == "stall"]
    expect(marked == [thread], f"stalls outlined in the lanes of threads {marked}")


def pictures_render(demo, out_dir, rsvg):
    """The default run's picture, and a short one's."""
    for name, args in (("default", []), ("short", ["--domains", "1", "--threads", "2", "--seconds", "0.3"])):
        svg, png = (os.path.join(out_dir, f"{name}.{kind}") for kind in ("svg", "png"))
        p = run(demo, args + ["--svg", svg], env=NO_SETTINGS)
        expect_success(p)
        check_rendering(rsvg, svg, png)


def two_domains_write_their_timeline(demo, out_dir):
    full_run(demo, out_dir, domains=2, threads=3)


def one_domain_runs_alone(demo, out_dir):
    full_run(demo, out_dir, domains=1, threads=2)


def prompt_return_hands_over_on_request(demo, out_dir):
    full_run(demo, out_dir, domains=2, threads=3, prompt=True)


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
    (["--tick", "0"], "--tick: expected an integer from 1 to 1000, got '0'"),
    (["--prompt=yes"], "--prompt takes no value"),
]

# Values of the library's variables that the library refuses, which stop
# the program before it runs, with status 2 and the library's message (it
# names the variable and the value), unless an option overrides them.
# Before, the program checked them with a rule of its own: ' 5', '+7' and
# '+1' ran, rewritten; a '+5' minimum slice, and the thread reuse
# variables, were refused by the library only after the heading, with
# status 1.
BAD_SETTINGS = [
    ("ZARN_THREADS_TICK_MS", "1001"),
    ("ZARN_THREADS_TICK_MS", "fast"),
    ("ZARN_THREADS_TICK_MS", " 5"),
    ("ZARN_THREADS_TICK_MS", "+7"),
    ("ZARN_THREADS_PROMPT_RETURN", "yes"),
    ("ZARN_THREADS_PROMPT_RETURN", "+1"),
    ("ZARN_THREADS_MIN_SLICE_US", "10000001"),
    ("ZARN_THREADS_MIN_SLICE_US", "+5"),
    ("ZARN_THREADS_REUSE", "2"),
    ("ZARN_THREADS_REUSE_MAX", "0"),
    ("ZARN_THREADS_REUSE_IDLE_MS", "1e3"),
]
SETTINGS_RUN = ["--domains", "1", "--threads", "1", "--seconds", "0.1"]


def heading_of(p):
    return p.stdout.split("\n", 1)[0]


def settings_are_checked_before_the_run(demo, out_dir):
    for name, value in BAD_SETTINGS:
        p = run(demo, SETTINGS_RUN, env=dict(NO_SETTINGS, **{name: value}))
        where = f"{name}={value!r}"
        expect(p.returncode == 2, f"{where}: exit status {p.returncode}\n{p.stdout}{p.stderr}")
        first = p.stderr.split("\n", 1)[0]
        expect(first.startswith("zarn_demo: ") and name in first and f'"{value}"' in first and "--help" in p.stderr,
               f"{where}: the library's refusal is not what the program says: {p.stderr}")
        expect(p.stdout == "", f"{where}: wrote to standard output: {p.stdout}")
    # The options override what they set; the heading gives the values as
    # the library took them.
    for args, env, heading in [
            (["--tick", "5", "--prompt"], {"ZARN_THREADS_TICK_MS": " 5", "ZARN_THREADS_PROMPT_RETURN": "+1"},
             "tick 5 ms, prompt return on"),
            ([], {"ZARN_THREADS_TICK_MS": "0050", "ZARN_THREADS_PROMPT_RETURN": ""}, "tick 50 ms, prompt return off"),
            ([], {"ZARN_THREADS_PROMPT_RETURN": "01", "ZARN_THREADS_REUSE": "1"}, "tick 50 ms, prompt return on")]:
        p = run(demo, SETTINGS_RUN + args, env=dict(NO_SETTINGS, **env))
        expect_success(p)
        expect(heading_of(p).endswith(heading), f"{args} {env}: the heading is {heading_of(p)!r}")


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

    # One output that fails keeps the others from replacing their files:
    # before, the trace was renamed into place before the summary failed.
    trace, = fresh(["run.trace.json"])
    p = run(demo, SHORT_RUN + ["--trace", trace, "--json", "/dev/full"])
    expect(p.returncode == 1 and "zarn_demo: cannot write /dev/full: No space left on device\n" in p.stderr,
           f"one output of two fails: {p.returncode} {p.stderr}")
    expect("Wrote" not in p.stdout, f"one output of two fails, yet: {p.stdout}")
    expect_untouched([trace], "one output of two fails")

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


# ---- Standard output, devices and links ----

def outputs_go_where_they_are_sent(demo, out_dir):
    """'-' is standard output, with the tables on standard error and no
    file named '-'; character devices are sinks that outputs may share; a
    symbolic link that names no file yet is followed, and the file it names
    is made."""
    case_dir = os.path.join(out_dir, "sent")
    if os.path.exists(case_dir):
        shutil.rmtree(case_dir)
    os.makedirs(case_dir)
    p = subprocess.run([demo] + SHORT_RUN + ["--json", "-"], capture_output=True, text=True,
                       timeout=RUN_TIMEOUT_S, cwd=case_dir, env=dict(os.environ, **{k: "" for k in NO_SETTINGS}))
    expect_success(p)
    expect(json.loads(p.stdout)["program"] == "zarn_demo", f"standard output is not the summary:\n{p.stdout}")
    expect("Domain 0:" in p.stderr and "Wrote the summary to standard output" in p.stderr,
           f"the tables are not on standard error:\n{p.stderr}")
    expect(os.listdir(case_dir) == [], f"files made for '-': {os.listdir(case_dir)}")

    p = run(demo, SHORT_RUN + ["--json", "-", "--trace", "-"])
    expect(p.returncode == 2 and "--trace and --json both name standard output ('-')" in p.stderr,
           f"two outputs to '-': {p.returncode} {p.stderr}")

    # Before, two outputs to /dev/null were refused as one file.
    p = run(demo, SHORT_RUN + ["--trace", "/dev/null", "--svg", "/dev/null", "--json", "/dev/null"])
    expect_success(p)
    expect("Wrote the trace to /dev/null" in p.stdout, f"no word of the trace:\n{p.stdout}")

    # Before, the link itself was replaced by a file.
    link, named = os.path.join(case_dir, "latest.svg"), os.path.join(case_dir, "runs", "run-1.svg")
    os.makedirs(os.path.dirname(named))
    os.symlink(os.path.join("runs", "run-1.svg"), link)
    p = run(demo, SHORT_RUN + ["--svg", link])
    expect_success(p)
    expect(os.path.islink(link) and os.readlink(link) == os.path.join("runs", "run-1.svg"),
           "the link was replaced")
    expect(os.path.isfile(named) and ET.parse(named).getroot().tag == SVG + "svg",
           "the file that the link names was not written")


# ---- The README's commands ----

SHELL_BLOCK = re.compile(r"^```sh\n(.*?)^```$", re.M | re.S)
WRITTEN = re.compile(r"(?:--(?:trace|svg|json)[ =]|(?<![0-9&])>(?!=))(\S+)")


def ignored(path, patterns):
    """Whether git leaves path out, as .gitignore's patterns of this tree
    (anchored directories such as /build/, and file names) say."""
    parts = path.split("/")
    for pattern in patterns:
        if pattern.startswith("/") and pattern.endswith("/"):
            if len(parts) > 1 and fnmatch.fnmatchcase(parts[0], pattern.strip("/")):
                return True
        elif "/" not in pattern and fnmatch.fnmatchcase(parts[-1], pattern):
            return True
    return False


def readme_commands_leave_the_source_tree_clean(demo, out_dir, source_dir):
    """Every file that the README's shell commands write, relative to the
    source tree where they are run, is one that git ignores. Before, the
    demonstration's example left run.svg and run.json untracked in it, and
    the gdb recipe its script."""
    with open(os.path.join(source_dir, "README.md")) as f:
        readme = f.read()
    with open(os.path.join(source_dir, ".gitignore")) as f:
        patterns = [line.strip() for line in f if line.strip() and not line.startswith("#")]
    written = []
    for block in SHELL_BLOCK.findall(readme):
        for path in WRITTEN.findall(block.replace("\\\n", " ")):
            if not path.startswith(("/", "-", "$", "&")):
                written.append(path)
    expect(any("zarn_demo" in block and "--svg" in block for block in SHELL_BLOCK.findall(readme)),
           "the README has no example of the demonstration's outputs")
    stray = [path for path in written if not ignored(path, patterns)]
    expect(written and not stray, f"the README's commands write files that git does not ignore: {stray}")


CHECKS = {
    "OutputsGoWhereTheyAreSent": outputs_go_where_they_are_sent,
    "PicturesRender": pictures_render,
    "TwoDomainsWriteTheirTimeline": two_domains_write_their_timeline,
    "OneDomainRunsAlone": one_domain_runs_alone,
    "PromptReturnHandsOverOnRequest": prompt_return_hands_over_on_request,
    "StalledThreadIsReportedAndMarked": stalled_thread_is_reported_and_marked,
    "ProgressShowsOnlyOnATerminal": progress_shows_only_on_a_terminal,
    "BadOptionsExitWithStatus2": bad_options_exit_with_status_2,
    "SettingsAreCheckedBeforeTheRun": settings_are_checked_before_the_run,
    "ReadmeCommandsLeaveTheSourceTreeClean": readme_commands_leave_the_source_tree_clean,
    "EarlierFilesSurviveWhatFails": earlier_files_survive_what_fails,
}


def main():
    if len(sys.argv) not in (4, 5) or sys.argv[1] not in CHECKS:
        print(__doc__, file=sys.stderr)
        return 2
    check, demo, out_dir = sys.argv[1:4]
    os.makedirs(out_dir, exist_ok=True)
    try:
        CHECKS[check](demo, out_dir, *sys.argv[4:])
    except CheckFailed as e:
        print(f"{check}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
