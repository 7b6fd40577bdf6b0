#!/usr/bin/env bash
# Runs one end-to-end case: a copy of the case folder is made in a scratch
# folder (programs may write files there), then either the case's own run.sh
# or "<prog> control" is run in it, and standard output and the exit status
# are compared with the files "expected" and "status". A run.sh that exits
# with 77 (where "status" expects another) skips the case: this script then
# exits with 77 too.
set -u
case_dir=$1
bin_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$case_dir"/. "$work"/
cd "$work" || exit 2
if [ -f run.sh ]; then
  BIN="$bin_dir" bash run.sh >actual_stdout 2>actual_stderr
  rc=$?
else
  prog=$(tr -d ' \n' <prog)
  "$bin_dir/$prog" control >actual_stdout 2>actual_stderr
  rc=$?
fi
want_rc=$(tr -d ' \n' <status)
if [ -f run.sh ] && [ "$rc" = 77 ] && [ "$want_rc" != 77 ]; then
  cat actual_stdout
  exit 77
fi
ok=1
if [ "$rc" != "$want_rc" ]; then
  echo "exit status $rc, expected $want_rc"
  ok=0
fi
if ! cmp -s expected actual_stdout; then
  echo "standard output differs from expected:"
  diff expected actual_stdout | head -n 40
  ok=0
fi
if [ $ok = 0 ]; then
  echo "--- stderr:"; head -n 20 actual_stderr
  exit 1
fi
exit 0
