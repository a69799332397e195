#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (packages, build) and renders the sample photograph
# with zembrix-render: the spoon in data/sample/coffee.png is painted out through
# data/sample/coffee_spoon_matte.png. The result lands in $BUILD_DIR/sample/.
# SKIP_SETUP=1 renders with an existing build only.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}

if [ "${SKIP_SETUP:-0}" != 1 ]; then
  bash scripts/install-deps.sh
  BUILD_DIR="$build_dir" bash scripts/build.sh
fi

out_dir="$build_dir/sample"
mkdir -p "$out_dir"
out="$out_dir/coffee-inpainted.png"
"$build_dir/bin/zembrix-render" \
  --img data/sample/coffee.png \
  --matte data/sample/coffee_spoon_matte.png \
  --out "$out"
echo "render-sample: wrote $(realpath "$out")"
