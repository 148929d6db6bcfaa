#!/usr/bin/env bash
# The install relay's hand-off time against a plain start, on a private Xvfb display.
#   updater/relay_bench.sh BUILD_DIR      prints "name: value unit" lines
set -euo pipefail
build_dir=$(cd "${1:?usage: relay_bench.sh BUILD_DIR}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
cmake --build "$build_dir" --target quillmoor quillmoor_next >/dev/null
export QTWEBENGINE_DISABLE_SANDBOX=${QTWEBENGINE_DISABLE_SANDBOX:-1}
display=""
for n in $(seq 300 399); do
  if [[ ! -e /tmp/.X$n-lock && ! -e /tmp/.X11-unix/X$n ]]; then display=$n; break; fi
done
[[ -n "$display" ]] || { echo "no free X display" >&2; exit 1; }
Xvfb ":$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill $xvfb_pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do [[ -e /tmp/.X11-unix/X$display ]] && break; sleep 0.05; done
export DISPLAY=":$display" QM_BUILD_DIR="$build_dir"
node "$root/tests/e2e/relay/handoff-bench.mjs"
