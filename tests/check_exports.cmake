# SPDX-License-Identifier: MIT
# Checks that a shared library defines exactly the symbols it means to
# export, each in the version node of the release that brought it, and
# nothing else: no OS-layer function, no internal step, nothing of the C++
# standard library; and that it is linked against the C library, as every
# library is expected to be (a library that records no libc.so.6 is
# refused by distributions' checks, and loads on luck).
#   cmake -DNM=<nm> [-DREADELF=<readelf>] -DLIBRARY=<file> -DWHICH=zarnthreads -P check_exports.cmake
#   cmake -DNM=<nm> [-DREADELF=<readelf>] -DLIBRARY=<file> -DWHICH=zarnrt -DHEADERS=<zarn/ dir> -P check_exports.cmake
#   cmake -DNM=<nm> [-DREADELF=<readelf>] -DLIBRARY=<file> -DWHICH=zarnrt_testing -DHEADERS=<zarn/ dir>
#         -P check_exports.cmake
#
# libzarnthreads exports the names of zarn/threads.h, since 1.1 those of
# zarn/thread_events.h, and since 1.2 those of zarn/thread_stats.h, listed
# here.
# libzarnrt exports every name that its public headers but testing.h
# declare with ZARN_EXPORT, read from them, those since 1.1 in a node of
# their own and listed here; and the zarn::exception class, whose type
# must be one across the library boundary for a throw in the runtime to be
# caught in Zarn code. No test control.
# The testing build of the runtime (zarnrt_testing) exports what libzarnrt
# does, and the names that testing.h declares in a node of their own.
# Each expected name is written name@@NODE.
cmake_policy(VERSION 3.25)

# The names that the header declares with ZARN_EXPORT, appended to the
# list named by out.
function(exported_names header out)
  file(READ ${header} text)
  # Preprocessor lines would run into the next declaration.
  string(REGEX REPLACE "\n#[^\n]*" "\n" text "\n${text}")
  # A declaration's name is the zarn_ identifier that a parameter list,
  # the end, a closing parenthesis (a function pointer) or an attribute
  # follows; a type's name is followed by the declared name instead.
  string(REGEX MATCHALL "ZARN_EXPORT[^;]*" declarations "${text}")
  set(names ${${out}})
  foreach(declaration IN LISTS declarations)
    string(REGEX MATCH "(zarn_[A-Za-z0-9_]+)[ \n]*(\\(|\\)|\\[|__attribute__|$)" found "${declaration}")
    if(NOT found)
      message(FATAL_ERROR "${header}: no exported name in '${declaration}'")
    endif()
    list(APPEND names "${CMAKE_MATCH_1}")
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

if(WHICH STREQUAL "zarnthreads")
  set(nodes ZARNTHREADS_1.0 ZARNTHREADS_1.1 ZARNTHREADS_1.2)
  set(expected)
  foreach(name
      zarn_c_thread_register
      zarn_c_thread_unregister
      zarn_set_current_thread_name
      zarn_thread_cleanup
      zarn_thread_free_info
      zarn_thread_id
      zarn_thread_initialize
      zarn_thread_interrupt_hook
      zarn_thread_join
      zarn_thread_key
      zarn_thread_new
      zarn_thread_self
      zarn_thread_uncaught_exception
      zarn_thread_yield)
    list(APPEND expected "${name}@@ZARNTHREADS_1.0")
  endforeach()
  foreach(name zarn_thread_event_hook_add zarn_thread_event_hook_remove)
    list(APPEND expected "${name}@@ZARNTHREADS_1.1")
  endforeach()
  foreach(name zarn_thread_domain_lock_stats zarn_thread_self_lock_stats zarn_thread_lock_stats_of)
    list(APPEND expected "${name}@@ZARNTHREADS_1.2")
  endforeach()
elseif(WHICH STREQUAL "zarnrt" OR WHICH STREQUAL "zarnrt_testing")
  set(nodes ZARNRT_1.0 ZARNRT_1.1)
  set(since_1_1
      zarn_bt_acquire_domain_lock
      zarn_bt_release_domain_lock
      zarn_domain_lock_wait
      zarn_domain_lock_wake
      zarn_thread_token_tls)
  set(expected)
  foreach(name
      "zarn::exception::exception(long)"
      "zarn::exception::exception(zarn::exception const&)"
      "zarn::exception::~exception()"
      "typeinfo for zarn::exception"
      "typeinfo name for zarn::exception"
      "vtable for zarn::exception")
    list(APPEND expected "${name}@@ZARNRT_1.0")
  endforeach()
  file(GLOB headers ${HEADERS}/*.h)
  list(FILTER headers EXCLUDE REGEX "/testing\\.h$")
  if(NOT headers)
    message(FATAL_ERROR "no headers in '${HEADERS}'")
  endif()
  set(names)
  foreach(header IN LISTS headers)
    exported_names(${header} names)
  endforeach()
  foreach(name IN LISTS since_1_1)
    if(NOT name IN_LIST names)
      message(FATAL_ERROR "${name}, listed as added in 1.1, is declared by no header")
    endif()
  endforeach()
  foreach(name IN LISTS names)
    if(name IN_LIST since_1_1)
      list(APPEND expected "${name}@@ZARNRT_1.1")
    else()
      list(APPEND expected "${name}@@ZARNRT_1.0")
    endif()
  endforeach()
  if(WHICH STREQUAL "zarnrt_testing")
    list(APPEND nodes ZARNRT_TESTING_1.1)
    set(names)
    exported_names(${HEADERS}/testing.h names)
    foreach(name IN LISTS names)
      list(APPEND expected "${name}@@ZARNRT_TESTING_1.1")
    endforeach()
  endif()
else()
  message(FATAL_ERROR "WHICH must be zarnthreads, zarnrt or zarnrt_testing")
endif()

execute_process(COMMAND ${NM} -D --defined-only --demangle ${LIBRARY}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(found)
set(unversioned)
set(nodes_defined)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *([A-Za-z]) " "\\1;" type_and_name "${line}")
  list(GET type_and_name 0 type)
  list(GET type_and_name 1 name)
  if(type STREQUAL "A" AND name IN_LIST nodes)
    list(APPEND nodes_defined "${name}")
  elseif(name MATCHES "^(.*)@@([A-Z0-9_.]+)$" AND CMAKE_MATCH_2 IN_LIST nodes)
    list(APPEND found "${name}")
  else()
    list(APPEND unversioned "${name}")
  endif()
endforeach()
foreach(node IN LISTS nodes)
  if(NOT node IN_LIST nodes_defined)
    message(FATAL_ERROR "${LIBRARY} defines no version node ${node}")
  endif()
endforeach()
if(unversioned)
  message(FATAL_ERROR "exported outside ${nodes}: ${unversioned}")
endif()
# A constructor or destructor is defined once per variant (complete, base,
# deleting) under one demangled name.
list(REMOVE_DUPLICATES found)
list(SORT found)
list(REMOVE_DUPLICATES expected)
list(SORT expected)
if(NOT found STREQUAL expected)
  set(extra ${found})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${found})
  message(FATAL_ERROR "${LIBRARY}\nexported but not meant to be: ${extra}\nmeant to be but not exported: ${missing}")
endif()

if(NOT READELF)
  find_program(READELF readelf REQUIRED)
endif()
execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()
if(NOT dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[libc\\.so(\\.[0-9]+)?\\]")
  message(FATAL_ERROR "${LIBRARY} is not linked against the C library: it records no libc.so (NEEDED)")
endif()
