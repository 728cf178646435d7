#!/usr/bin/env bash
# Installs a built tree into a fresh prefix, moves the prefix elsewhere, and
# builds and runs outside programs against it twice: as a CMake project that
# finds the package, and with plain compiler commands given by pkg-config.
# Moving the prefix first catches files that name the place they were
# installed to, or the build tree, instead of finding the prefix themselves.
#
# Options, each --name=value: build-dir, config, cmake, generator,
# make-program, c-compiler, cxx-compiler, pkg-config, readelf, version,
# libdir, includedir, compile-flags and link-flags (the parent build's, so
# that sanitized libraries get sanitized programs), and header-dir, once per
# source directory of public headers.
set -euo pipefail

die() {
  echo "check_install: $*" >&2
  exit 1
}

header_dirs=()
for arg in "$@"; do
  case $arg in
    --header-dir=*) header_dirs+=("${arg#*=}") ;;
    --*=*)
      key=${arg%%=*}
      key=${key#--}
      printf -v "opt_${key//-/_}" '%s' "${arg#*=}"
      ;;
    *) die "unexpected argument: $arg" ;;
  esac
done
for key in build_dir config cmake generator c_compiler cxx_compiler pkg_config readelf version \
           libdir includedir; do
  var=opt_$key
  [ -n "${!var:-}" ] || die "missing --${key//_/-}"
