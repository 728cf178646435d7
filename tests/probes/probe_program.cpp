// SPDX-License-Identifier: MIT
// A program whose probe hits are known in number, for a debugger to count:
// domain 0's first thread starts, then THREADS created threads start; each
// passes SECTIONS blocking sections of its own and ends; the first thread
// joins each, in one blocking section per join. Ticks and yields make
// suspensions of other causes, as many as the scheduling gives.
//
// Usage: probe_program THREADS SECTIONS
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "zarn/memory.h"
#include "zarn/threads.h"
#include "zarn/zarn.hpp"

int main(int argc, char **argv)
{
  if (argc != 3) {
    std::fprintf(stderr, "usage: probe_program THREADS SECTIONS\n");
    return 2;
  }
  int threads = std::atoi(argv[1]), sections = std::atoi(argv[2]);
  zarn_runtime_start();
  zarn_thread_initialize(Val_unit);
  // Global roots: the descriptors live across the allocations of the
  // creations that follow them.
  std::vector<std::unique_ptr<value>> descrs;
  for (int i = 0; i < threads; i++) {
    value d = zarn_thread_new(zarn::closure([sections](value) {
      for (int s = 0; s < sections; s++) {
        zarn_enter_blocking_section();
        zarn_leave_blocking_section();
      }
      return Val_unit;
    }));
    descrs.push_back(std::make_unique<value>(d));
    zarn_register_generational_global_root(descrs.back().get());
  }
  for (auto &d : descrs) {
    zarn_thread_join(*d);
    zarn_remove_generational_global_root(d.get());
  }
  zarn_thread_cleanup(Val_unit);
  std::puts("probe_program: ok");
  return 0;
}
