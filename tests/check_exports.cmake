# Checks that the shared library defines exactly the symbols of its
# interface, and nothing else: no OS-layer function, no internal step, no
# C++ symbol.
#   cmake -DNM=<nm> -DLIBRARY=<libzarnthreads.so> -P check_exports.cmake
set(expected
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
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(found)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  list(APPEND found ${name})
endforeach()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported: ${found}\nexpected: ${expected}")
endif()
