#!/usr/bin/env bash
# The Debian package: quillmoor_VERSION_ARCH.deb from a release build's executable.
#   packaging/linux/build-deb.sh EXECUTABLE OUTDIR
# Dependencies come from the executable's libraries (dpkg-shlibdeps), plus the parts
# of Qt WebEngine it loads at run time rather than links: the engine's helper process
# and the X11 platform plugin.
set -euo pipefail
[[ $# -eq 2 ]] || { echo "usage: $0 EXECUTABLE OUTDIR" >&2; exit 2; }
exe=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
version=$("$exe" --version)
arch=$(dpkg --print-architecture)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
pkg="$stage/quillmoor"
epoch=$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)
export SOURCE_DATE_EPOCH=$epoch

install -d -m 755 "$pkg/DEBIAN" "$pkg/usr/bin" "$pkg/usr/share/applications" "$pkg/usr/share/metainfo" \
  "$pkg/usr/share/doc/quillmoor" "$pkg/usr/share/quillmoor" "$pkg/usr/share/icons/hicolor/scalable/apps"
install -m 755 "$exe" "$pkg/usr/bin/quillmoor"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$pkg/usr/bin/quillmoor"
install -m 644 "$root/resources/quillmoor.desktop" "$pkg/usr/share/applications/quillmoor.desktop"
install -m 644 "$root/resources/quillmoor.svg" "$pkg/usr/share/icons/hicolor/scalable/apps/quillmoor.svg"
for size in 16 24 32 48 64 128 256; do
  install -d -m 755 "$pkg/usr/share/icons/hicolor/${size}x${size}/apps"
  install -m 644 "$root/resources/icons/quillmoor-$size.png" "$pkg/usr/share/icons/hicolor/${size}x${size}/apps/quillmoor.png"
done
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$(date -u -d "@$epoch" +%F)/" \
  "$here/lan.quillmoor.Quillmoor.metainfo.xml.in" > "$pkg/usr/share/metainfo/lan.quillmoor.Quillmoor.metainfo.xml"
chmod 644 "$pkg/usr/share/metainfo/lan.quillmoor.Quillmoor.metainfo.xml"
# The self-updater stands aside for a copy with this marker (updater/package_managed.hpp).
install -m 644 "$here/package-managed" "$pkg/usr/share/quillmoor/package-managed"
install -m 644 "$here/copyright" "$pkg/usr/share/doc/quillmoor/copyright"
install -d -m 755 "$pkg/usr/share/man/man1"
gzip -9n < "$here/quillmoor.1" > "$pkg/usr/share/man/man1/quillmoor.1.gz"
chmod 644 "$pkg/usr/share/man/man1/quillmoor.1.gz"
sed -e "s/@VERSION@/$version/g" -e "s/@RFC2822_DATE@/$(date -u -R -d "@$epoch")/" "$here/changelog.in" \
  | gzip -9n > "$pkg/usr/share/doc/quillmoor/changelog.gz"
chmod 644 "$pkg/usr/share/doc/quillmoor/changelog.gz"

# dpkg-shlibdeps reads debian/control of the folder it runs in.
mkdir -p "$stage/src/debian"
printf 'Source: quillmoor\n\nPackage: quillmoor\nArchitecture: any\n' > "$stage/src/debian/control"
shlibs=$(cd "$stage/src" && dpkg-shlibdeps -O -e"$pkg/usr/bin/quillmoor" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[[ -n $shlibs ]] || { echo "dpkg-shlibdeps found no dependencies" >&2; exit 1; }
depends=$shlibs
for extra in libqt6webenginecore6-bin qt6-qpa-plugins; do
  [[ ", $depends," == *", $extra "* || ", $depends," == *", $extra,"* ]] || depends="$depends, $extra"
done

size=$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$size/" -e "s/@DEPENDS@/$depends/" \
  "$here/control.in" > "$pkg/DEBIAN/control"
(cd "$pkg" && find usr -type f -print0 | sort -z | xargs -0 md5sum > DEBIAN/md5sums)
chmod 644 "$pkg/DEBIAN/control" "$pkg/DEBIAN/md5sums"
find "$pkg" -exec touch --no-dereference -d "@$epoch" {} +

mkdir -p "$out"
deb="$out/quillmoor_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb.part" >/dev/null
mv -f "$deb.part" "$deb"
echo "$deb"
