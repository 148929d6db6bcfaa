#!/bin/sh
# The LGPL relinking kit works: quillmoor.exe linked again from build-windows/relink/
# runs and is the same version.
set -eu
relink="$1/relink"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
cp "$relink"/* "$out/"
sh "$out/relink.sh"
# Wine's error output goes nowhere: a desktop process Wine starts for a windowed
# program would keep it, and with it the test's output, open after the test ends.
version="$(WINEPREFIX="$2" WINEDEBUG=-all DISPLAY= wine "$out/quillmoor.exe" --version 2>/dev/null)"
[ "$version" = "$(WINEPREFIX="$2" WINEDEBUG=-all DISPLAY= wine "$1/quillmoor.exe" --version 2>/dev/null)" ] || {
  echo "relinked program says '$version'" >&2
  exit 1
}
