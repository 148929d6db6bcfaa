#!/usr/bin/env bash
# The install relay's hand-off time against a plain start, on a private Xvfb display.
#   updater/relay_bench.sh BUILD_DIR      prints "name: value unit" lines
set -euo pipefail
build_dir=$(cd "${1:?usage: relay_bench.sh BUILD_DIR}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
cmake --build "$build_dir" --target quillmoor quillmoor_next >/dev/null
export QTWEBENGINE_DISABLE_SANDBOX=${QTWEBENGINE_DISABLE_SANDBOX:-1}
source "$root/scripts/lib/xvfb.sh"
start_private_xvfb 300 399
export QM_BUILD_DIR="$build_dir"
node "$root/tests/e2e/relay/handoff-bench.mjs"
