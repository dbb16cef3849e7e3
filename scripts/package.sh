#!/usr/bin/env bash
# Builds the release configuration (-DSIDECARS_PORTABLE=ON: runs on any CPU of this machine's
# architecture) into build-release/, and writes dist/job-sidecars-<target triple>.tar.gz for
# this machine's target. The archive holds one flat folder, as a desktop bundler takes its
# external binaries: brain-sidecar-<triple> and vision-sidecar-<triple>, the libraries and
# CPU back-end modules they load (keep them beside the binaries), and licenses/ with the
# license texts of everything linked in.
# Extra arguments go to CMake's configure step. With -DSIDECARS_GPU=vulkan it builds the Vulkan
# variant into build-release-vulkan/ and writes dist/job-sidecars-vulkan-<target triple>.tar.gz:
# the same folder with ggml's Vulkan module beside the CPU ones, for a Linux desktop with a GPU.
# The module needs the system's Vulkan loader (libvulkan.so.1, installed with any GPU driver);
# where it is missing or no Vulkan GPU is present, ggml skips the module and the sidecars run on
# the CPU modules, as in the CPU archive.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
variant=""
case "$*" in *-DSIDECARS_GPU=vulkan*) variant="vulkan" ;; esac
if [ -n "$variant" ]; then
  bash "$root/scripts/setup.sh" --vulkan
else
  bash "$root/scripts/setup.sh"
fi

# The target triple under which desktop bundlers look for an external binary.
target_triple() {
  local machine os
  machine="$(uname -m)"
  os="$(uname -s)"
  case "$machine" in
    arm64) machine=aarch64 ;;
    amd64) machine=x86_64 ;;
  esac
  case "$os" in
    Linux) echo "$machine-unknown-linux-gnu" ;;
    Darwin) echo "$machine-apple-darwin" ;;
    *) echo "$machine-unknown-$(echo "$os" | tr '[:upper:]' '[:lower:]')" ;;
  esac
}
triple="$(target_triple)"
build="$root/build-release${variant:+-$variant}"
jobs="${SIDECARS_JOBS:-$(nproc 2>/dev/null || sysctl -n hw.ncpu)}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSIDECARS_PORTABLE=ON \
  -DSIDECARS_BUILD_TESTS=OFF -DSIDECARS_BUILD_BENCH=OFF "$@" >/dev/null
cmake --build "$build" -j"$jobs"

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/install" >/dev/null
name="job-sidecars-${variant:+$variant-}$triple"
out="$stage/$name"
mkdir -p "$out/licenses"
for sidecar in brain-sidecar vision-sidecar; do
  cp "$stage/install/bin/$sidecar" "$out/$sidecar-$triple"
done
# Shared libraries (with their version links) and back-end modules, where the build has them.
find "$stage/install" \( -name '*.so' -o -name '*.so.*' -o -name '*.dylib' \) -exec cp -P {} "$out/" \;

# License texts: ours, llama.cpp with ggml and mtmd, the libraries vendored into mtmd, RE2 and libjpeg.
llama="$root/third_party/llama.cpp"
cp "$root/LICENSE" "$out/licenses/LICENSE-job-sidecars"
cp "$llama/LICENSE" "$out/licenses/LICENSE-llama.cpp"
# stb_image and miniaudio keep their license at the end of the header.
sed -n '/^This software is available under 2 licenses/,$p' "$llama/vendor/stb/stb_image.h" > "$out/licenses/LICENSE-stb"
sed -n '/^This software is available as a choice of the following licenses/,$p' "$llama/vendor/miniaudio/miniaudio.h" \
  > "$out/licenses/LICENSE-miniaudio"
sed -n '/This is free and unencumbered software/,/\*\//p' "$llama/vendor/sheredom/subprocess.h" \
  > "$out/licenses/LICENSE-subprocess.h"
cp "$llama/vendor/hash/rotate-bits/LICENSE.md" "$out/licenses/LICENSE-rotate-bits"
cp "$llama/vendor/hash/sha256/LICENSE" "$out/licenses/LICENSE-sha256"
cp "$llama/vendor/hash/xxhash/LICENSE" "$out/licenses/LICENSE-xxhash"
# RE2's license as its package installs it (Debian's copyright file; elsewhere give RE2_LICENSE).
re2_license="${RE2_LICENSE:-/usr/share/doc/libre2-dev/copyright}"
if [ ! -f "$re2_license" ]; then
  echo "package: RE2's license text not found at $re2_license (set RE2_LICENSE)" >&2
  exit 1
fi
cp "$re2_license" "$out/licenses/LICENSE-re2"
# libjpeg's (libjpeg-turbo's) license, likewise (elsewhere give JPEG_LICENSE).
jpeg_license="${JPEG_LICENSE:-/usr/share/doc/libjpeg62-turbo-dev/copyright}"
if [ ! -f "$jpeg_license" ]; then
  echo "package: libjpeg's license text not found at $jpeg_license (set JPEG_LICENSE)" >&2
  exit 1
fi
cp "$jpeg_license" "$out/licenses/LICENSE-libjpeg"
# The Vulkan module carries code of the Vulkan and SPIR-V headers it is compiled with.
if [ -n "$variant" ]; then
  for package in libvulkan-dev spirv-headers; do
    license="/usr/share/doc/$package/copyright"
    if [ ! -f "$license" ]; then
      echo "package: the license text of $package not found at $license" >&2
      exit 1
    fi
    cp "$license" "$out/licenses/LICENSE-$package"
  done
fi
for f in "$out"/licenses/*; do
  [ -s "$f" ] || { echo "package: empty license text $f" >&2; exit 1; }
done

mkdir -p "$root/dist"
tar -C "$stage" -czf "$root/dist/$name.tar.gz" "$name"
echo "package: wrote dist/$name.tar.gz" >&2
