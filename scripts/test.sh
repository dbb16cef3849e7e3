#!/usr/bin/env bash
# Sets up, builds, and runs every test through ctest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh" "$@"
cd "$root/build"
ctest --output-on-failure -j"${SIDECARS_TEST_JOBS:-2}"
