#!/usr/bin/env bash
# Calls across the test network of namespaces (see netns.mjs).
#   tests/net/run.sh BUILD_DIR [test files, default: every test file here]
# Exits 77 (skipped) with one line saying why when this machine cannot make the
# network: no root, no namespaces, no coturn or helpers not built.
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: $0 BUILD_DIR [test files]" >&2
  exit 2
fi
build_dir=$(cd "$1" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
export QM_BUILD_DIR="$build_dir"
cd "$here"

reason=$(node --input-type=module -e "
  const { networkUnsupported } = await import('./netns.mjs');
  process.stdout.write(networkUnsupported() ?? '');
")
if [[ -n "$reason" ]]; then
  echo "net tests skipped: $reason"
  exit 77
fi
# The executable's case runs under the end-to-end runner's private X display.
if [[ "${QM_NET_DISPLAY:-}" == 1 ]]; then
  exec "$here/../e2e/run.sh" "$build_dir" "${@/#/../net/}"
fi
if (($#)); then
  node --test --test-concurrency=1 "$@"
else
  node --test --test-concurrency=1 ./*.test.mjs
fi
