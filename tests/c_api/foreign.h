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
  /* Its lock statistics, and domain 0's, read from C. */
  int own_stats_rc, domain_stats_rc;
  unsigned long own_holdings, domain_holdings;
};

/* Runs a foreign thread to its end, from Zarn code. */
int run_foreign_thread(struct foreign_result *r);

#ifdef __cplusplus
}
#endif

#endif
