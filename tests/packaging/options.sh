# SPDX-License-Identifier: MIT
# Options of the packaging checks, each --name=value, for a script that
# sources this file and defines die. read_options sets opt_<name> (dashes
# become underscores) for each; a script whose option may come more than
# once defines take_option, which returns 0 for an argument it took.
# require_options dies naming the first of its names that was not given.

read_options() {
  local arg key
  for arg in "$@"; do
    if declare -F take_option >/dev/null && take_option "$arg"; then continue; fi
    case $arg in
      --*=*)
        key=${arg%%=*}
        key=${key#--}
        printf -v "opt_${key//-/_}" '%s' "${arg#*=}"
        ;;
      *) die "unexpected argument: $arg" ;;
    esac
  done
}

require_options() {
  local key var
  for key in "$@"; do
    var=opt_$key
    [ -n "${!var:-}" ] || die "missing --${key//_/-}"
  done
}
