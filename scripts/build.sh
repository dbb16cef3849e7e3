#!/usr/bin/env bash
# Sets up the dependencies and builds everything into build/ (binaries in build/bin/).
# Extra arguments go to CMake's configure step, e.g. -DGGML_CUDA=ON or -DGGML_VULKAN=ON.
# SIDECARS_BUILD_DIR names another build folder (a second configuration beside the first);
# SIDECARS_TARGETS names the targets to build (all when unset).
# -DSIDECARS_GPU=vulkan is the Vulkan build (setup installs what it needs).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${SIDECARS_BUILD_DIR:-$root/build}"
setup_options=()
case "$*" in *-DSIDECARS_LIBCXX=ON*) setup_options+=(--libcxx) ;; esac
case "$*" in *-DSIDECARS_GPU=vulkan* | *-DGGML_VULKAN=ON*) setup_options+=(--vulkan) ;; esac
bash "$root/scripts/setup.sh" "${setup_options[@]}"
jobs="${SIDECARS_JOBS:-$(nproc)}"
targets=()
for target in ${SIDECARS_TARGETS:-}; do targets+=(--target "$target"); done
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$build" -j"$jobs" "${targets[@]}"
