#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library's one compilation unit, with the runtime's headers it
# includes, for AArch64 with a cross-compiler, as the library itself is
# built (warnings as errors, hidden symbols, the same code-generation
# options), without static probes (sys/sdt.h is the build machine's): a
# build that needed anything x86-only fails here. Then checks, in the
# object's code, the one ordering that x86 gives for free and AArch64 does
# not: the interrupt hook puts a full barrier between the runtime's clear
# of the interrupt word and its look at a prompt waiter's request.
#
# Options, each --name=value: source-dir, build-dir (for the generated
# headers), cxx (the cross-compiler), objdump (the cross objdump).
set -euo pipefail

die() {
  echo "check_aarch64: $*" >&2
  exit 1
}

source "$(dirname "${BASH_SOURCE[0]}")/options.sh"
read_options "$@"
require_options source_dir build_dir cxx objdump

work=$(mktemp -d -t zarn-aarch64.XXXXXX)
trap 'rm -rf "$work"' EXIT
object=$work/st_stubs.o

"$opt_cxx" -std=c++20 -O2 -g0 -Wall -Wextra -Werror -fPIC -fvisibility=hidden -fvisibility-inlines-hidden \
  -ftls-model=initial-exec -fno-semantic-interposition -fno-plt \
  -I"$opt_source_dir/otherlibs/systhreads" -I"$opt_build_dir/otherlibs/systhreads/include" \
  -I"$opt_source_dir/runtime" -I"$opt_build_dir/runtime/include" \
  -c "$opt_source_dir/otherlibs/systhreads/st_stubs.cpp" -o "$object" ||
  die "the library does not build for AArch64"

"$opt_objdump" -f "$object" | grep -q 'aarch64' || die "the object is not AArch64's"
hook=$("$opt_objdump" -d --no-show-raw-insn --disassemble=zarn_thread_interrupt_hook "$object")
[ -n "$(grep -E '^[[:space:]]+[0-9a-f]+:' <<<"$hook")" ] || die "no zarn_thread_interrupt_hook in the object"
grep -Eq $'\tdmb\tish$' <<<"$hook" ||
  die "zarn_thread_interrupt_hook has no full barrier (dmb ish) before it reads a prompt request:"$'\n'"$hook"
echo "check_aarch64: the library builds for AArch64, and its interrupt hook orders the request it reads"