done
[ ${#header_dirs[@]} -gt 0 ] || die "missing --header-dir"
[ -x "$opt_pkg_config" ] ||
  die "pkg-config was not found when the project was configured (got '$opt_pkg_config')"
read -ra compile_flags <<<"${opt_compile_flags:-}"
read -ra link_flags <<<"${opt_link_flags:-}"
consumer_src=$(cd "$(dirname "$0")/consumer" && pwd)

work=$(mktemp -d -t zarn-packaging.XXXXXX)
finish() {
  if [ $? -eq 0 ]; then rm -rf "$work"; else echo "check_install: left $work for inspection" >&2; fi
}
trap finish EXIT

# ---- Install, then move ----

unset DESTDIR
"$opt_cmake" --install "$opt_build_dir" --config "$opt_config" --prefix "$work/staging" >/dev/null
mv "$work/staging" "$work/prefix"
prefix=$work/prefix
libdir=$prefix/$opt_libdir
includedir=$prefix/$opt_includedir

# ---- The installed tree ----

# Exactly the libraries, the public headers and the package files: no test
# support, tools or private headers.
# testing.h installs only with the testing component.
expected_headers=$(for d in "${header_dirs[@]}"; do
  (cd "$d" && find . -maxdepth 1 -type f \( -name '*.h' -o -name '*.hpp' \) ! -name testing.h -printf '%P\n')
done | sort)
installed_headers=$( (cd "$includedir/zarn" && find . -mindepth 1 -printf '%P\n') | sort)
if [ "$expected_headers" != "$installed_headers" ]; then
  diff <(echo "$expected_headers") <(echo "$installed_headers") >&2 || true
  die "the installed headers differ from the public ones (< missing, > extra)"
fi
unexpected=$( (cd "$prefix" && find . \( -type f -o -type l \) -printf '%P\n') | grep -v -E \
  -e "^$opt_includedir/zarn/" \
  -e "^$opt_libdir/libzarn(rt|threads)\\.so(\\.[0-9]+)*\$" \
  -e "^$opt_libdir/cmake/ZarnThreads/ZarnThreads[A-Za-z-]*\\.cmake\$" \
  -e "^$opt_libdir/pkgconfig/zarn(rt|threads)\\.pc\$" || true)
[ -z "$unexpected" ] || die "unexpected files installed:"$'\n'"$unexpected"
for f in ZarnThreadsConfig.cmake ZarnThreadsConfigVersion.cmake ZarnThreadsTargets.cmake; do
  [ -f "$libdir/cmake/ZarnThreads/$f" ] || die "$f is not installed"
done

# Each library: the real file named by the full version, the soname link to
# it, the development link to the soname; the soname inside; and no search
# path into the build tree, which would hide a broken installed copy.
major=${opt_version%%.*}
for lib in zarnrt zarnthreads; do
  real=lib$lib.so.$opt_version
  soname=lib$lib.so.$major
  [ -f "$libdir/$real" ] && [ ! -L "$libdir/$real" ] || die "$real is not installed as a file"
  [ "$(readlink "$libdir/$soname")" = "$real" ] || die "$soname does not link to $real"
  [ "$(readlink "$libdir/lib$lib.so")" = "$soname" ] || die "lib$lib.so does not link to $soname"
  dynamic=$("$opt_readelf" -d "$libdir/$real")
  grep -q "(SONAME).*\[$soname\]" <<<"$dynamic" || die "$real does not carry the soname $soname"
  search_paths=$(grep -E '\((RPATH|RUNPATH)\)' <<<"$dynamic" || true)
  [[ $search_paths != *"$opt_build_dir"* ]] || die "$real searches the build tree for libraries"
done

# ---- Programs ----

# Runs a program, after checking that it records the libraries by soname
# and that the dynamic loader takes both from the installed tree.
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
  "$program" || die "$program failed"
}

# The build tree's search path set by CMake finds the libraries; nothing
# from the environment may help or mislead it.
unset LD_LIBRARY_PATH CMAKE_PREFIX_PATH PKG_CONFIG_PATH PKG_CONFIG_LIBDIR

# With CMake: find_package(ZarnThreads) and the imported targets.
cmake_build=$work/cmake-build
configure=("$opt_cmake" -S "$consumer_src" -B "$cmake_build" -G "$opt_generator"
  -DCMAKE_BUILD_TYPE="$opt_config"
  -DCMAKE_C_COMPILER="$opt_c_compiler" -DCMAKE_CXX_COMPILER="$opt_cxx_compiler"
  -DCMAKE_C_FLAGS="${compile_flags[*]}" -DCMAKE_CXX_FLAGS="${compile_flags[*]}"
  -DCMAKE_EXE_LINKER_FLAGS="${link_flags[*]}"
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  -DZARN_EXPECTED_VERSION="$opt_version")
[ -z "${opt_make_program:-}" ] || configure+=(-DCMAKE_MAKE_PROGRAM="$opt_make_program")
"${configure[@]}" >"$work/cmake-configure.log" 2>&1 || {
  cat "$work/cmake-configure.log" >&2
  die "the outside CMake project does not configure"
}
"$opt_cmake" --build "$cmake_build" --config "$opt_config" >"$work/cmake-build.log" 2>&1 || {
  cat "$work/cmake-build.log" >&2
  die "the outside CMake project does not build"
}
run_program "$cmake_build/bin/threads_from_c"
run_program "$cmake_build/bin/threads_from_cxx"

# With pkg-config, which sees the installed tree alone.
export PKG_CONFIG_PATH=$libdir/pkgconfig PKG_CONFIG_LIBDIR=$libdir/pkgconfig
pc() { "$opt_pkg_config" --print-errors "$@" zarnthreads; }
[ "$(pc --modversion)" = "$opt_version" ] || die "zarnthreads.pc gives version $(pc --modversion)"
read -ra pc_cflags <<<"$(pc --cflags)"
read -ra pc_libs <<<"$(pc --libs)"
pc_libdir=$(pc --variable=libdir)
[ "$(cd "$pc_libdir" && pwd)" = "$libdir" ] || die "zarnthreads.pc names libdir $pc_libdir"

# Every public header on its own: the C ones as C11 and C++20, the C++ ones
# as C++20.
for header in $installed_headers; do
  case $header in
    *.h)
      echo "#include \"zarn/$header\"" |
        "$opt_c_compiler" -std=c11 "${compile_flags[@]}" "${pc_cflags[@]}" -fsyntax-only -x c - ||
        die "zarn/$header does not compile alone as C"
      ;;
  esac
  echo "#include \"zarn/$header\"" |
    "$opt_cxx_compiler" -std=c++20 "${compile_flags[@]}" "${pc_cflags[@]}" -fsyntax-only -x c++ - ||
    die "zarn/$header does not compile alone as C++"
done

pc_build=$work/pc-build
mkdir "$pc_build"
"$opt_c_compiler" -std=c11 "${compile_flags[@]}" "${pc_cflags[@]}" \
  -o "$pc_build/threads_from_c" "$consumer_src/threads_from_c.c" \
  "${pc_libs[@]}" "${link_flags[@]}" -Wl,-rpath,"$pc_libdir" ||
  die "threads_from_c.c does not build with pkg-config's flags"
"$opt_cxx_compiler" -std=c++20 "${compile_flags[@]}" "${pc_cflags[@]}" \
  -o "$pc_build/threads_from_cxx" "$consumer_src/threads_from_cxx.cpp" \
  "${pc_libs[@]}" "${link_flags[@]}" -Wl,-rpath,"$pc_libdir" ||
  die "threads_from_cxx.cpp does not build with pkg-config's flags"
run_program "$pc_build/threads_from_c"
run_program "$pc_build/threads_from_cxx"
