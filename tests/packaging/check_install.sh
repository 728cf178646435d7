#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a built tree into a fresh prefix, checks what each install
# component holds, moves the prefix elsewhere, and builds and runs outside
# programs against it: the examples installed with it, as a CMake project that finds the
# package, asking for older language levels than the headers need; the
# examples with plain compiler commands given by pkg-config --define-prefix,
# at the oldest levels the headers support; and a program linked with
# --as-needed that records libzarnthreads alone. Moving the prefix catches
# files that name the build tree, and a CMake package that does not find
# its prefix itself; the pkg-config files name the prefix they were
# installed to, as written. The installed libraries must export exactly
# what they mean to, the version header must give the package's version,
# and the uninstall target must remove every file an install put in place.
#
# Options, each --name=value: build-dir, config, cmake, generator,
# make-program, c-compiler, cxx-compiler, pkg-config, readelf, nm, version,
# libdir, includedir, bindir, mandir, docdir, man-page (ON when the build
# made the demonstration's manual page), changelog (CHANGELOG.md, which
# dates the release), source-date-epoch (SOURCE_DATE_EPOCH at configure, or
# empty), examples (their source directory, which the installed copy must
# match),
# check-exports (the export check's script), compile-flags and link-flags
# (the parent build's, so that sanitized libraries get sanitized programs),
# and header-dir, once per directory of public headers.
set -euo pipefail

die() {
  echo "check_install: $*" >&2
  exit 1
}

header_dirs=()
take_option() {
  case $1 in
    --header-dir=*) header_dirs+=("${1#*=}") ;;
    *) return 1 ;;
  esac
}
source "$(dirname "${BASH_SOURCE[0]}")/options.sh"
read_options "$@"
require_options build_dir config cmake generator c_compiler cxx_compiler pkg_config readelf nm version \
  libdir includedir bindir mandir docdir man_page changelog examples check_exports
