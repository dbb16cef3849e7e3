#!/usr/bin/env bash
# Sets up the dependencies and builds everything into build/ (binaries in build/bin/).
# Extra arguments go to CMake's configure step, e.g. -DGGML_CUDA=ON or -DGGML_VULKAN=ON.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
jobs="${SIDECARS_JOBS:-$(nproc)}"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$root/build" -j"$jobs"
