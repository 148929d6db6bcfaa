#!/usr/bin/env bash
# The per-user archive: quillmoor-VERSION-linux-ARCH.tar.gz holding the executable,
# install.sh, the menu entry and the icons. The version comes from the executable.
#   packaging/linux/make-tarball.sh EXECUTABLE OUTDIR
set -euo pipefail
[[ $# -eq 2 ]] || { echo "usage: $0 EXECUTABLE OUTDIR" >&2; exit 2; }
exe=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
version=$("$exe" --version)
name="quillmoor-$version-linux-$(uname -m)"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

mkdir -p "$stage/$name/icons" "$out"
install -m 755 "$exe" "$stage/$name/quillmoor"
install -m 755 "$here/install.sh" "$stage/$name/install.sh"
install -m 644 "$root/resources/quillmoor.desktop" "$stage/$name/quillmoor.desktop"
install -m 644 "$root/resources/quillmoor.svg" "$stage/$name/icons/quillmoor.svg"
for size in 16 24 32 48 64 128 256; do
  install -m 644 "$root/resources/icons/quillmoor-$size.png" "$stage/$name/icons/quillmoor-$size.png"
done
# Same bytes for the same inputs: fixed owner, order and times.
mtime=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$mtime" -C "$stage" -cf - "$name" \
  | gzip -9n > "$out/$name.tar.gz.part"
mv -f "$out/$name.tar.gz.part" "$out/$name.tar.gz"
echo "$out/$name.tar.gz"