opt_library_runpath=${opt_library_runpath-}
opt_program_runpath=${opt_program_runpath-}
[ ${#header_dirs[@]} -gt 0 ] || die "missing --header-dir"
[ -x "$opt_pkg_config" ] ||
  die "pkg-config was not found when the project was configured (got '$opt_pkg_config')"
read -ra compile_flags <<<"${opt_compile_flags:-}"
read -ra link_flags <<<"${opt_link_flags:-}"
find_package_src=$(cd "$(dirname "$0")/find_package" && pwd)

work=$(mktemp -d -t zarn-packaging.XXXXXX)
finish() {
  if [ $? -eq 0 ]; then rm -rf "$work"; else echo "check_install: left $work for inspection" >&2; fi
}
trap finish EXIT

install_into() { # prefix [component]
  local args=(--install "$opt_build_dir" --config "$opt_config" --prefix "$1")
  [ $# -lt 2 ] || args+=(--component "$2")
  "$opt_cmake" "${args[@]}" >/dev/null
}
files_under() { # directory: its files and links, relative to it, sorted
  (cd "$1" && find . \( -type f -o -type l \) -printf '%P\n') | sort
}

# ---- Install ----

unset DESTDIR
staging=$work/staging
install_into "$staging"
prefix=$staging
libdir=$prefix/$opt_libdir
includedir=$prefix/$opt_includedir

# ---- The installed tree ----

# Exactly the libraries, the public headers, the package files, the
# documents and the demonstration with its manual page: no test support
# or private headers. testing.h installs only with the Testing component.
expected_headers=$(for d in "${header_dirs[@]}"; do
  (cd "$d" && find . -maxdepth 1 -type f \( -name '*.h' -o -name '*.hpp' \) ! -name testing.h -printf '%P\n')
done | sort)
installed_headers=$( (cd "$includedir/zarn" && find . -mindepth 1 -printf '%P\n') | sort)
if [ "$expected_headers" != "$installed_headers" ]; then
  diff <(echo "$expected_headers") <(echo "$installed_headers") >&2 || true
  die "the installed headers differ from the public ones (< missing, > extra)"
fi
runtime_files="^$opt_libdir/libzarn(rt|threads)\\.so\\.[0-9.]+\$|^$opt_docdir/(README\\.md|LICENSE|CHANGELOG\\.md)\$"
development_files="^$opt_includedir/zarn/|^$opt_libdir/libzarn(rt|threads)\\.so\$|^$opt_docdir/examples/|"
development_files+="^$opt_libdir/cmake/ZarnThreads/ZarnThreads[A-Za-z-]*\\.cmake\$|^$opt_libdir/pkgconfig/zarn(rt|threads)\\.pc\$"
demo_files="^$opt_bindir/zarn_demo\$|^$opt_mandir/man1/zarn_demo\\.1\$"
unexpected=$(files_under "$prefix" | grep -v -E "$runtime_files|$development_files|$demo_files" || true)
[ -z "$unexpected" ] || die "unexpected files installed:"$'\n'"$unexpected"
# The examples, beside the documents that name them, as in the sources.
# Before, they were not installed.
[ "$(files_under "$opt_examples")" = "$(files_under "$prefix/$opt_docdir/examples")" ] ||
  die "the installed examples differ from the sources' examples/: $(files_under "$prefix/$opt_docdir/examples")"
for f in ZarnThreadsConfig.cmake ZarnThreadsConfigVersion.cmake ZarnThreadsTargets.cmake; do
  [ -f "$libdir/cmake/ZarnThreads/$f" ] || die "$f is not installed"
done
for f in "$opt_libdir/pkgconfig/zarnrt.pc" "$opt_libdir/pkgconfig/zarnthreads.pc" "$opt_docdir/README.md" \
  "$opt_docdir/LICENSE" "$opt_docdir/CHANGELOG.md" "$opt_bindir/zarn_demo"; do
  [ -f "$prefix/$f" ] || die "$f is not installed"
done
# The manual page: the options, the settings the program passes to the
# library and its exit status in sections of their own, and the date of
# the release, which CHANGELOG.md gives (SOURCE_DATE_EPOCH wins where the
# configure had it). Before, it had neither section and carried the month
# it was built in.
if [ "$opt_man_page" = ON ]; then
  man_page=$prefix/$opt_mandir/man1/zarn_demo.1
  grep -q -F '\-\-domains' "$man_page" || die "the manual page does not list the options"
  for setting in TICK_MS PROMPT_RETURN MIN_SLICE_US REUSE REUSE_MAX REUSE_IDLE_MS; do
    sed -n '/^\.SH ENVIRONMENT$/,/^\.SH /p' "$man_page" | grep -q -x "\.B ZARN_THREADS_$setting" ||
      die "the manual page's ENVIRONMENT section does not name ZARN_THREADS_$setting"
  done
  for status in 0 1 2; do
    sed -n '/^\.SH "EXIT STATUS"$/,/^\.SH /p' "$man_page" | grep -q -x "\.B $status" ||
      die "the manual page's EXIT STATUS section does not give status $status"
  done
  released=$(sed -n "s/^## ${opt_version//./\\.} (\([0-9-]*\))\$/\1/p" "$opt_changelog")
  expected_date=
  if [ -n "${opt_source_date_epoch:-}" ]; then
    expected_date=$(LC_ALL=C date -u -d "@$opt_source_date_epoch" '+%B %Y')
  elif [ -n "$released" ]; then
    expected_date=$(LC_ALL=C date -u -d "$released" '+%B %Y')
  fi
  if [ -n "$expected_date" ]; then
    page_date=$(sed -n 's/^\.TH [^ ]* "1" "\([^"]*\)".*/\1/p' "$man_page")
    [ "$page_date" = "$expected_date" ] || die "the manual page is dated '$page_date', the release $expected_date"
  fi
elif [ -e "$prefix/$opt_mandir/man1/zarn_demo.1" ]; then
  die "a manual page is installed that the build did not make"
fi

# Each component holds its own part, and together they hold the whole
# install: Runtime the libraries with their sonames and the documents,
# Development what builds against them, Demo the demonstration.
all_files=$(files_under "$prefix")
union=
for component in Runtime Development Demo; do
  install_into "$work/component-$component" "$component"
  held=$(files_under "$work/component-$component")
  case $component in
    Runtime) pattern=$runtime_files ;;
    Development) pattern=$development_files ;;
    Demo) pattern=$demo_files ;;
  esac
  stray=$(grep -v -E "$pattern" <<<"$held" || true)
  [ -z "$stray" ] || die "the $component component holds files of another:"$'\n'"$stray"
  union+=$held$'\n'
done
union=$(sort -u <<<"$union" | sed '/^$/d')
[ "$union" = "$all_files" ] || {
  diff <(echo "$all_files") <(echo "$union") >&2 || true
  die "the components together do not make the whole install (< missing from them)"
}

