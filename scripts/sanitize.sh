#!/usr/bin/env bash
# Builds the project with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/
# (or $BUILD_DIR) with clang, and runs the whole test suite under them: the fuzz targets'
# regression inputs and their bounded run (CTest label "fuzz") come with it. Extra
# arguments go to cmake, as with build.sh (e.g. -DZEMBRIX_FUZZ_RUNS=1000000).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-asan}

# halt_on_error: the first report ends the process, so its test fails.
# intercept_tls_get_addr=0: clang 14's leak checker otherwise crashes at exit ("Tracer
#   caught signal 11") in processes that hold the tensor library's threads.
# allocator_may_return_null, max_allocation_size_mb: no single allocation above 2 GB. A
#   plain malloc then returns null; operator new under the sanitizer cannot throw
#   std::bad_alloc and reports the allocation instead, which fails the test.
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:intercept_tls_get_addr=0:allocator_may_return_null=1:max_allocation_size_mb=2048
# The tensor library's own leaks (see the file).
export LSAN_OPTIONS=suppressions=$(pwd)/tests/fuzz/lsan.supp
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# Set before the build: it runs the sanitized archive writer, which loads the tensor library.
CC=clang CXX=clang++ BUILD_DIR="$build_dir" BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  bash scripts/build.sh -DZEMBRIX_SANITIZE=ON "$@"

# A hung test fails after 15 minutes instead of holding CI to its limit.
ctest --test-dir "$build_dir" --output-on-failure --timeout 900 -j "$(nproc)"
