# SPDX-License-Identifier: MIT
# Removes the files that the installs of a build put in place, as listed by
# the manifests that cmake --install leaves in the build directory (one
# per component installed by name), under DESTDIR as they were installed.
# Directories are removed only where they are this project's own and have
# become empty; the manifests stay, so that uninstalling twice is harmless.
#   cmake -DZARN_MANIFEST_DIR=<build directory> -P uninstall.cmake
cmake_policy(VERSION 3.25)

# The directories that hold nothing but this project's files.
set(own_directories zarn ZarnThreads zarn_systhreads zarnrt-testing)

file(GLOB manifests "${ZARN_MANIFEST_DIR}/install_manifest*.txt")
if(NOT manifests)
  message(FATAL_ERROR "nothing to uninstall: no install_manifest*.txt in ${ZARN_MANIFEST_DIR}")
endif()
set(files)
foreach(manifest IN LISTS manifests)
  file(STRINGS "${manifest}" listed)
  list(APPEND files ${listed})
endforeach()
list(REMOVE_DUPLICATES files)

set(parents)
foreach(file IN LISTS files)
  set(path "$ENV{DESTDIR}${file}")
  if(IS_SYMLINK "${path}" OR EXISTS "${path}")
    message(STATUS "Uninstalling: ${path}")
    file(REMOVE "${path}")
    if(IS_SYMLINK "${path}" OR EXISTS "${path}")
      message(FATAL_ERROR "cannot remove ${path}")
    endif()
    get_filename_component(parent "${path}" DIRECTORY)
    list(APPEND parents "${parent}")
  endif()
endforeach()

# Deepest first: a path sorts after its parent's, so that the examples'
# directory is gone before the documents' is looked at. A directory inside
# one of this project's own is its own too.
list(REMOVE_DUPLICATES parents)
list(SORT parents ORDER DESCENDING)
foreach(dir IN LISTS parents)
  get_filename_component(name "${dir}" NAME)
  get_filename_component(above "${dir}" DIRECTORY)
  get_filename_component(above "${above}" NAME)
  file(GLOB left "${dir}/*")
  if((name IN_LIST own_directories OR above IN_LIST own_directories) AND NOT left)
    message(STATUS "Uninstalling: ${dir}")
    file(REMOVE_RECURSE "${dir}")
  endif()
endforeach()