# The Testing component adds testing.h and the testing build of the
# runtime, in a directory of its own, and nothing else; that runtime
# exports the runtime's names and the test controls alone.
testing_libdir=$opt_libdir/zarnrt-testing
before=$( (cd "$prefix" && find . -mindepth 1 -printf '%P\n') | sort)
"$opt_cmake" --install "$opt_build_dir" --config "$opt_config" --prefix "$prefix" --component Testing >/dev/null
added=$(comm -13 <(echo "$before") <( (cd "$prefix" && find . -mindepth 1 -printf '%P\n') | sort))
expected_added=$(printf '%s\n' "$opt_includedir/zarn/testing.h" "$testing_libdir" "$testing_libdir/libzarnrt.so" \
  "$testing_libdir/libzarnrt.so.${opt_version%%.*}" "$testing_libdir/libzarnrt.so.$opt_version" | sort)
[ "$added" = "$expected_added" ] || die "the Testing component installed: $added"
"$opt_cmake" -DNM="$opt_nm" -DREADELF="$opt_readelf" -DLIBRARY="$prefix/$testing_libdir/libzarnrt.so.$opt_version" \
  -DWHICH=zarnrt_testing -DHEADERS="$includedir/zarn" -P "$opt_check_exports" ||
  die "the installed testing build of the runtime exports other symbols than the runtime's and the test controls"

run_path() { # file: its RUNPATH or RPATH, empty if none
  "$opt_readelf" -d "$1" | grep -E '\((RPATH|RUNPATH)\)' | sed -E 's/.*\[(.*)\]$/\1/' || true
}

# Each library: the real file named by the full version, the soname link to
# it, the development link to the soname; the soname inside; and no search
# path into the build tree, which would hide a broken installed copy.
major=${opt_version%%.*}
for lib in zarnrt zarnthreads zarnrt-testing/zarnrt; do
  dir=$libdir/$(dirname "$lib")
  lib=$(basename "$lib")
  real=lib$lib.so.$opt_version
  soname=lib$lib.so.$major
  [ -f "$dir/$real" ] && [ ! -L "$dir/$real" ] || die "$dir/$real is not installed as a file"
  [ "$(readlink "$dir/$soname")" = "$real" ] || die "$dir/$soname does not link to $real"
  [ "$(readlink "$dir/lib$lib.so")" = "$soname" ] || die "$dir/lib$lib.so does not link to $soname"
  dynamic=$("$opt_readelf" -d "$dir/$real")
  grep -q "(SONAME).*\[$soname\]" <<<"$dynamic" || die "$dir/$real does not carry the soname $soname"
  # libzarnthreads finds libzarnrt beside itself, where the loader would
  # not look by itself; either build of libzarnrt needs no library of
  # ours. None searches the build tree.
  expected_paths=
  [ "$lib" = zarnrt ] || expected_paths=$opt_library_runpath
  search_paths=$(run_path "$dir/$real")
  [ "$search_paths" = "$expected_paths" ] || die "$dir/$real has run path '$search_paths', expected '$expected_paths'"
done
search_paths=$(run_path "$prefix/$opt_bindir/zarn_demo")
[ "$search_paths" = "$opt_program_runpath" ] ||
  die "zarn_demo has run path '$search_paths', expected '$opt_program_runpath'"

# Exactly the exports intended, read from the installed headers.
"$opt_cmake" -DNM="$opt_nm" -DLIBRARY="$libdir/libzarnthreads.so.$opt_version" -DWHICH=zarnthreads \
  -P "$opt_check_exports" || die "the installed libzarnthreads exports other symbols than intended"
"$opt_cmake" -DNM="$opt_nm" -DLIBRARY="$libdir/libzarnrt.so.$opt_version" -DWHICH=zarnrt \
  -DHEADERS="$includedir/zarn" -P "$opt_check_exports" ||
  die "the installed libzarnrt exports other symbols than intended"

# ---- pkg-config, where the tree was installed ----

# The build tree's search path set by CMake finds the libraries; nothing
# from the environment may help or mislead it.
unset LD_LIBRARY_PATH CMAKE_PREFIX_PATH PKG_CONFIG_PATH PKG_CONFIG_LIBDIR

