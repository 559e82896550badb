#!/usr/bin/env bash
# The bash completion of brivel: what each word being typed completes to.
set -euo pipefail
source "$1"
failed=0
complete_words() {  # expected, then the words of the command line (the last one being typed)
  local expected=$1
  shift
  COMP_WORDS=(brivel "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  _brivel
  local got="${COMPREPLY[*]}"
  if [ "$got" != "$expected" ]; then
    echo "brivel $*<TAB>: got \"$got\", expected \"$expected\"" >&2
    failed=1
  fi
}
complete_words "--serverinfo --status" --s
complete_words "--pretend" --pr
complete_words "/a:" /a
complete_words "/a:mail/u:" /a:mail/u
complete_words "/x:none/ /x:tls/ /x:stls/" /x:
complete_words "/a:h/x:stls/" /a:h/x:s
complete_words "/z:plain/" /z:pl
complete_words "/d:0/ /d:1/" /d:
complete_words "" /k:ca
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
touch "$dir/brivel.ini"
complete_words "$dir/brivel.ini" --ini "$dir/briv"
exit "$failed"
