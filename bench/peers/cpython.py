# SPDX-License-Identifier: MIT
"""CPython's figures for the benchmark table, measured the way the threads
library's own are: its interpreter lock released and retaken around a
foreign call, thread start+join, one-way handoff between two threads,
fairness between CPU-bound threads (at the default switch interval, and at
each tick the library's rows measure), how long a thread back from a 1 ms
blocking call waits for the lock, beside CPU-bound threads, and what a
crowd of such threads costs CPU-bound work. Prints one JSON object.

Usage: cpython.py FIRST_CPU SECOND_CPU [lock]
  FIRST_CPU, SECOND_CPU  the CPUs of the handoff placements
  lock                   only the lock's release+retake, which varies from
                         one process to the next more than within one
"""
import ctypes
import ctypes.util
import json
import os
import statistics
import sys
import threading
import time

FOREIGN_CALLS = 20_000
FOREIGN_PAIRS = 100
THREAD_ROUNDS = 2000
THREAD_REPEATS = 3
HANDOFF_ROUNDS = 20000
FAIRNESS_SECONDS = 2.0
FAIRNESS_THREADS = (2, 4, 8)
WAKE_SECONDS = 2.0
WAKE_SECONDS_PER_THREAD = 1.0
WAKE_CPU_BOUND = (1, 3, 7)
BLOCKING_SLEEP_S = 0.001
SWITCH_INTERVALS_MS = (1, 5, 50)
CROWD_SIZES = (16, 64)
CROWD_CPU_BOUND = 2
CROWD_SECONDS = 3.0
LONE_SLEEPS = 200
NO_RUNNER = -1
LCG_MULTIPLIER, LCG_INCREMENT, WORD_MASK = 1103515245, 12345, 0xFFFFFFFF


def per_call_ns(fn, calls):
    t0 = time.perf_counter_ns()
    for _ in range(calls):
        fn(1)
    return (time.perf_counter_ns() - t0) / calls


def lock_release_retake_ns(cpu):
    """The same C function through CDLL, which drops the interpreter lock
    around the call, and through PyDLL, which keeps it: the difference is
    one release and one retake of the lock. A ctypes call costs hundreds of
    nanoseconds, so the figure is the median difference of adjacent short runs,
    pinned to one CPU."""
    libc = ctypes.util.find_library("c") or "libc.so.6"
    released = ctypes.CDLL(libc).abs
    held = ctypes.PyDLL(libc).abs
    for f in (released, held):
        f.argtypes = [ctypes.c_int]
        f.restype = ctypes.c_int
    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {cpu})
    diffs = [per_call_ns(released, FOREIGN_CALLS) - per_call_ns(held, FOREIGN_CALLS)
             for _ in range(FOREIGN_PAIRS)]
    os.sched_setaffinity(0, saved)
    return statistics.median(diffs)


def thread_start_join_ns():
    best = float("inf")
    for _ in range(THREAD_REPEATS):
        t0 = time.perf_counter_ns()
        for _ in range(THREAD_ROUNDS):
            t = threading.Thread(target=lambda: None)
            t.start()
            t.join()
        best = min(best, (time.perf_counter_ns() - t0) / THREAD_ROUNDS)
    return best


def handoff_ns(main_cpu, partner_cpu):
    """Two threads pass a turn through two locks; every pass is a lock wake
    and an interpreter-lock handoff. sched_setaffinity with pid 0 pins the
    calling thread only."""
    ping, pong = threading.Lock(), threading.Lock()
    ping.acquire()
    pong.acquire()

    def partner():
        os.sched_setaffinity(0, {partner_cpu})
        for _ in range(HANDOFF_ROUNDS):
            ping.acquire()
            pong.release()

    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {main_cpu})
    t = threading.Thread(target=partner)
    t.start()
    t0 = time.perf_counter_ns()
    for _ in range(HANDOFF_ROUNDS):
        ping.release()
        pong.acquire()
    elapsed = time.perf_counter_ns() - t0
    t.join()
    os.sched_setaffinity(0, saved)
    return elapsed / (2 * HANDOFF_ROUNDS)


def jain(xs):
    squares = sum(x * x for x in xs)
    return sum(xs) ** 2 / (len(xs) * squares) if squares else 0.0


class SharedCpu:
    """K CPU-bound threads; each counts its progress and the times it
    resumes after another thread ran."""

    def __init__(self, k):
        self.stop = False
        self.last = NO_RUNNER
        self.progress = [0] * k
        self.switch_ins = [0] * k

    def run(self, me):
        n = switches = 0
        x = me + 1
        while not self.stop:
            x = (x * LCG_MULTIPLIER + LCG_INCREMENT) & WORD_MASK
            n += 1
            if self.last != me:
                if self.last != NO_RUNNER:
                    switches += 1
                self.last = me
        self.progress[me] = n
        self.switch_ins[me] = switches

    def start(self):
        threads = [threading.Thread(target=self.run, args=(i,)) for i in range(len(self.progress))]
        for t in threads:
            t.start()
        return threads


def fairness(k):
    cpu = SharedCpu(k)
    threads = cpu.start()
    t0 = time.perf_counter()
    time.sleep(FAIRNESS_SECONDS)
    cpu.stop = True
    seconds = time.perf_counter() - t0
    for t in threads:
        t.join()
    return {
        "jain": jain(cpu.progress),
        "least_share": min(cpu.progress) / sum(cpu.progress),
        "switches_per_s": sum(cpu.switch_ins) / seconds,
    }