pc_in() { # pkgconfig directory, then pkg-config's arguments for zarnthreads
  local dir=$1
  shift
  PKG_CONFIG_PATH=$dir PKG_CONFIG_LIBDIR=$dir "$opt_pkg_config" --print-errors "$@" zarnthreads
}
# The prefix of the install itself, as written, whatever the configure's
# was; also through a link to the directory from elsewhere.
[ "$(pc_in "$libdir/pkgconfig" --variable=prefix)" = "$prefix" ] ||
  die "zarnthreads.pc names prefix $(pc_in "$libdir/pkgconfig" --variable=prefix), installed to $prefix"
[ "$(pc_in "$libdir/pkgconfig" --modversion)" = "$opt_version" ] ||
  die "zarnthreads.pc gives version $(pc_in "$libdir/pkgconfig" --modversion)"
mkdir -p "$work/linked/lib"
ln -s "$libdir/pkgconfig" "$work/linked/lib/pkgconfig"
[ "$(pc_in "$work/linked/lib/pkgconfig" --variable=includedir)" = "$includedir" ] ||
  die "zarnthreads.pc through a linked directory names includedir" \
    "$(pc_in "$work/linked/lib/pkgconfig" --variable=includedir)"

# ---- Moved ----

mv "$staging" "$work/prefix"
prefix=$work/prefix
libdir=$prefix/$opt_libdir
includedir=$prefix/$opt_includedir

# ---- Programs ----

# The examples as installed, which a user of the tree builds.
examples=$prefix/$opt_docdir/examples

# Runs a program with the arguments given, after checking that it records
# the libraries by soname and that the dynamic loader takes both from the
# installed tree.
run_program() {
  local program=$1
  local dynamic loaded lib soname path
  dynamic=$("$opt_readelf" -d "$program")
  loaded=$(LD_TRACE_LOADED_OBJECTS=1 "$program")
  for lib in zarnrt zarnthreads; do
    soname=lib$lib.so.$major
    grep -q "(NEEDED).*\[$soname\]" <<<"$dynamic" || die "$program does not record $soname"
    path=$(awk -v so="$soname" '$1 == so && $2 == "=>" { print $3 }' <<<"$loaded")
    [ -n "$path" ] && [ "$(realpath "$path")" = "$(realpath "$libdir/$soname")" ] || {
      echo "$loaded" >&2
      die "$program does not load $soname from the installed tree"
    }
  done
  "$@" >"$work/run.log" 2>&1 || {
    cat "$work/run.log" >&2
    die "$program failed"
  }
}

# The demonstration, installed, finds the libraries of its tree.
run_program "$prefix/$opt_bindir/zarn_demo" --version

# With CMake: find_package(ZarnThreads) and the imported targets. The
# project asks for C99 and C++14: the targets' compile features must raise
# them to what the headers need.
cmake_build=$work/cmake-build
configure=("$opt_cmake" -S "$find_package_src" -B "$cmake_build" -G "$opt_generator"
  -DCMAKE_BUILD_TYPE="$opt_config"
  -DCMAKE_C_COMPILER="$opt_c_compiler" -DCMAKE_CXX_COMPILER="$opt_cxx_compiler"
  -DCMAKE_C_STANDARD=99 -DCMAKE_CXX_STANDARD=14
  -DCMAKE_C_FLAGS="${compile_flags[*]}" -DCMAKE_CXX_FLAGS="${compile_flags[*]}"
  -DCMAKE_EXE_LINKER_FLAGS="${link_flags[*]}"
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  -DZARN_EXPECTED_VERSION="$opt_version" -DZARN_EXAMPLES="$examples")
[ -z "${opt_make_program:-}" ] || configure+=(-DCMAKE_MAKE_PROGRAM="$opt_make_program")
"${configure[@]}" >"$work/cmake-configure.log" 2>&1 || {
  cat "$work/cmake-configure.log" >&2
  die "the examples do not configure against the installed package"
}
"$opt_cmake" --build "$cmake_build" --config "$opt_config" >"$work/cmake-build.log" 2>&1 || {
  cat "$work/cmake-build.log" >&2
  die "the examples do not build against the installed package"
}
run_program "$cmake_build/bin/threads_from_c"
run_program "$cmake_build/bin/threads_from_cxx"
# The C example catches a failed initialization and says why.
if refused=$(ZARN_THREADS_TICK_MS=0 "$cmake_build/bin/threads_from_c" 2>&1); then
  die "threads_from_c ran with a tick of 0 ms"
