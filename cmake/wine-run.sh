#!/bin/sh
# CTest's emulator for the Windows build: runs one program under Wine and passes on
# its output and exit code. The output goes through a file, not CTest's pipe: Wine's
# console host of a console program can outlive it, and CTest would wait for it.
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
wine "$@" >"$out" 2>&1 </dev/null
status=$?
cat "$out"
exit "$status"
