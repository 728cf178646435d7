# SPDX-License-Identifier: MIT
# Checks that every source file of the tree names its license in one of its
# first lines, as "SPDX-License-Identifier: MIT": code, headers and their
# templates, build files, scripts and linker scripts. Documents, data and
# the build trees are left out.
#   cmake -DSOURCE_DIR=<source tree> -P check_license_lines.cmake
cmake_policy(VERSION 3.25)

set(patterns *.c *.h *.cpp *.hpp *.in *.cmake CMakeLists.txt *.sh *.py *.rb *.map)
set(files)
foreach(pattern IN LISTS patterns)
  file(GLOB_RECURSE found RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${pattern}")
  list(APPEND files ${found})
endforeach()
list(APPEND files bench/run .ci/run abi/suppressions)
# Build trees, wherever they are, and version control's own files.
list(FILTER files EXCLUDE REGEX "(^|/)(build[^/]*|\\.git)/")
list(REMOVE_DUPLICATES files)
list(SORT files)

set(missing)
foreach(file IN LISTS files)
  file(STRINGS "${SOURCE_DIR}/${file}" head LIMIT_COUNT 3)
  if(NOT head MATCHES "SPDX-License-Identifier: MIT")
    list(APPEND missing "${file}")
  endif()
endforeach()
list(LENGTH files checked)
if(missing)
  list(JOIN missing "\n  " missing)
  message(FATAL_ERROR "of ${checked} source files, these name no license in their first lines:\n  ${missing}")
endif()
