#!/usr/bin/env bash
# The package as it is published: packed with npm pack, installed into a folder of its own, and
# examples/host.js run on it against both sidecars, in stub mode and on generated models.
#   check-package.sh BIN_DIR   (the folder of the sidecars and make-test-models)
set -euo pipefail
package="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="$(cd "$1" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$package" && npm pack --silent --pack-destination "$work" >/dev/null)
tarball="$(ls "$work"/job-sidecars-client-*.tgz)"
echo "package: $(basename "$tarball"): $(tar -tzf "$tarball" | tr '\n' ' ')"
mkdir "$work/host"
cp "$package/examples/host.js" "$work/host/"
(cd "$work/host" && npm init -y >/dev/null && npm install --silent --no-audit --no-fund "$tarball")
"$bin/make-test-models" text "$work/brain.gguf" --answer '{"action": "click", "params": {"index": 1}}'
"$bin/make-test-models" vision "$work/vision" --answer '<tool_call>
{"name": "mobile_use", "arguments": {"action": "click", "coordinate": [500, 300]}}
</tool_call>'
"$bin/make-test-models" jpeg "$work/screen.jpg" 160 128
echo "== stub mode"
(cd "$work/host" && node host.js "$bin" 2>/dev/null)
echo "== models"
(cd "$work/host" && node host.js "$bin" "$work/brain.gguf" "$work/vision" "$work/screen.jpg" 2>/dev/null)
