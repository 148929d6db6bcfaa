#!/usr/bin/env bash
# The Debian package end to end: built by scripts/package from a release build,
# inspected (contents, dependencies, lintian, AppStream), installed on this machine,
# run from /usr/bin, and removed again. The machine is left as it was: the package is
# purged on every way out of this script. The install needs root; without it the
# package is still built and inspected, and the test reports itself skipped (77).
#   tests/package/deb.test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
step() { printf '\n== %s\n' "$*"; }
die() { echo "FAILED: $*" >&2; exit 1; }

step "Building the package"
deb=$(QM_BUILD_DIR="$build" "$root/scripts/package" deb | tail -n 1)
[[ -f $deb ]] || die "no package at '$deb'"
version=$(dpkg-deb -f "$deb" Version)
[[ $(basename "$deb") == "quillmoor_${version}_$(dpkg --print-architecture).deb" ]] || die "unexpected name $deb"
echo "$deb"

step "Contents"
contents=$(dpkg-deb --contents "$deb")
echo "$contents"
expect() { grep -qE "$1" <<<"$contents" || die "the package lacks $2"; }
expect '^-rwxr-xr-x root/root .* \./usr/bin/quillmoor$' "an executable /usr/bin/quillmoor owned by root"
expect ' \./usr/share/applications/quillmoor\.desktop$' "the desktop entry"
expect ' \./usr/share/metainfo/lan\.quillmoor\.Quillmoor\.metainfo\.xml$' "the AppStream metainfo"
expect ' \./usr/share/icons/hicolor/scalable/apps/quillmoor\.svg$' "the scalable icon"
for size in 16 24 32 48 64 128 256; do
  expect " \./usr/share/icons/hicolor/${size}x${size}/apps/quillmoor\.png$" "the ${size}px icon"
done
expect ' \./usr/share/quillmoor/package-managed$' "the package-managed marker"
expect ' \./usr/share/doc/quillmoor/copyright$' "the copyright file"
if grep -vE '^(d|-)[rwx-]{9} root/root ' <<<"$contents" | grep -q .; then die "an entry is not a plain root-owned file or folder"; fi

step "Dependencies"
depends=$(dpkg-deb -f "$deb" Depends)
echo "$depends"
for needed in libc6 libstdc++6 libsodium23 libcurl4 libidn2-0 libqt6webenginecore6 libqt6webenginewidgets6 \
  libqt6widgets6 libqt6webenginecore6-bin qt6-qpa-plugins; do
  [[ ", $depends," == *", $needed "* || ", $depends," == *", $needed,"* ]] || die "Depends lacks $needed"
done

[[ $(grep -o ', ' <<<", $depends" | wc -l) -eq $(tr ',' '\n' <<<"$depends" | sed 's/ *(.*//; s/^ *//' | sort -u | wc -l) ]] \
  || die "Depends names a package twice"

step "lintian"
lintian --fail-on error --tag-display-limit 0 "$deb" || die "lintian reports errors"

step "AppStream"
scratch=$(mktemp -d)
cleanup_scratch() { rm -rf "$scratch"; }
trap cleanup_scratch EXIT
dpkg-deb -x "$deb" "$scratch/root"
appstreamcli validate --no-net "$scratch/root/usr/share/metainfo/lan.quillmoor.Quillmoor.metainfo.xml" \
  || die "appstreamcli refuses the metainfo"
grep -qx 'Exec=quillmoor' "$scratch/root/usr/share/applications/quillmoor.desktop" || die "the desktop entry does not start quillmoor"

if [[ $(id -u) -ne 0 ]]; then
  echo "SKIPPED: installing the package needs root; it was built and inspected only"
  exit 77
fi
if dpkg-query -W -f='${Status}' quillmoor 2>/dev/null | grep -q 'installed'; then
  echo "SKIPPED: a quillmoor package is already installed here; it is left alone"
  exit 77
fi
for path in /usr/bin/quillmoor /usr/share/quillmoor /usr/share/applications/quillmoor.desktop; do
  [[ ! -e $path ]] || { echo "SKIPPED: $path exists without the package; it is left alone"; exit 77; }
done

# From here on the package may be on the machine: it goes on every way out.
installed=""
cleanup() {
  if [[ -n $installed ]] || dpkg-query -W -f='${Status}' quillmoor 2>/dev/null | grep -q 'install'; then
    dpkg --purge quillmoor >/dev/null 2>&1 || echo "could not purge quillmoor" >&2
  fi
  cleanup_scratch
}
trap cleanup EXIT

step "Installing"
installed=1
dpkg -i "$deb" || die "dpkg could not install the package (missing dependencies?)"
[[ $(readlink -f "$(command -v quillmoor)") == /usr/bin/quillmoor ]] || die "quillmoor is not found on PATH at /usr/bin"
[[ $(/usr/bin/quillmoor --version) == "$version" ]] || die "/usr/bin/quillmoor --version is not $version"

step "Update check of the installed copy"
home=$scratch/home
mkdir -p "$home"
# The release build's update server does not exist here: a copy that asked it would fail.
check=$(env -i PATH=/usr/bin:/bin HOME="$home" /usr/bin/quillmoor --check-updates) || die "--check-updates failed"
echo "$check"
[[ $check == '{"available":null,"managed":"Quillmoor установлен из пакета системы: обновления приходят через менеджер пакетов, здесь ничего не скачивается.","version":"'"$version"'"}' ]] \
  || die "the update check does not say that the package manager brings the updates"
[[ ! -e $home/.local/share/Quillmoor/updates ]] || die "the check made an updates folder"

step "Removing"
dpkg --purge quillmoor
installed=""
dpkg-query -W -f='${Status}' quillmoor 2>/dev/null | grep -q 'installed' && die "quillmoor is still installed"
for path in /usr/bin/quillmoor /usr/share/quillmoor /usr/share/applications/quillmoor.desktop \
  /usr/share/metainfo/lan.quillmoor.Quillmoor.metainfo.xml /usr/share/icons/hicolor/256x256/apps/quillmoor.png; do
  [[ ! -e $path ]] || die "$path is left after the purge"
done
echo "package built, inspected, installed, run and removed"
