#!/usr/bin/env bash
# A plain configure makes a release build: no test key, no test origin or CA
# variables honoured. Configures a throw-away tree (without the slow parts, which do
# not touch the updater's settings) and reads what the build would carry.
#   tests/plain_configure.sh SOURCE_DIR SCRATCH_DIR
set -euo pipefail
source_dir=$1
scratch=$2
rm -rf "$scratch"
trap 'rm -rf "$scratch"' EXIT
cmake -S "$source_dir" -B "$scratch" -G Ninja -DQM_BUILD_SHELL=OFF -DQM_BUILD_WEB=OFF -DQM_BUILD_TESTS=OFF \
  -DQM_WEB_DIST="$scratch/no-web" >/dev/null

status=0
grep -qx 'QM_TEST_BUILD:BOOL=OFF' "$scratch/CMakeCache.txt" || { echo "QM_TEST_BUILD is not OFF by default"; status=1; }
config="$scratch/generated/updater/update_build_config.hpp"
grep -q 'kTestBuild = false;' "$config" || { echo "the updater is configured as a test build"; status=1; }
test_key=$(sed -n 's/^QM_TEST_UPDATE_PUBLIC_KEY:STRING=//p' "$scratch/CMakeCache.txt")
release_key=$(sed -n 's/^QM_UPDATE_PUBLIC_KEY:STRING=//p' "$scratch/CMakeCache.txt")
if [[ -z "$test_key" || -z "$release_key" ]]; then echo "key settings missing from the cache"; status=1; fi
if grep -qF "$test_key" "$config"; then echo "the build trusts the test-only key"; status=1; fi
grep -qF "\"$release_key\\n\"" "$config" || { echo "the build does not carry the release key"; status=1; }
grep -q 'kExtraCaFile = "";' "$config" || { echo "the build honours an extra CA file"; status=1; }
[[ $status -eq 0 ]] && echo "plain configure: release build"
exit $status