fi
grep -q '^threads_from_c: cannot start the threads: Failure("zarn_thread_initialize: ZARN_THREADS_TICK_MS' \
  <<<"$refused" || die "threads_from_c does not report its failed initialization: $refused"

# With pkg-config, which sees the installed tree alone: moved, the files
# still name the prefix they were installed to, and --define-prefix finds
# the tree where it is now.
pc() { pc_in "$libdir/pkgconfig" "$@"; }
[ "$(pc --variable=prefix)" = "$staging" ] || die "the moved zarnthreads.pc names prefix $(pc --variable=prefix)"
read -ra pc_cflags <<<"$(pc --define-prefix --cflags)"
read -ra pc_libs <<<"$(pc --define-prefix --libs)"
pc_libdir=$(pc --define-prefix --variable=libdir)
[ "$pc_libdir" = "$libdir" ] || die "pkg-config --define-prefix names libdir $pc_libdir for the moved tree"

# Every public header on its own, at the oldest levels it supports: the C
# ones as C11 and C++17, the C++ ones as C++17. One level older is refused
# by a message that names the level needed.
compile_alone() { # header language standard [more compiler options]
  local compiler=$opt_cxx_compiler
  [ "$2" = c ] && compiler=$opt_c_compiler
  echo "#include \"zarn/$1\"" |
    "$compiler" -std="$3" "${compile_flags[@]}" "${pc_cflags[@]}" "${@:4}" -fsyntax-only -x "$2" - 2>&1
}
for header in $installed_headers; do
  case $header in
    *.h) compile_alone "$header" c c11 >&2 || die "zarn/$header does not compile alone as C11" ;;
  esac
  compile_alone "$header" c++ c++17 >&2 || die "zarn/$header does not compile alone as C++17"
done
# The statistics' header, which a tool includes alone, is ISO C and C++.
compile_alone thread_stats.h c c11 -pedantic-errors >&2 || die "zarn/thread_stats.h is not ISO C11"
compile_alone thread_stats.h c++ c++17 -pedantic-errors >&2 || die "zarn/thread_stats.h is not ISO C++17"
for level in "c c99 C11" "c++ c++14 C++17"; do
  read -r language standard needed <<<"$level"
  if out=$(compile_alone threads.h "$language" "$standard"); then
    die "zarn/threads.h compiles as $standard"
  fi
  grep -q "the Zarn headers need $needed or later" <<<"$out" || {
    echo "$out" >&2
    die "zarn/threads.h as $standard fails without saying that it needs $needed"
  }
done

pc_build=$work/pc-build
mkdir "$pc_build"
"$opt_c_compiler" -std=c11 "${compile_flags[@]}" "${pc_cflags[@]}" \
  -o "$pc_build/threads_from_c" "$examples/threads_from_c.c" \
  "${pc_libs[@]}" "${link_flags[@]}" -Wl,-rpath,"$pc_libdir" ||
  die "threads_from_c.c does not build with pkg-config's flags"
"$opt_cxx_compiler" -std=c++17 "${compile_flags[@]}" "${pc_cflags[@]}" \
  -o "$pc_build/threads_from_cxx" "$examples/threads_from_cxx.cpp" \
  "${pc_libs[@]}" "${link_flags[@]}" -Wl,-rpath,"$pc_libdir" ||
  die "threads_from_cxx.cpp does not build with pkg-config's flags"
run_program "$pc_build/threads_from_c"
run_program "$pc_build/threads_from_cxx"

# The version header gives the package's version.
cat >"$pc_build/version.c" <<'EOF'
#include <stdio.h>
#include "zarn/threads.h"
int main(void)
{
  printf("%s %d.%d.%d %d\n", ZARN_THREADS_VERSION_STRING, ZARN_THREADS_VERSION_MAJOR,
         ZARN_THREADS_VERSION_MINOR, ZARN_THREADS_VERSION_PATCH, ZARN_THREADS_VERSION);
  return 0;
}
EOF
"$opt_c_compiler" -std=c11 "${compile_flags[@]}" "${pc_cflags[@]}" -o "$pc_build/version" \
  "$pc_build/version.c" "${link_flags[@]}" || die "the version header does not compile"
IFS=. read -r v_major v_minor v_patch <<<"$opt_version"
expected_version="$opt_version $opt_version $((v_major * 10000 + v_minor * 100 + v_patch))"
[ "$("$pc_build/version")" = "$expected_version" ] ||
  die "zarn/threads_version.h gives '$("$pc_build/version")', the package $opt_version"

