#!/bin/sh
# The LGPL relinking kit works: quillmoor.exe linked again from build-windows/relink/
# runs and is the same version.
set -eu
relink="$1/relink"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
cp "$relink"/* "$out/"
sh "$out/relink.sh"
version="$(WINEPREFIX="$2" WINEDEBUG=-all DISPLAY= wine "$out/quillmoor.exe" --version)"
[ "$version" = "$(WINEPREFIX="$2" WINEDEBUG=-all DISPLAY= wine "$1/quillmoor.exe" --version)" ] || {
  echo "relinked program says '$version'" >&2
  exit 1
}
