/* SPDX-License-Identifier: MIT */
/* CPython's figures for the foreign-thread rows, from C threads of a
   program that embeds the interpreter. Such a thread calls
   PyGILState_Ensure to get a thread state and the interpreter lock, and
   PyGILState_Release to give both back, where a foreign thread registers
   with the threads library and unregisters. Prints one JSON object:

     version           the interpreter's
     repeated_ns       Ensure+Release on a thread that has made the pair
                       before and holds no state in between: every pair
                       makes and deletes a thread state
     nested_ns         the same pair on a thread that keeps a state of its
                       own meanwhile, which only counts
     first_call_ns     the pair on a fresh thread, timed alone
     callbacks_per_s   8 threads each taking a state, calling a short Python
                       function and giving the state back, 100,000 calls in
                       all
     *_spread          how far apart the figure's highest and lowest rounds
                       lie, relative to its median

   Each figure is the median of five rounds, as ours are: a round of pairs
   lasts at least 0.3 s, a round of first calls takes the median over
   2,000 fresh threads, and a round of callbacks is one run of the whole
   workload.

   Usage: cpython_embed */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

enum {
  rounds = 5,
  batch = 1000,
  fresh_threads = 2000,
  callback_threads = 8,
  callbacks_in_all = 100000,
};
static const double min_round_s = 0.3;
static const double ns_per_s = 1e9;

static uint64_t now_ns(void)
{
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static int by_value(const void *a, const void *b)
{
  double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

/* A figure over its rounds: their median, and how far apart the extremes
   lie relative to it, the noise that bench/run reports. */
struct figure {
  double median, spread;
};

static struct figure over_rounds(double *xs)
{
  qsort(xs, rounds, sizeof *xs, by_value);
  struct figure f = {xs[rounds / 2], 0};
  if (f.median != 0) f.spread = (xs[rounds - 1] - xs[0]) / f.median;
  return f;
}

static void fail(const char *what)
{
  fprintf(stderr, "cpython_embed: %s\n", what);
  exit(1);
}

static void ensure_release(void) { PyGILState_Release(PyGILState_Ensure()); }

/* One round of pairs: batches until the round has lasted min_round_s. */
static double pair_ns(void)
{
  uint64_t pairs = 0, t0 = now_ns(), t1;
  do {
    for (int i = 0; i < batch; i++) ensure_release();
    pairs += batch;
    t1 = now_ns();
  } while ((double)(t1 - t0) < min_round_s * ns_per_s);
  return (double)(t1 - t0) / (double)pairs;
}

struct pair_figures {
  struct figure repeated, nested;
};

static void *measure_pairs(void *arg)
{
  struct pair_figures *f = arg;
  double repeated[rounds], nested[rounds];
  ensure_release();
  for (int r = 0; r < rounds; r++) repeated[r] = pair_ns();
  PyGILState_STATE kept = PyGILState_Ensure();
  PyThreadState *saved = PyEval_SaveThread();
  for (int r = 0; r < rounds; r++) nested[r] = pair_ns();
  PyEval_RestoreThread(saved);
  PyGILState_Release(kept);
  f->repeated = over_rounds(repeated);
  f->nested = over_rounds(nested);
  return NULL;
}

static void *first_pair(void *arg)
{
  uint64_t t0 = now_ns();
  ensure_release();
  *(uint64_t *)arg = now_ns() - t0;
  return NULL;
}

static struct figure first_call_ns(void)
{
  static double samples[fresh_threads];
  double medians[rounds];
  for (int r = 0; r < rounds; r++) {
    for (int i = 0; i < fresh_threads; i++) {
      pthread_t t;
      uint64_t ns = 0;
      if (pthread_create(&t, NULL, first_pair, &ns) != 0) fail("pthread_create failed");
      pthread_join(t, NULL);
      samples[i] = (double)ns;
    }
    qsort(samples, fresh_threads, sizeof *samples, by_value);
    medians[r] = samples[fresh_threads / 2];
  }
  return over_rounds(medians);
}

static PyObject *callback;

static void *call_back(void *arg)
{
  long calls = *(const long *)arg;
  for (long i = 0; i < calls; i++) {
    PyGILState_STATE s = PyGILState_Ensure();
    PyObject *x = PyLong_FromLong(i);
    PyObject *r = x != NULL ? PyObject_CallOneArg(callback, x) : NULL;
    if (r == NULL) fail("the callback raised");
    Py_DECREF(r);
    Py_DECREF(x);
    PyGILState_Release(s);
  }
  return NULL;
}

static struct figure callbacks_per_s(void)
{
  PyGILState_STATE s = PyGILState_Ensure();
  PyObject *globals = PyDict_New();
  PyObject *done = globals != NULL ? PyRun_String("def f(x):\n    return x + 1\n", Py_file_input, globals, globals)
                                   : NULL;
  callback = done != NULL ? PyDict_GetItemString(globals, "f") : NULL;
  if (callback == NULL) fail("cannot define the callback");
  Py_INCREF(callback);
  Py_DECREF(done);
  Py_DECREF(globals);
  PyGILState_Release(s);
  double rates[rounds];
  long each = callbacks_in_all / callback_threads;
  for (int r = 0; r < rounds; r++) {
    pthread_t threads[callback_threads];
    uint64_t t0 = now_ns();
    for (int i = 0; i < callback_threads; i++)
      if (pthread_create(&threads[i], NULL, call_back, &each) != 0) fail("pthread_create failed");
    for (int i = 0; i < callback_threads; i++) pthread_join(threads[i], NULL);
    rates[r] = (double)(each * callback_threads) / ((double)(now_ns() - t0) / ns_per_s);
  }
  return over_rounds(rates);
}

int main(void)
{
  Py_InitializeEx(0);
  /* The main thread waits outside the interpreter, as ours waits in a
     blocking section. */
  PyThreadState *main_state = PyEval_SaveThread();
  struct pair_figures pairs;
  pthread_t t;
  if (pthread_create(&t, NULL, measure_pairs, &pairs) != 0) fail("pthread_create failed");
  pthread_join(t, NULL);
  struct figure first = first_call_ns();
  struct figure rate = callbacks_per_s();
  PyEval_RestoreThread(main_state);
  printf("{\"version\": \"%d.%d.%d\", \"repeated_ns\": %.1f, \"repeated_spread\": %.4f, \"nested_ns\": %.1f, "
         "\"first_call_ns\": %.1f, \"first_call_spread\": %.4f, \"callbacks_per_s\": %.1f, "
         "\"callbacks_spread\": %.4f}\n",
         PY_MAJOR_VERSION, PY_MINOR_VERSION, PY_MICRO_VERSION, pairs.repeated.median, pairs.repeated.spread,
         pairs.nested.median, first.median, first.spread, rate.median, rate.spread);
  return Py_FinalizeEx() < 0;
}
