#!/bin/sh
# Every command and option that a program's help lists is a term of the
# program's manual page. The lists come from the help itself: the
# program's --help, then each command's --help in turn (so "credentials"
# leads to "credentials generate"); a command or option added to a program
# without a word in its page fails here.
#
# A term is what the page sets in bold, as it introduces its commands and
# options: "\fBconnect\fR", "\fBcredentials generate\fR", "\fB--wait\fR" in
# the roff that scdoc writes. A word in running text does not count: "init"
# or "delete" could stand in any sentence.
#
#   man_pages_test.sh PROGRAM PAGE [PROGRAM PAGE ...]
set -eu

failures=0

# help_items PROGRAM [COMMAND...]: the help of PROGRAM COMMAND... as
# "command NAME" and "option NAME" lines. CLI11 lists commands under
# "Subcommands:" and options under "Options:", each item two blanks in;
# wrapped descriptions are indented further, and any line at the margin
# ends the list.
help_items() {
  "$@" --help | awk '
    /^[^ ]/ { section = $0; next }
    section == "Subcommands:" && /^  [^ -]/ { print "command " $1 }
    section == "Options:" && /^  -/ {
      n = split($1, names, ",")
      for (i = 1; i <= n; i++) print "option " names[i]
    }'
}

# is_term PAGE TEXT: TEXT opens a bold run in PAGE ("\fBTEXT\fR", or
# "\fBTEXT more words\fR" for a command named with its arguments).
is_term() {
  grep -qF -e "\\fB$2\\fR" -e "\\fB$2 " "$1"
}

# check PROGRAM PAGE [COMMAND...]: the items of that help, and of each
# command's help below it.
check() {
  program=$1 page=$2
  shift 2
  items=$(help_items "$program" "$@") || {
    echo "FAILED: $(basename "$program") $* --help" >&2
    failures=$((failures + 1))
    return
  }
  while read -r kind name; do
    [ -n "$kind" ] || continue
    if [ "$kind" = command ]; then term="$*${*:+ }$name"; else term=$name; fi
    if is_term "$page" "$term"; then
      echo "ok: $(basename "$page") has $kind \"$term\"${*:+ (of $*)}"
    else
      echo "FAILED: $(basename "$page") lacks $kind \"$term\" (listed by $(basename "$program")${*:+ }$* --help)" >&2
      failures=$((failures + 1))
    fi
  done <<ITEMS
$items
ITEMS
  for name in $(echo "$items" | sed -n 's/^command //p'); do
    check "$program" "$page" "$@" "$name"
  done
}

if [ $# -lt 2 ] || [ $(($# % 2)) -ne 0 ]; then
  echo "usage: man_pages_test.sh PROGRAM PAGE [PROGRAM PAGE ...]" >&2
  exit 2
fi
while [ $# -ge 2 ]; do
  # The parse itself is checked: a help whose layout it no longer reads
  # would list nothing, and nothing would fail.
  if ! help_items "$1" | grep -q '^command '; then
    echo "FAILED: no command read from $(basename "$1") --help" >&2
    failures=$((failures + 1))
  fi
  check "$1" "$2"
  shift 2
done
if [ "$failures" -ne 0 ]; then
  echo "man_pages_test: $failures item(s) missing from the manual pages" >&2
  exit 1
fi
