# SPDX-License-Identifier: MIT
# Installs a pkg-config file that names the prefix of the install being
# made, included from the install script with:
#   ZARN_PC_TEMPLATE            the .pc.in file
#   ZARN_PC_WORK_DIR            a directory of the build for the file made
#   ZARN_PC_LIBDIR_SETTING      CMAKE_INSTALL_LIBDIR as configured
#   ZARN_PC_INCLUDEDIR_SETTING  CMAKE_INSTALL_INCLUDEDIR as configured
#   ZARN_PC_VERSION             the project's version
# A relative directory is written under ${prefix}, so that pkg-config
# --define-prefix moves it with the prefix; an absolute one as it is.
set(ZARN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${ZARN_PC_${dir}_SETTING}")
    set(ZARN_PC_${dir} "${ZARN_PC_${dir}_SETTING}")
  else()
    set(ZARN_PC_${dir} "\${prefix}/${ZARN_PC_${dir}_SETTING}")
  endif()
endforeach()
# pkg-config --define-prefix takes the directory two above the file for the
# prefix, which is the prefix only for a libdir one directory below it
# (lib, lib64). With any other, such as Debian's lib/x86_64-linux-gnu, it
# would give wrong directories: the file then requires ${orig_prefix},
# which pkgconf defines, as the prefix the file names, under that option
# alone, so that the option fails instead, naming the file that explains.
set(ZARN_PC_DEFINE_PREFIX_REFUSAL "")
if(IS_ABSOLUTE "${ZARN_PC_LIBDIR_SETTING}" OR ZARN_PC_LIBDIR_SETTING MATCHES "/")
  string(CONCAT ZARN_PC_DEFINE_PREFIX_REFUSAL
    "# pkg-config --define-prefix would take the directory two above this\n"
    "# file for the prefix, which with this libdir it is not: the requirement\n"
    "# of orig_prefix, defined by that option alone, refuses it. A tree moved\n"
    "# since it was installed is found with --define-variable=prefix=PREFIX.\n"
    "Requires: \${orig_prefix}\n")
endif()
if(IS_ABSOLUTE "${ZARN_PC_LIBDIR_SETTING}")
  set(pc_destination "${ZARN_PC_LIBDIR_SETTING}/pkgconfig")
else()
  set(pc_destination "${CMAKE_INSTALL_PREFIX}/${ZARN_PC_LIBDIR_SETTING}/pkgconfig")
endif()
get_filename_component(pc_name "${ZARN_PC_TEMPLATE}" NAME_WLE)
# A name of its own for each install, since installs of one build may run
# at once, each with its prefix.
string(RANDOM LENGTH 12 pc_tag)
set(pc_made "${ZARN_PC_WORK_DIR}/${pc_name}.${pc_tag}")
configure_file("${ZARN_PC_TEMPLATE}" "${pc_made}" @ONLY)
file(INSTALL DESTINATION "${pc_destination}" TYPE FILE FILES "${pc_made}" RENAME "${pc_name}")
file(REMOVE "${pc_made}")
