/* SPDX-License-Identifier: MIT */
#ifndef ROOTS_H
#define ROOTS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Keeps a string and a block that holds it in local roots of C while
   collections move them; 1 when both read back as they were. */
int c_roots_survive_collections(void);

/* Runs, as a closure, C code that registers a local root and then raises
   from a failed allocation; 1 when the raise is caught and the local roots
   are back as they were before the closure ran. */
int c_roots_are_unregistered_by_a_raise(void);

#ifdef __cplusplus
}
#endif

#endif
