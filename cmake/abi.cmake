# SPDX-License-Identifier: MIT
# The ABI of the installed libraries, as libabigail sees it from their
# debugging information and their installed public headers:
#   MODE=write  writes it into the baseline files of the source tree
#   MODE=check  compares the build's libraries with the baseline, and fails
#               on any change but an added name (or one the suppressions
#               allow), printing the report
# with BUILD_DIR and CONFIG (the build to install), SOURCE_DIR, WORK_DIR (a
# directory of its own, emptied first), ABIDW or ABIDIFF, LIBDIR and
# INCLUDEDIR (as the build installs them) and VERSION.
cmake_policy(VERSION 3.25)

set(libraries libzarnthreads libzarnrt)
set(baseline_dir "${SOURCE_DIR}/abi")
set(suppressions "${baseline_dir}/suppressions")

file(REMOVE_RECURSE "${WORK_DIR}")
foreach(component Runtime Development)
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --config "${CONFIG}"
                          --prefix "${WORK_DIR}/prefix" --component ${component}
                  OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot install the ${component} component of ${BUILD_DIR}")
  endif()
endforeach()
set(headers "${WORK_DIR}/prefix/${INCLUDEDIR}/zarn")

set(failed)
foreach(library IN LISTS libraries)
  set(binary "${WORK_DIR}/prefix/${LIBDIR}/${library}.so.${VERSION}")
  set(baseline "${baseline_dir}/${library}.abi")
  if(MODE STREQUAL "write")
    # The exported interfaces and the public types they reach; locations by
    # file name alone, and type names hashed: the baseline names no
    # directory of the machine it was made on, and changes only where the
    # ABI does.
    execute_process(COMMAND "${ABIDW}" --headers-dir "${headers}" --drop-private-types --exported-interfaces-only
                            --short-locs
                            --no-corpus-path --no-comp-dir-path --no-elf-needed --type-id-style hash
                            --out-file "${baseline}" "${binary}"
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "abidw failed on ${binary}")
    endif()
    message(STATUS "Wrote ${baseline}")
  elseif(MODE STREQUAL "check")
    execute_process(COMMAND "${ABIDIFF}" --headers-dir2 "${headers}" --drop-private-types --no-added-syms
                            --suppressions "${suppressions}" "${baseline}" "${binary}"
                    RESULT_VARIABLE rc OUTPUT_VARIABLE report ERROR_VARIABLE report)
    if(NOT rc EQUAL 0)
      message("${library} differs from its baseline ${baseline} (abidiff status ${rc}):\n${report}")
      list(APPEND failed ${library})
    endif()
  else()
    message(FATAL_ERROR "MODE must be write or check")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
if(failed)
  message(FATAL_ERROR "the ABI of ${failed} changed: mend the change, or, for a release that means "
                      "to change it, write a new baseline (cmake --build BUILD --target abi_baseline)")
endif()
