#!/usr/bin/env bash
# The Windows part of scripts/test, also runnable alone: installs the cross compiler
# and Wine, cross-builds the third-party code once, builds the program for Windows in
# build-windows/ and runs its tests (CTest label "windows") under Wine.
source "$(dirname "$0")/setup.sh"

WIN_BUILD="${QM_WINDOWS_BUILD_DIR:-$ROOT/build-windows}"
JOBS="${QM_JOBS:-$(nproc)}"
source "$ROOT/scripts/lib/windows-deps.sh"
source "$ROOT/scripts/lib/webview2-sdk.sh"

# Debian packages of the Windows build only (install_packages installs what is missing).
QM_PACKAGES=(g++-mingw-w64-x86-64-posix wine64 wine xvfb autoconf automake libtool dpkg-dev cmake ninja-build pkg-config nsis
  nodejs npm)
install_packages

build_windows_dependencies
restore_webview2_sdk

# The web client: the Linux build's output when scripts/test made it, else built here.
web=(-DQM_BUILD_WEB=OFF -DQM_WEB_DIST="$ROOT/build/web-dist")
if [ ! -f "$ROOT/build/web-dist/index.html" ]; then
  npm_install "$ROOT/web"
  web=(-DQM_BUILD_WEB=ON -DQM_WEB_DIST="$WIN_BUILD/web-dist")
fi

log "Building for Windows in ${WIN_BUILD#$ROOT/}"
# Optimised like a release, without debug information (nothing reads it under Wine).
cmake -S "$ROOT" -B "$WIN_BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DQM_BUILD_TESTS=ON -DQM_TEST_BUILD=ON -DQM_BUILD_SHELL=OFF -DQM_WEBVIEW2_SDK="$WEBVIEW2_SDK" "${web[@]}" >/dev/null
cmake --build "$WIN_BUILD" --parallel "$JOBS"

# The tests' releases are signed by the publisher's tool, which runs where releases
# are published: the Linux build's, else one built here for this machine.
export QM_RELEASE_TOOL="$ROOT/build/quillmoor-release"
if [ ! -x "$QM_RELEASE_TOOL" ]; then
  log "Building the publisher's tool for this machine"
  dist=$(sed -n 's/^QM_WEB_DIST:[A-Z]*=//p' "$WIN_BUILD/CMakeCache.txt")
  cmake -S "$ROOT" -B "$WIN_BUILD/host-tools" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_SHELL=OFF \
    -DQM_BUILD_TESTS=OFF -DQM_BUILD_WEB=OFF -DQM_WEB_DIST="$dist" >/dev/null
  cmake --build "$WIN_BUILD/host-tools" --target quillmoor-release --parallel "$JOBS"
  QM_RELEASE_TOOL="$WIN_BUILD/host-tools/quillmoor-release"
fi

log "Running the Windows tests under Wine"
export WINEPREFIX="$WIN_BUILD/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
# A fresh prefix is made once (about 10 s; no Mono or Gecko, no window), and its
# set-up is waited out, so that none of its processes outlives into the tests.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w || true
fi
# One Wine server for the whole run, ended with everything of this prefix when the
# tests are done (what an interrupted run left is ended first). Wine's own background
# programs start with the first program: that is one that does nothing, before CTest.
wineserver -k 2>/dev/null || true
wineserver -p
wine cmd /c ver </dev/null >/dev/null 2>&1 || true
cd "$WIN_BUILD"
status=0
ctest --output-on-failure --timeout 600 -L windows -j "$JOBS" || status=$?
wineserver -k 2>/dev/null || true
# The setup file's tests use a prefix of their own; an interrupted run may leave its server.
WINEPREFIX="$WIN_BUILD/installer-prefix" wineserver -k 2>/dev/null || true
exit "$status"
