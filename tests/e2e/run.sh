#!/usr/bin/env bash
# End-to-end tests of the real executable under a private Xvfb display.
#   tests/e2e/run.sh BUILD_DIR [node --test arguments, default: every test file]
# Installs nothing: needs Xvfb, xdotool, setxkbmap, node and `npm ci` done in
# tests/e2e (node_modules present).
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: $0 BUILD_DIR [node --test arguments]" >&2
  exit 2
fi
build_dir=$(cd "$1" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)

if [[ ! -x "$build_dir/quillmoor" ]]; then
  echo "no executable at $build_dir/quillmoor" >&2
  exit 2
fi
if [[ ! -d "$here/node_modules/ws" ]]; then
  echo "tests/e2e/node_modules is missing: run 'npm ci' in tests/e2e first" >&2
  exit 2
fi

# A free display number: no lock file and no socket.
display=""
for n in $(seq 90 199); do
  if [[ ! -e /tmp/.X$n-lock && ! -e /tmp/.X11-unix/X$n ]]; then
    display=$n
    break
  fi
done
if [[ -z "$display" ]]; then
  echo "no free X display number" >&2
  exit 1
fi

Xvfb ":$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
cleanup() {
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

for _ in $(seq 100); do
  [[ -e /tmp/.X11-unix/X$display ]] && break
  sleep 0.05
done
if [[ ! -e /tmp/.X11-unix/X$display ]]; then
  echo "Xvfb did not start on :$display" >&2
  exit 1
fi

export DISPLAY=":$display"
export QM_BUILD_DIR="$build_dir"
# Qt WebEngine refuses its sandbox as root; the program itself never sets this.
export QTWEBENGINE_DISABLE_SANDBOX=1
mkdir -p "$build_dir/e2e-artifacts"
cd "$here"
if (($#)); then
  node --test --test-concurrency=1 "$@"
else
  node --test --test-concurrency=1 ./*.test.mjs
fi
