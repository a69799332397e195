#!/usr/bin/env bash
# Installs the build and test dependencies from Debian 12's archive.
# A no-op when every package is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libtorch-dev            # libtorch 1.13.1, found with find_package(Torch)
  libeigen3-dev           # Eigen 3.4
  zlib1g-dev              # the check of a network archive's zip structure and checksums
  libgtest-dev libgmock-dev googletest
  libbenchmark-dev
  libopenimageio-dev
  # Debian's CMake packages for OpenImageIO and Imath import every file their
  # packages ship, so configure fails unless these are installed too (iconvert,
  # the Python binding); the tool's benchmark also runs oiiotool.
  openimageio-tools python3-imath
  clang libclang-rt-14-dev  # the sanitizer build and libFuzzer (scripts/sanitize.sh)
  # libtorch reaches BLAS through the system's BLAS alternative; the reference
  # BLAS makes convolutions and matrix products tens of times slower.
  libopenblas0-pthread
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
