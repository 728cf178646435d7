#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the source tree as users without GoogleTest would, with find_package
# of GoogleTest disabled:
#   1. alone, with BUILD_TESTING off, configured for the system's prefix,
#      /usr, with the runtime's checks off (whose headers differ from the
#      default build's most), on a machine without
#      help2man: the libraries and the demonstration program build, no test
#      is defined, and the install staged with DESTDIR has no run paths,
#      no manual page, pkg-config files whose flags pkg-config leaves out
#      as the system's own and that find the staged tree when asked to
#      (refusing --define-prefix where its guess would be wrong), and
#      headers that give every consumer the runtime's checks as built;
#   2. as a subdirectory of a project whose own tests are on, with the
#      demonstration and the install rules turned off: it configures, adds
#      no test of its own to the parent's, defines no zarn_demo and
#      installs nothing;
#   3. alone, with BUILD_SHARED_LIBS off: the configure stops, saying that
#      the libraries are shared only;
#   4. the build of 1 with BUILD_TESTING on: it configures and builds the
#      demonstration, as README's first command does, and its one test
#      fails, naming GoogleTest;
#   5. the same sources copied to two directories whose paths differ, in
#      length too, each built in a build directory of its own and
#      installed: the libraries, zarn_demo and its manual page are the same
#      bytes. Before, their debugging information named the directories,
#      and so their build-ids differed.
#
# Options, each --name=value: source-dir, cmake, ctest, generator,
# make-program, c-compiler, cxx-compiler, readelf, pkg-config,
# warnings-as-errors (ON or OFF).
set -euo pipefail

die() {
  echo "check_builds: $*" >&2
  exit 1
}

source "$(dirname "${BASH_SOURCE[0]}")/options.sh"
read_options "$@"
require_options source_dir cmake ctest generator c_compiler cxx_compiler readelf pkg_config warnings_as_errors

work=$(mktemp -d -t zarn-builds.XXXXXX)
finish() {
  if [ $? -eq 0 ]; then rm -rf "$work"; else echo "check_builds: left $work for inspection" >&2; fi
}
trap finish EXIT

common=(-G "$opt_generator" -DCMAKE_BUILD_TYPE=Debug
  -DCMAKE_C_COMPILER="$opt_c_compiler" -DCMAKE_CXX_COMPILER="$opt_cxx_compiler"
  -DCMAKE_COMPILE_WARNING_AS_ERROR="$opt_warnings_as_errors" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)
[ -z "${opt_make_program:-}" ] || common+=(-DCMAKE_MAKE_PROGRAM="$opt_make_program")

# Runs a command with its output in a log, shown when it fails.
logged() { # log command...
  local log=$work/$1
  shift
  "$@" >"$log" 2>&1 || {
    cat "$log" >&2
    return 1
  }
}

tests_defined() { # build directory
  "$opt_ctest" --test-dir "$1" -N | sed -n 's/^Total Tests: //p'
}

# 1. Alone, without tests, for the system's prefix.
logged alone-configure.log "$opt_cmake" -S "$opt_source_dir" -B "$work/alone" "${common[@]}" -DBUILD_TESTING=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DZARN_RUNTIME_CHECKS=OFF -DZARN_HELP2MAN= ||
  die "the project does not configure without GoogleTest and its tests"
logged alone-build.log "$opt_cmake" --build "$work/alone" --parallel "$(nproc)" ||
  die "the libraries and the demonstration program do not build without GoogleTest and help2man"
for built in runtime/libzarnrt.so otherlibs/systhreads/libzarnthreads.so tools/zarn_demo; do
  [ -e "$work/alone/$built" ] || die "$built was not built"
done
[ "$(tests_defined "$work/alone")" = 0 ] || die "tests are defined with BUILD_TESTING off"

