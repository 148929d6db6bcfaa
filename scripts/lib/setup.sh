# Shared by scripts/run, scripts/test, scripts/bench and scripts/fuzz: installs what
# is missing, then configures and builds. Sourced, not run.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${QM_BUILD_DIR:-$ROOT/build}"

# Debian packages the build, the tests and the tools need.
QM_PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates openssl
  nlohmann-json3-dev libidn2-dev libsodium-dev libssl-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-webengine-dev qt6-webengine-dev-tools qt6-webchannel-dev libqt6webenginecore6-bin
  xvfb xauth xdotool x11-utils imagemagick librsvg2-bin
  clang libclang-rt-14-dev
  chromium nodejs npm
  libpulse-dev pulseaudio pulseaudio-utils
  dosfstools
  coturn
  libxcb-xinput-dev
  dpkg-dev lintian appstream
)

log() { printf '\n==> %s\n' "$*"; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {
  local missing=()
  for package in "${QM_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  # npm may come with node itself rather than as a Debian package.
  if command -v npm >/dev/null 2>&1; then
    local kept=()
    for package in "${missing[@]}"; do [ "$package" = npm ] || [ "$package" = nodejs ] || kept+=("$package"); done
    missing=("${kept[@]+"${kept[@]}"}")
  fi
  if [ "${#missing[@]}" -gt 0 ]; then
    log "Installing Debian packages: ${missing[*]}"
    as_root apt-get update -q
    # No package starts a system service here (coturn's TURN server is started by
    # the tests that need it, in their own network namespace).
    local policy=/usr/sbin/policy-rc.d made_policy=""
    if [ ! -e "$policy" ]; then
      as_root sh -c "printf '#!/bin/sh\nexit 101\n' > $policy && chmod 755 $policy"
      made_policy=1
    fi
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" || {
      [ -z "$made_policy" ] || as_root rm -f "$policy"
      return 1
    }
    [ -z "$made_policy" ] || as_root rm -f "$policy"
    if [ -d /run/systemd/system ] && systemctl list-unit-files coturn.service >/dev/null 2>&1; then
      as_root systemctl disable --now coturn.service >/dev/null 2>&1 || true
    fi
  fi
}

# npm ci, skipped when node_modules already matches the lock file.
npm_install() {
  local dir="$1"
  [ -f "$dir/package-lock.json" ] || return 0
  local want have=""
  want="$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)"
  [ -f "$dir/node_modules/.qm-lock" ] && have="$(cat "$dir/node_modules/.qm-lock")"
  if [ "$want" != "$have" ]; then
    log "Installing npm packages in ${dir#$ROOT/}"
    (cd "$dir" && npm ci --no-audit --no-fund)
    echo "$want" > "$dir/node_modules/.qm-lock"
  fi
}

install_node_packages() {
  local lock
  while IFS= read -r lock; do
    npm_install "$(dirname "$lock")"
  done < <(find "$ROOT" \( -name node_modules -o -name 'build*' -o -name .git \) -prune -o -name package-lock.json -print | sort)
}

configure_and_build() {
  log "Building in ${BUILD#$ROOT/}"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja "$@" >/dev/null
  cmake --build "$BUILD" --parallel "$(nproc)"
}