# A program that calls the threads library alone, linked with --as-needed
# and a run path to the installed libraries, records libzarnthreads alone:
# libzarnrt must then be found by libzarnthreads itself.
cat >"$pc_build/as_needed.c" <<'EOF'
#include <stdio.h>
#include "zarn/threads.h"
int main(void)
{
  printf("%p\n", (void *)&zarn_thread_yield);
  return 0;
}
EOF
"$opt_c_compiler" -std=c11 "${compile_flags[@]}" "${pc_cflags[@]}" -o "$pc_build/as_needed" \
  "$pc_build/as_needed.c" -Wl,--as-needed "${pc_libs[@]}" "${link_flags[@]}" -Wl,-rpath,"$pc_libdir" ||
  die "as_needed.c does not build"
as_needed=$("$opt_readelf" -d "$pc_build/as_needed")
grep -q "(NEEDED).*\[libzarnthreads.so.$major\]" <<<"$as_needed" &&
  ! grep -q "(NEEDED).*\[libzarnrt.so.$major\]" <<<"$as_needed" ||
  die "the --as-needed program does not record libzarnthreads alone"
"$pc_build/as_needed" >/dev/null || die "the --as-needed program cannot load the libraries"

# A program linked with the testing build of the runtime, whose directory
# its run path names first, loads it in place of libzarnrt, and the
# installed libzarnthreads runs on it; its controls work.
cat >"$pc_build/testing_runtime.c" <<'EOF'
#include <stdio.h>
#include "zarn/testing.h"
#include "zarn/threads.h"
static value initialize(value self, value unit, void *data)
{
  (void)self, (void)data;
  return zarn_thread_initialize(unit);
}
int main(void)
{
  zarn_runtime_start();
  intnat before = zarn_test_live_bytes();
  if (Is_exception_result(zarn_callback_exn(zarn_alloc_closure(initialize, NULL, NULL, 0), Val_unit))) return 1;
  printf("%d\n", zarn_test_live_bytes() > before);
  return 0;
}
EOF
"$opt_c_compiler" -std=c11 "${compile_flags[@]}" "${pc_cflags[@]}" -o "$pc_build/testing_runtime" \
  "$pc_build/testing_runtime.c" -L"$libdir/zarnrt-testing" "${pc_libs[@]}" "${link_flags[@]}" \
  -Wl,-rpath,"$libdir/zarnrt-testing:$pc_libdir" || die "testing_runtime.c does not build"
loaded=$(LD_TRACE_LOADED_OBJECTS=1 "$pc_build/testing_runtime")
path=$(awk -v so="libzarnrt.so.$major" '$1 == so && $2 == "=>" { print $3 }' <<<"$loaded")
[ -n "$path" ] && [ "$(realpath "$path")" = "$(realpath "$libdir/zarnrt-testing/libzarnrt.so.$major")" ] || {
  echo "$loaded" >&2
  die "a program linked with the testing build of the runtime does not load it"
}
[ "$("$pc_build/testing_runtime")" = 1 ] ||
  die "the testing build of the runtime does not count what initialization allocates"

# ---- Uninstall ----

# Staged under DESTDIR, so that the manifests of other installs of this
# build can name nothing outside the test's own directory. The staged .pc
# file names the prefix, not the staging directory.
stage=$work/destdir
uninstall_prefix=/opt/zarn-uninstall-check
export DESTDIR=$stage
install_into "$uninstall_prefix"
install_into "$uninstall_prefix" Testing
[ "$(pc_in "$stage$uninstall_prefix/$opt_libdir/pkgconfig" --variable=prefix)" = "$uninstall_prefix" ] ||
  die "a staged zarnthreads.pc names another prefix than $uninstall_prefix"
"$opt_cmake" --build "$opt_build_dir" --config "$opt_config" --target uninstall >"$work/uninstall.log" 2>&1 || {
  cat "$work/uninstall.log" >&2
  die "the uninstall target fails"
}
unset DESTDIR
left=$(files_under "$stage")
[ -z "$left" ] || die "the uninstall target left files behind:"$'\n'"$left"
for dir in "$opt_includedir/zarn" "$opt_libdir/cmake/ZarnThreads" "$opt_docdir" "$opt_libdir/zarnrt-testing"; do
  [ ! -e "$stage$uninstall_prefix/$dir" ] || die "the uninstall target left $dir behind"
done