def fairness_at_intervals():
    """Fairness at each switch interval the library's rows measure its tick
    at, CPython's switch interval set to it."""
    saved = sys.getswitchinterval()
    figures = {}
    for ms in SWITCH_INTERVALS_MS:
        sys.setswitchinterval(ms / 1000)
        figures[str(ms)] = {str(k): fairness(k) for k in FAIRNESS_THREADS}
    sys.setswitchinterval(saved)
    return figures


def cpu_bound_rate(cpu, seconds):
    """Units of CPU-bound work per second, over a window."""
    before = sum(cpu.progress_now())
    time.sleep(seconds)
    return (sum(cpu.progress_now()) - before) / seconds


class CountingCpu(SharedCpu):
    """CPU-bound threads whose progress is read while they run."""

    def run(self, me):
        x = me + 1
        while not self.stop:
            x = (x * LCG_MULTIPLIER + LCG_INCREMENT) & WORD_MASK
            self.progress[me] += 1

    def progress_now(self):
        return list(self.progress)


def cpu_bound_alone_rate():
    alone = CountingCpu(CROWD_CPU_BOUND)
    threads = alone.start()
    rate = cpu_bound_rate(alone, CROWD_SECONDS)
    alone.stop = True
    for t in threads:
        t.join()
    return rate


def io_crowd(n, baseline):
    """n threads sleep 1 ms over and over beside 2 CPU-bound threads; each
    sample is a sleep's duration less a lone sleep's. The CPU-bound work is
    set against what the two do alone in the same process, the mean of a
    window before the crowd and one after it, so that the interpreter's
    warming up and the machine's drift weigh on both sides."""
    rate_before = cpu_bound_alone_rate()
    cpu = CountingCpu(CROWD_CPU_BOUND)
    threads = cpu.start()
    waits = [[] for _ in range(n)]

    def sleeper(mine):
        while not cpu.stop:
            t0 = time.perf_counter()
            time.sleep(BLOCKING_SLEEP_S)
            mine.append(max(0.0, time.perf_counter() - t0 - baseline))

    sleepers = [threading.Thread(target=sleeper, args=(waits[i],)) for i in range(n)]
    for t in sleepers:
        t.start()
    rate = cpu_bound_rate(cpu, CROWD_SECONDS)
    cpu.stop = True
    for t in threads + sleepers:
        t.join()
    rate_alone = (rate_before + cpu_bound_alone_rate()) / 2
    all_waits = sorted(w for mine in waits for w in mine)
    return {
        "median_ns": statistics.median(all_waits) * 1e9,
        "p99_ns": all_waits[min(len(all_waits) - 1, int(0.99 * (len(all_waits) - 1) + 0.5))] * 1e9,
        "max_ns": all_waits[-1] * 1e9,
        "samples": len(all_waits),
        "work_share": rate / rate_alone,
    }


def lone_sleep_s():
    samples = []
    for _ in range(LONE_SLEEPS):
        t0 = time.perf_counter()
        time.sleep(BLOCKING_SLEEP_S)
        samples.append(time.perf_counter() - t0)
    return statistics.median(samples)


def wake_latency(c, baseline):
    """A thread sleeps 1 ms over and over while c CPU-bound threads run;
    each sample is its sleep's duration less that of a lone sleep. The run
    lasts c seconds, and at least WAKE_SECONDS, as the library's own does:
    enough waits for a percentile where each may last c switch intervals."""
    cpu = SharedCpu(c)
    threads = cpu.start()
    waits = []

    def sleeper():
        while not cpu.stop:
            t0 = time.perf_counter()
            time.sleep(BLOCKING_SLEEP_S)
            waits.append(max(0.0, time.perf_counter() - t0 - baseline))

    threads.append(threading.Thread(target=sleeper))
    threads[-1].start()
    time.sleep(max(WAKE_SECONDS, c * WAKE_SECONDS_PER_THREAD))
    cpu.stop = True
    for t in threads:
        t.join()
    waits.sort()
    return {
        "median_ns": statistics.median(waits) * 1e9,
        "p99_ns": waits[min(len(waits) - 1, int(0.99 * (len(waits) - 1) + 0.5))] * 1e9,
        "samples": len(waits),
    }


def main():
    first, second = int(sys.argv[1]), int(sys.argv[2])
    if sys.argv[3:] == ["lock"]:
        json.dump({"lock_release_retake_ns": lock_release_retake_ns(first)}, sys.stdout)
        return
    baseline = lone_sleep_s()
    figures = {
        "version": sys.version.split()[0],
        "switch_interval_s": sys.getswitchinterval(),
        "lock_release_retake_ns": lock_release_retake_ns(first),
        "thread_start_join_ns": thread_start_join_ns(),
        "handoff_ns": {"one_cpu": handoff_ns(first, first), "two_cpus": handoff_ns(first, second)},
        "fairness": {str(k): fairness(k) for k in FAIRNESS_THREADS},
        "wake": {str(c): wake_latency(c, baseline) for c in WAKE_CPU_BOUND},
        "fairness_by_interval_ms": fairness_at_intervals(),
        "crowd": {str(n): io_crowd(n, baseline) for n in CROWD_SIZES},
    }
    json.dump(figures, sys.stdout)


if __name__ == "__main__":
    main()
