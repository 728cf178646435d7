/* SPDX-License-Identifier: MIT */
#ifndef FOREIGN_H
#define FOREIGN_H

#ifdef __cplusplus
extern "C" {
#endif

struct foreign_result {
  int registered;
  long id;
  int start_closure_is_unit;
  int string_ok;
  int unregistered;
};

/* Runs a foreign thread to its end, from Zarn code. */
int run_foreign_thread(struct foreign_result *r);

#ifdef __cplusplus
}
#endif

#endif
