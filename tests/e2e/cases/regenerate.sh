#!/bin/sh
# Regenerates expected/ of every case (or of the cases named) from the current executable.
# Review every difference before keeping it: these files are the reference of the e2e tests.
#   tests/e2e/cases/regenerate.sh build/keldron [case ...]
set -eu
exe=$(realpath "$1"); shift
here=$(dirname "$(realpath "$0")")
cd "$here"
cases=${*:-$(ls -d */ | tr -d /)}
for c in $cases; do
  work=$(mktemp -d)
  cp "$c"/input/* "$work"/
  (cd "$work" && printf 'case.dat\ncase.prn\n' | "$exe" >console.txt 2>stderr.txt; echo $? >exit-status.txt) || true
  rm -rf "$c/expected"
  mkdir -p "$c/expected"
  for f in console.txt stderr.txt exit-status.txt case.prn POSTOUT.TXT RESULT.BIN fort.55 fort.56; do
    # An empty steps list is never made by a run that writes no result.
    if [ -f "$work/$f" ] && { [ "$f" != fort.56 ] || [ -s "$work/$f" ]; }; then cp "$work/$f" "$c/expected/"; fi
  done
  rm -rf "$work"
  echo "$c: $(cat "$c/expected/exit-status.txt")"
done
