#!/usr/bin/env bash
# Updater benchmarks. Usage: updater/bench.sh <build dir>
# Prints "name: value unit" lines.
set -euo pipefail
build="${1:?build dir}"
cmake --build "$build" --target updater_bench >/dev/null
bench="$(find "$build" -name updater_bench -type f -perm -u+x | head -n 1)"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/quillmoor-updater-bench-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

out="$("$bench" "$scratch")"
echo "$out"

# OpenSSL's own SHA-256 speed on 64 KiB blocks, in the same run, for comparison.
openssl_line="$(openssl speed -bytes 65536 -seconds 3 sha256 2>/dev/null | grep -E '^sha256 ' | tail -n 1)"
openssl_kbs="$(echo "$openssl_line" | awk '{print $NF}' | tr -d 'k')"
openssl_mbs="$(awk -v k="$openssl_kbs" 'BEGIN { printf "%.1f", k * 1000 / 1e6 }')"
echo "openssl_speed_sha256_64KiB: ${openssl_mbs} MB/s"
ours="$(echo "$out" | awk -F': ' '/^sha256_file_256MiB:/ { split($2, v, " "); print v[1] }')"
awk -v a="$ours" -v b="$openssl_mbs" 'BEGIN { printf "sha256_file_vs_openssl_ratio: %.3f ratio\n", a / b }'
