#!/usr/bin/env bash
# Installs the Debian packages kelbracLib needs (build, tests, demo, benchmarks)
# and builds the Release tree in build/release
# (with --asan: the ASan+UBSan tree in build/asan instead;
#  with --packages-only: only the packages the product needs and no build, for the demo,
#  whose pip install builds the module without the tests).
# Safe to run repeatedly; prints nothing when nothing had to change.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

case "${1:-}" in
  ""|--asan|--packages-only) ;;
  *) echo "usage: $0 [--asan | --packages-only]" >&2; exit 2 ;;
esac

# What the product needs: the native build and the Python package with its commands (search
# service and sharded databases included) and the demo's molecules. The demo installs these only.
PRODUCT_PACKAGES=(
  g++ cmake make
  libhdf5-dev hdf5-helpers zlib1g-dev
  pybind11-dev python3-dev
  python3-h5py python3-numpy python3-scipy
  python3-rdkit rdkit-data
  python3-tqdm
  python3-venv python3-setuptools python3-wheel python3-pip
  python3-dask python3-distributed
  python3-fastapi python3-uvicorn
)
# What the tests and the benchmarks need besides, so that the test command works on a fresh
# Debian 12 (scripts/check_fresh_root.sh checks that).
TEST_PACKAGES=(
  # C++ tests
  libgtest-dev
  # Python tests and benchmarks
  python3-pytest python3-psutil python3-matplotlib
  # DataFrame input and output (pandas is optional for the product: imported only when used)
  python3-pandas
  # the HTTP service's tests and its browser tests
  python3-httpx chromium chromium-driver python3-selenium
  # libFuzzer targets: clang, its fuzzer runtime and OpenMP header (omp.h)
  clang libclang-rt-14-dev libomp-14-dev
)
PACKAGES=("${PRODUCT_PACKAGES[@]}")
if [[ "${1:-}" != --packages-only ]]; then
  PACKAGES+=("${TEST_PACKAGES[@]}")
fi

missing=()
for pkg in "${PACKAGES[@]}"; do
  status="$(dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null || true)"
  if [[ "$status" != ii* ]]; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  if [[ $(id -u) -eq 0 ]]; then
    SUDO=()
  elif command -v sudo >/dev/null 2>&1; then
    SUDO=(sudo)
  else
    echo "setup: need root (or sudo) to install: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" apt-get update -qq
  "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Configure (once) and build. Output is kept in a log and shown only when
# something was (re)built, when there are warnings, or on failure.
build_tree() {
  local dir="$1"
  shift
  local log="$dir/kelbrac-build.log"
  mkdir -p "$dir"
  if [[ ! -f "$dir/CMakeCache.txt" || ! -f "$dir/Makefile" ]]; then
    if ! cmake -S "$ROOT" -B "$dir" "$@" >"$log" 2>&1; then
      cat "$log" >&2
      echo "setup: cmake configure of $dir failed" >&2
      return 1
    fi
  fi
  if ! cmake --build "$dir" -j2 >"$log" 2>&1; then
    cat "$log" >&2
    echo "setup: build of $dir failed" >&2
    return 1
  fi
  if grep -qE 'Building|Linking|warning:|Re-running CMake' "$log"; then
    grep -vE '^\[ *[0-9]+%\] Built target|^-- |^$' "$log" || true
  fi
}

case "${1:-}" in
  "") build_tree "$ROOT/build/release" ;;
  --asan) build_tree "$ROOT/build/asan" -DKELBRAC_SANITIZE=ON ;;
esac