stage=$work/stage
DESTDIR=$stage logged alone-install.log "$opt_cmake" --install "$work/alone" || die "the staged install fails"
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$work/alone/CMakeCache.txt")
for file in "usr/$libdir/libzarnrt.so.1" "usr/$libdir/libzarnthreads.so.1" usr/bin/zarn_demo; do
  [ -e "$stage/$file" ] || die "$file is not installed"
  ! "$opt_readelf" -d "$stage/$file" | grep -q -E '\((RPATH|RUNPATH)\)' ||
    die "$file has a run path, though installed where the loader looks by itself"
done
[ -z "$(find "$stage" -name 'zarn_demo.1')" ] || die "a manual page is installed without help2man"
pc_dir=$stage/usr/$libdir/pkgconfig
for query in --cflags --libs-only-L; do
  flags=$(PKG_CONFIG_PATH=$pc_dir PKG_CONFIG_LIBDIR=$pc_dir "$opt_pkg_config" "$query" zarnthreads) ||
    die "pkg-config $query zarnthreads fails on the staged tree"
  [ -z "${flags// /}" ] || die "pkg-config $query gives '$flags' for a tree in the system's directories"
done
# The staged tree, where pkg-config must find it: pkg-config
# --define-prefix guesses the prefix two directories above the file, right
# only for a libdir one directory below the prefix. For a deeper one, such
# as Debian's lib/x86_64-linux-gnu, it is refused, and --define-variable
# finds the tree; before, it gave the directories under $stage/usr/lib.
pc_words() { # pkg-config's arguments: its output, one space between words
  local out
  out=$(PKG_CONFIG_PATH=$pc_dir PKG_CONFIG_LIBDIR=$pc_dir "$opt_pkg_config" "$@" zarnthreads) || return
  echo $out
}
expected_flags="-I$stage/usr/include -L$stage/usr/$libdir"
case $libdir in
  */*)
    ! out=$(pc_words --define-prefix --cflags --libs-only-L 2>&1) ||
      die "pkg-config --define-prefix is not refused with a libdir of $libdir: it gives '$out'"
    flags=$(pc_words --define-variable=prefix="$stage/usr" --cflags --libs-only-L) ||
      die "pkg-config --define-variable=prefix fails on the staged tree"
    ;;
  *)
    flags=$(pc_words --define-prefix --cflags --libs-only-L) || die "pkg-config --define-prefix fails on the staged tree"
    ;;
esac
[ "$flags" = "$expected_flags" ] || die "pkg-config gives '$flags' for the staged tree, not '$expected_flags'"
! grep -q ZARN_RUNTIME_CHECKS "$stage/usr/$libdir/cmake/ZarnThreads/ZarnThreadsTargets.cmake" ||
  die "the CMake package defines ZARN_RUNTIME_CHECKS for its consumers"
cat >"$work/checks.c" <<'EOF'
#include "zarn/domain.h"
#if ZARN_RUNTIME_CHECKS != 0
#error "the headers of a runtime built without its checks ask for them"
#endif
int main(void) { return 0; }
EOF
logged checks-compile.log "$opt_c_compiler" -std=c11 -I"$stage/usr/include" -c "$work/checks.c" -o "$work/checks.o" ||
  die "a consumer of the staged headers does not get the runtime's checks as built"

# 2. In a parent project, whose BUILD_TESTING is on.
mkdir "$work/parent-src"
cat >"$work/parent-src/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(parent LANGUAGES C CXX)
include(CTest)
set(ZARN_BUILD_DEMO OFF)
set(ZARN_INSTALL OFF)
add_subdirectory("$opt_source_dir" zarn)
add_executable(app app.c)
target_link_libraries(app PRIVATE Zarn::zarnthreads)
add_test(NAME parent.app COMMAND app)
EOF
cat >"$work/parent-src/app.c" <<'EOF'
#include "zarn/domain.h"
#include "zarn/threads.h"
int main(void)
{
  zarn_runtime_start();
  zarn_thread_initialize(Val_unit);
  zarn_thread_cleanup(Val_unit);
  return 0;
}
EOF
logged parent-configure.log "$opt_cmake" -S "$work/parent-src" -B "$work/parent" "${common[@]}" ||
  die "a parent project with its tests on does not configure without GoogleTest"
[ "$(tests_defined "$work/parent")" = 1 ] || die "the project adds tests to its parent's"
! "$opt_cmake" --build "$work/parent" --target help 2>/dev/null | grep -q zarn_demo ||
  die "zarn_demo is defined with ZARN_BUILD_DEMO off"
logged parent-install.log "$opt_cmake" --install "$work/parent" --prefix "$work/parent-prefix" ||
  die "the parent's install fails"
[ ! -e "$work/parent-prefix" ] || die "files are installed with ZARN_INSTALL off: $(find "$work/parent-prefix")"

# 3. Static libraries are refused, by name.
if logged static-configure.log "$opt_cmake" -S "$opt_source_dir" -B "$work/static" "${common[@]}" \
  -DBUILD_TESTING=OFF -DBUILD_SHARED_LIBS=OFF 2>/dev/null; then
  die "the project configures with BUILD_SHARED_LIBS=OFF"
fi
grep -q "builds shared libraries only" "$work/static-configure.log" || {
  cat "$work/static-configure.log" >&2
  die "BUILD_SHARED_LIBS=OFF is refused without saying why"
}

# 4. The tests asked for without GoogleTest.
logged testing-configure.log "$opt_cmake" -S "$opt_source_dir" -B "$work/alone" "${common[@]}" -DBUILD_TESTING=ON ||
  die "the project does not configure with its tests on and GoogleTest missing"
logged testing-build.log "$opt_cmake" --build "$work/alone" --target zarn_demo ||
  die "the demonstration does not build with the tests on and GoogleTest missing"
[ "$(tests_defined "$work/alone")" = 1 ] || die "tests other than the failing one are defined without GoogleTest"
if logged testing-ctest.log "$opt_ctest" --test-dir "$work/alone" --output-on-failure 2>/dev/null; then
  die "ctest passes without GoogleTest"
fi
grep -q "The tests were not built: they need GoogleTest" "$work/testing-ctest.log" || {
  cat "$work/testing-ctest.log" >&2
  die "the failing test does not name GoogleTest"
}

# 5. The same bytes from two places.
copy_sources() { # destination
  mkdir -p "$1"
  tar -C "$opt_source_dir" --exclude=./build --exclude='./build-*' --exclude=./.git -cf - . | tar -C "$1" -xf -
}
installed=()
for place in a "a-place-whose-path-is-longer/and deeper"; do
  root=$work/repro/$place
  copy_sources "$root/src"
  logged repro-configure.log "$opt_cmake" -S "$root/src" -B "$root/build-tree" "${common[@]}" -DBUILD_TESTING=OFF ||
    die "the copy in $root does not configure"
  logged repro-build.log "$opt_cmake" --build "$root/build-tree" --parallel "$(nproc)" || die "the copy in $root does not build"
  logged repro-install.log "$opt_cmake" --install "$root/build-tree" --prefix "$root/prefix" ||
    die "the copy in $root does not install"
  installed+=("$root/prefix")
done
repro_libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$root/build-tree/CMakeCache.txt")
compared=("$repro_libdir/libzarnthreads.so.1" "$repro_libdir/libzarnrt.so.1" bin/zarn_demo)
[ -z "$(find "${installed[0]}" -name zarn_demo.1)" ] || compared+=("$(cd "${installed[0]}" && find . -name zarn_demo.1)")
for file in "${compared[@]}"; do
  [ -f "${installed[0]}/$file" ] || die "$file is not installed"
  cmp -s "${installed[0]}/$file" "${installed[1]}/$file" ||
    die "$file differs between builds of the same sources in two places"
done
