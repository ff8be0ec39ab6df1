#!/bin/sh
# Renders every man page in a folder as man(1) does, with all of groff's
# warnings on; any warning, or a page that does not render, fails.
# Usage: check-man.sh FOLDER
set -eu
status=0
for page in "$1"/*.[1-9]; do
  warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) || {
    echo "check-man: $page does not render: $warnings" >&2
    status=1
    continue
  }
  if [ -n "$warnings" ]; then
    echo "check-man: $page:" >&2
    echo "$warnings" >&2
    status=1
  fi
done
exit $status
