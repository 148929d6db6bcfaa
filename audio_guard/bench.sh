#!/usr/bin/env bash
# Audio guard benchmark. Usage: audio_guard/bench.sh <build dir>
# Prints "name: value unit" lines: the processor time of one guard pass, the guard's
# own and the sound server's, against a private PulseAudio with three streams.
set -euo pipefail
build="${1:?build dir}"
cmake --build "$build" --target audio_guard_bench >/dev/null
"$(find "$build" -name audio_guard_bench -type f -perm -u+x | head -n 1)"
