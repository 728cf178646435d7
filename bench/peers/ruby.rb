# SPDX-License-Identifier: MIT
# Ruby's figures for the benchmark table, measured the way the threads
# library's own are: thread create+join, a lone Thread.pass, fairness
# between CPU-bound threads, and how long a thread back from a 1 ms
# blocking call waits for the interpreter lock. Prints one JSON object.
require 'json'

THREAD_ROUNDS = 2000
THREAD_REPEATS = 3
PASS_CALLS = 2_000_000
PASS_REPEATS = 5
FAIRNESS_SECONDS = 2.0
FAIRNESS_THREADS = [2, 4, 8].freeze
WAKE_SECONDS = 3.0
WAKE_SECONDS_PER_THREAD = 1.0
WAKE_CPU_BOUND = [1, 3, 7].freeze
BLOCKING_SLEEP_S = 0.001
LONE_SLEEPS = 200
NO_RUNNER = -1
LCG_MULTIPLIER = 1_103_515_245
LCG_INCREMENT = 12_345
WORD_MASK = 0xFFFFFFFF
NS_PER_S = 1e9

def now_ns
  Process.clock_gettime(Process::CLOCK_MONOTONIC, :nanosecond)
end

def best_of(repeats)
  Array.new(repeats) { yield }.min
end

def thread_create_join_ns
  best_of(THREAD_REPEATS) do
    t0 = now_ns
    THREAD_ROUNDS.times { Thread.new {}.join }
    (now_ns - t0).to_f / THREAD_ROUNDS
  end
end

def loop_ns(calls, pass)
  t0 = now_ns
  i = 0
  while i < calls
    Thread.pass if pass
    i += 1
  end
  (now_ns - t0).to_f / calls
end

# Per call, with and without the loop around it.
def lone_pass_ns
  gross = best_of(PASS_REPEATS) { loop_ns(PASS_CALLS, true) }
  empty = best_of(PASS_REPEATS) { loop_ns(PASS_CALLS, false) }
  { 'gross' => gross, 'net' => gross - empty }
end

# K CPU-bound threads; each counts its progress and the times it resumes
# after another thread ran.
class SharedCpu
  attr_reader :progress, :switch_ins
  attr_accessor :stop

  def initialize(k)
    @stop = false
    @last = NO_RUNNER
    @progress = Array.new(k, 0)
    @switch_ins = Array.new(k, 0)
  end

  def run(me)
    n = switches = 0
    x = me + 1
    until @stop
      x = (x * LCG_MULTIPLIER + LCG_INCREMENT) & WORD_MASK
      n += 1
      next if @last == me

      switches += 1 if @last != NO_RUNNER
      @last = me
    end
    @progress[me] = n
    @switch_ins[me] = switches
  end

  def start
    Array.new(@progress.size) { |i| Thread.new { run(i) } }
  end
end

def jain(xs)
  squares = xs.sum { |x| x * x }
  squares.zero? ? 0.0 : xs.sum.to_f**2 / (xs.size * squares)
end

def fairness(k)
  cpu = SharedCpu.new(k)
  threads = cpu.start
  t0 = now_ns
  sleep FAIRNESS_SECONDS
  cpu.stop = true
  seconds = (now_ns - t0) / NS_PER_S
  threads.each(&:join)
  { 'jain' => jain(cpu.progress),
    'least_share' => cpu.progress.min.to_f / cpu.progress.sum,
    'switches_per_s' => cpu.switch_ins.sum / seconds }
end

def median(sorted)
  sorted[sorted.size / 2]
end

def lone_sleep_ns
  median(Array.new(LONE_SLEEPS) do
    t0 = now_ns
    sleep BLOCKING_SLEEP_S
    now_ns - t0
  end.sort)
end

# A thread sleeps 1 ms over and over while c CPU-bound threads run; each
# sample is its sleep's duration less that of a lone sleep. The run lasts c
# seconds, and at least WAKE_SECONDS, as the library's own does: enough
# waits for a percentile where each may last c time slices.
def wake_latency(c, baseline)
  cpu = SharedCpu.new(c)
  threads = cpu.start
  waits = []
  threads << Thread.new do
    until cpu.stop
      t0 = now_ns
      sleep BLOCKING_SLEEP_S
      waits << [now_ns - t0 - baseline, 0].max
    end
  end
  sleep [WAKE_SECONDS, c * WAKE_SECONDS_PER_THREAD].max
  cpu.stop = true
  threads.each(&:join)
  waits.sort!
  { 'median_ns' => median(waits), 'p99_ns' => waits[((waits.size - 1) * 0.99).round],
    'samples' => waits.size }
end

baseline = lone_sleep_ns
figures = {
  'version' => RUBY_VERSION,
  'thread_create_join_ns' => thread_create_join_ns,
  'lone_pass_ns' => lone_pass_ns,
  'fairness' => FAIRNESS_THREADS.to_h { |k| [k.to_s, fairness(k)] },
  'wake' => WAKE_CPU_BOUND.to_h { |c| [c.to_s, wake_latency(c, baseline)] }
}
puts JSON.generate(figures)
