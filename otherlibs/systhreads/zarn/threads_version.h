/* The library's version, as its CMake package and pkg-config files give it.
   Needs C11 or C++17, or a later standard. */
#ifndef ZARN_THREADS_VERSION_H
#define ZARN_THREADS_VERSION_H

#define ZARN_THREADS_VERSION_MAJOR 1
#define ZARN_THREADS_VERSION_MINOR 0
#define ZARN_THREADS_VERSION_PATCH 0
#define ZARN_THREADS_VERSION_STRING "1.0.0"
/* One number that grows with every release, for #if comparisons. */
#define ZARN_THREADS_VERSION \
  (ZARN_THREADS_VERSION_MAJOR * 10000 + ZARN_THREADS_VERSION_MINOR * 100 + ZARN_THREADS_VERSION_PATCH)

#endif
