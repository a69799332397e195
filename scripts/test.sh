#!/usr/bin/env bash
# Runs the whole test suite of an existing build.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
# A hung test fails after 15 minutes instead of holding CI to its limit.
ctest --test-dir "$build_dir" --output-on-failure --timeout 900 -j "$(nproc)"
