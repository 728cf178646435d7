#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The library's static probes, from the outside.

  installed: installs the build into a fresh prefix and lists the probes
    in the installed libzarnthreads from its ELF notes (readelf -n): every
    note is of the provider zarn_threads, and the probes are exactly the
    six events, each with the arguments of its event, by size and sign.
  gdb: runs probe_program under gdb in batch mode, with breakpoints on
    probes that count their hits and go on, and checks each count, and the
    identifiers the probes carry, against what the program does.

Usage:
  check_probes.py installed CMAKE BUILD_DIR CONFIG LIBDIR VERSION READELF
  check_probes.py gdb GDB PROGRAM
"""
import collections
import glob
import os
import re
import subprocess
import sys
import tempfile

PROVIDER = "zarn_threads"
# An argument as the notes give it: its size in bytes, negative for a
# signed one. The events' domain is an int, their thread an intnat, their
# cause an int; a stall's length is a uint64_t and its waiters a uintnat.
ARGUMENTS = {
    "started": ["-4", "-8"],
    "ready": ["-4", "-8"],
    "resumed": ["-4", "-8"],
    "suspended": ["-4", "-8", "-4"],
    "exited": ["-4", "-8", "-4"],
    "stalled": ["-4", "-8", "8", "8"],
}
BLOCKING_SECTION = 1  # ZARN_SUSPENDED_BLOCKING_SECTION
EXITED_END = 1        # ZARN_EXITED_END
THREADS, SECTIONS = 3, 4
TIMEOUT_S = 240


class CheckFailed(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise CheckFailed(what)


def probe_notes(readelf, library):
    """(provider, name, argument sizes) of every stapsdt note."""
    p = subprocess.run([readelf, "-n", library], capture_output=True, text=True, check=True)
    notes, provider, name = [], None, None
    for line in p.stdout.splitlines():
        if m := re.search(r"\bProvider: (\S+)", line):
            provider, name = m[1], None
        elif m := re.search(r"\bName: (\S+)", line):
            name = m[1]
        elif m := re.search(r"\bArguments:(.*)$", line):
            notes.append((provider, name, [arg.split("@", 1)[0] for arg in m[1].split()]))
            provider = name = None
    return notes


def installed(cmake, build_dir, config, libdir, version, readelf):
    with tempfile.TemporaryDirectory(prefix="zarn-probes.") as prefix:
        subprocess.run([cmake, "--install", build_dir, "--config", config, "--prefix", prefix],
                       check=True, stdout=subprocess.DEVNULL)
        library = os.path.join(prefix, libdir, f"libzarnthreads.so.{version}")
        expect(os.path.isfile(library), f"no {library} installed: {glob.glob(prefix + '/**', recursive=True)}")
        notes = probe_notes(readelf, library)
    expect(notes, "the installed library carries no probes")
    sites = collections.defaultdict(list)
    for provider, name, sizes in notes:
        expect(provider == PROVIDER, f"a probe of provider {provider!r}: {name}")
        sites[name].append(sizes)
    expect(sorted(sites) == sorted(ARGUMENTS), f"probes {sorted(sites)}, expected {sorted(ARGUMENTS)}")
    for name, found in sites.items():
        for sizes in found:
            expect(sizes == ARGUMENTS[name], f"{name} has arguments {sizes}, expected {ARGUMENTS[name]}")


# The breakpoints are set once the program stops at main, when the library
# is loaded and before it is initialized. Each counts its hits and adds up
# the thread identifiers it sees, then goes on. gdb gives a probe's
# arguments as $_probe_arg0...; a condition written after a probe's name
# is dropped without a word, so it is set by itself.
GDB_SCRIPT = f"""
set pagination off
set confirm off
set $started = 0
set $started_ids = 0
set $blocking = 0
set $exited = 0
set $exited_ids = 0
set $elsewhere = 0
start
break -probe-stap {PROVIDER}:started
commands
silent
set $started = $started + 1
set $started_ids = $started_ids + $_probe_arg1
set $elsewhere = $elsewhere + ($_probe_arg0 != 0)
continue
end
break -probe-stap {PROVIDER}:suspended
condition $bpnum $_probe_arg2 == {BLOCKING_SECTION}
commands
silent
set $blocking = $blocking + 1
continue
end
break -probe-stap {PROVIDER}:exited
commands
silent
set $exited = $exited + ($_probe_arg2 == {EXITED_END})
set $exited_ids = $exited_ids + $_probe_arg1
continue
end
continue
printf "hits: started %d ids %d, blocking %d, ", $started, $started_ids, $blocking
printf "exited %d ids %d, elsewhere %d\\n", $exited, $exited_ids, $elsewhere
"""


def under_gdb(gdb, program):
    """Domain 0's first thread has identifier 0 and the created threads 1
    to THREADS; all run in domain 0. The created threads' blocking sections
    and the joins are every blocking section there is."""
    # LeakSanitizer cannot work under ptrace, and ends the program with an
    # error if asked to: a sanitized build's leaks are the other tests' to
    # find.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    with tempfile.NamedTemporaryFile("w", suffix=".gdb") as script:
        script.write(GDB_SCRIPT)
        script.flush()
        p = subprocess.run([gdb, "-nx", "-batch", "-x", script.name, "--args", program, str(THREADS), str(SECTIONS)],
                           capture_output=True, text=True, timeout=TIMEOUT_S, env=env)
    finished = re.search(r"^\[Inferior 1 \(process \d+\) exited normally\]$", p.stdout, re.M)
    expect("probe_program: ok" in p.stdout and finished,
           f"the program did not finish under gdb:\n{p.stdout}\n{p.stderr}")
    m = re.search(r"^hits: started (\d+) ids (\d+), blocking (\d+), exited (\d+) ids (\d+), elsewhere (\d+)$",
                  p.stdout, re.M)
    expect(m, f"gdb printed no counts:\n{p.stdout}\n{p.stderr}")
    started, started_ids, blocking, exited, exited_ids, elsewhere = map(int, m.groups())
    ids = THREADS * (THREADS + 1) // 2
    for what, found, wanted in (("started", started, THREADS + 1), ("started's identifiers", started_ids, ids),
                                ("blocking-section suspensions", blocking, THREADS * SECTIONS + THREADS),
                                ("ends of created threads", exited, THREADS), ("exited's identifiers", exited_ids, ids),
                                ("events of another domain", elsewhere, 0)):
        expect(found == wanted, f"{what}: {found}, expected {wanted}\n{p.stdout}\n{p.stderr}")


CHECKS = {"installed": (installed, 6), "gdb": (under_gdb, 2)}


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in CHECKS or len(sys.argv) != CHECKS[sys.argv[1]][1] + 2:
        print(__doc__, file=sys.stderr)
        return 2
    check, arity = CHECKS[sys.argv[1]]
    try:
        check(*sys.argv[2:])
    except (CheckFailed, subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
        print(f"check_probes {sys.argv[1]}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
