#!/usr/bin/env bash
# Configures and builds the project into build/ (or $BUILD_DIR).
# Parallel jobs: $CMAKE_BUILD_PARALLEL_LEVEL when set, else one per core, but no more
# than the free memory holds (a unit that includes the tensor library's headers takes
# about 1 GB to compile).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-}
if [ -z "$jobs" ]; then
  jobs=$(nproc)
  avail_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || true)
  if [ -n "$avail_kb" ]; then
    by_memory=$(( avail_kb / (1200 * 1024) ))
    [ "$by_memory" -lt 1 ] && by_memory=1
    [ "$by_memory" -lt "$jobs" ] && jobs=$by_memory
  fi
fi
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "$@"
cmake --build "$build_dir" -j "$jobs"
