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

source "$here/../../scripts/lib/xvfb.sh"
start_private_xvfb 90 199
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
