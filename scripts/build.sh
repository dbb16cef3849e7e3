#!/usr/bin/env bash
# Sets up the dependencies and builds everything into build/ (binaries in build/bin/).
# Extra arguments go to CMake's configure step, e.g. -DGGML_CUDA=ON or -DGGML_VULKAN=ON.
# SIDECARS_BUILD_DIR names another build folder (a second configuration beside the first).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${SIDECARS_BUILD_DIR:-$root/build}"
case "$*" in
  *-DSIDECARS_LIBCXX=ON*) bash "$root/scripts/setup.sh" --libcxx ;;
  *) bash "$root/scripts/setup.sh" ;;
esac
jobs="${SIDECARS_JOBS:-$(nproc)}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$build" -j"$jobs"
