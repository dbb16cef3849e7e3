#!/usr/bin/env bash
# The release build as a user gets it: `cmake --install` into a fresh prefix, and the archive
# that scripts/package.sh wrote, unpacked. Each runs from another working directory with a
# bare environment (no library path) on quantized (Q4_K_M) generated models: a brain request
# and a vision request with a JPEG screenshot, answered exactly. Also checks that the shipped
# files load nothing from outside themselves but the system's own libraries, and that no
# shipped CPU back end holds AMX code.
# Given the Vulkan archive (job-sidecars-vulkan-*), also checks where it runs: on the CPU with no
# Vulkan GPU (a software device is skipped unless named), with no Vulkan driver and with no
# Vulkan loader at all; and on the Vulkan device when one is named.
#   tests/package/installed_test.sh RELEASE_BUILD_DIR ARCHIVE NATIVE_BIN_DIR
set -uo pipefail
release="$1" archive="$2" native_bin="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
check() {  # check NAME COMMAND...: runs the command, counts and reports the outcome
  local name="$1"
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok: $name"
  else
    failed=$((failed + 1))
    echo "FAILED: $name"
  fi
}

# Models and a screenshot, from the native build's generator.
models="$work/models"
mkdir -p "$models"
brain_answer='{"action": "click", "params": {"index": 1}, "reason": "Submit the form."}'
vision_answer='<tool_call>
{"name": "mobile_use", "arguments": {"action": "click", "coordinate": [500, 300]}}
</tool_call>'
"$native_bin/make-test-models" text "$models/brain.gguf" --answer "$brain_answer" --type q4_k_m || exit 1
"$native_bin/make-test-models" vision "$models" --answer "$vision_answer" --type q4_k_m || exit 1
"$native_bin/make-test-models" jpeg "$models/screen.jpg" 160 128 || exit 1
screenshot="$(base64 -w0 "$models/screen.jpg")"

brain_request='{"jsonrpc": "2.0", "id": 1, "method": "decide_action", "params": {"task": "Apply", "page_elements": "[1] button \"Submit\"", "system_prompt": "Pick an action."}}'
brain_expected='{"jsonrpc": "2.0", "id": 1, "result": {"action": "click", "params": {"index": 1}, "reason": "Submit the form.", "stub": false}}'
vision_request='{"jsonrpc": "2.0", "id": 2, "method": "predict_action_stateless", "params": {"instruction": "Apply", "screenshot_base64": "'"$screenshot"'", "system_prompt": "You are a GUI agent."}}'
vision_expected='"action_type": "click", "coordinates": [0.5005005005005005, 0.3003003003003003], "action_params": {}'

# run_brain BINARY [VARIABLE=VALUE...]: the exact decide_action answer, from another folder, bare
# environment but for the variables given; its log in $work/brain.log.
run_brain() {
  local out binary="$1"
  shift
  out="$(cd "$work/elsewhere" && env -i PATH=/usr/bin:/bin "$@" "$binary" --model-path "$models" \
    --model-file brain.gguf <<<"$brain_request" 2>"$work/brain.log")" || { cat "$work/brain.log"; return 1; }
  [ "$out" = "$brain_expected" ] || { echo "got: $out"; cat "$work/brain.log"; return 1; }
}
run_vision() {
  local out binary="$1"
  shift
  out="$(cd "$work/elsewhere" && env -i PATH=/usr/bin:/bin "$@" "$binary" --model-path "$models" \
    --model-file qwen3vl-test.gguf --mmproj-file mmproj-qwen3vl-test.gguf <<<"$vision_request" 2>"$work/vision.log")" ||
    { cat "$work/vision.log"; return 1; }
  case "$out" in
    '{"jsonrpc": "2.0", "id": 2, "result": {'*"$vision_expected"*'"stub": false}}') ;;
    *) echo "got: $out"; cat "$work/vision.log"; return 1 ;;
  esac
}
# resolved ROOT FILE...: every library the files load is found, and llama.cpp's (and RE2's and libjpeg's, if
# not linked in) come from under ROOT.
resolved() {
  local root="$1" file deps
  shift
  for file in "$@"; do
    deps="$(env -i ldd "$file")"
    if grep -q "not found" <<<"$deps" || grep -E "=> .*lib(llama|mtmd|ggml|re2|jpeg)" <<<"$deps" | grep -qv "=> $root/"; then
      echo "$file:"
      echo "$deps"
      return 1
    fi
  done
}
no_amx() {
  local file
  for file in "$@"; do
    case "$(basename "$file")" in *sapphirerapids*) echo "shipped: $file"; return 1 ;; esac
    if nm "$file" 2>/dev/null | grep -q "ggml_backend_amx"; then echo "AMX code in $file"; return 1; fi
  done
}

mkdir -p "$work/elsewhere"
prefix="$work/prefix"
cmake --install "$release" --prefix "$prefix" >/dev/null || exit 1
check "installed brain-sidecar answers" run_brain "$prefix/bin/brain-sidecar"
check "installed vision-sidecar answers" run_vision "$prefix/bin/vision-sidecar"
check "installed files resolve their libraries" resolved "$prefix" "$prefix"/bin/* "$prefix"/lib/*.so*
check "no AMX in the installed CPU back ends" no_amx "$prefix"/bin/*.so

mkdir -p "$work/archive"
tar -xzf "$archive" -C "$work/archive" || exit 1
unpacked="$(find "$work/archive" -mindepth 1 -maxdepth 1 -type d)"
triple="$(basename "$unpacked" | sed -e 's/^job-sidecars-//' -e 's/^vulkan-//')"
check "archive holds the named binaries and licenses" test -x "$unpacked/brain-sidecar-$triple" \
  -a -x "$unpacked/vision-sidecar-$triple" -a -s "$unpacked/licenses/LICENSE-llama.cpp" -a -s "$unpacked/licenses/LICENSE-re2" \
  -a -s "$unpacked/licenses/LICENSE-libjpeg"
check "archived files resolve their libraries" resolved "$unpacked" "$unpacked/brain-sidecar-$triple" \
  "$unpacked/vision-sidecar-$triple" "$unpacked"/*.so*
check "archived brain-sidecar answers" run_brain "$unpacked/brain-sidecar-$triple"
check "archived vision-sidecar answers" run_vision "$unpacked/vision-sidecar-$triple"

case "$(basename "$unpacked")" in job-sidecars-vulkan-*)
  # on_engine LOG PATTERN: the engine's line at load names where the layers run
  on_engine() {
    grep -q "Engine: $2" "$1" || { grep "Engine:" "$1"; return 1; }
  }
  # both ANSWERED_ON VARIABLE=VALUE...: both archived sidecars answer, each on ANSWERED_ON
  both() {
    local where="$1"
    shift
    run_brain "$unpacked/brain-sidecar-$triple" SIDECARS_LOG_PROMPT=1 "$@" && on_engine "$work/brain.log" "$where" &&
      run_vision "$unpacked/vision-sidecar-$triple" SIDECARS_LOG_PROMPT=1 "$@" && on_engine "$work/vision.log" "$where"
  }
  # Under a mount namespace of its own, the system's Vulkan loader is an empty file.
  without_loader() {
    local loader
    loader="$(ldconfig -p | sed -n 's/.*libvulkan\.so\.1 .*=> //p' | head -n 1)"
    [ -n "$loader" ] || { both CPU; return; }
    export -f run_brain run_vision on_engine both
    export work models brain_request brain_expected vision_request vision_expected unpacked triple
    LOADER="$(readlink -f "$loader")" unshare -m bash -c 'mount --bind /dev/null "$LOADER" && both CPU'
  }
  check "archive holds ggml's Vulkan module" test -s "$unpacked/libggml-vulkan.so"
  check "archived sidecars run on the CPU where no Vulkan device is a GPU" both CPU
  check "archived sidecars run on the CPU with no Vulkan driver" both CPU VK_ICD_FILENAMES=/nonexistent.json \
    VK_DRIVER_FILES=/nonexistent.json
  check "archived sidecars run on the CPU with no Vulkan loader" without_loader
  # The software device named, with the switch the gpu stage of scripts/test.sh explains.
  check "archived sidecars run on a named Vulkan device" both Vulkan0 GGML_VK_VISIBLE_DEVICES=0 \
    GGML_VK_DISABLE_GRAPH_OPTIMIZE=1 MESA_SHADER_CACHE_DIR="${MESA_SHADER_CACHE_DIR:-$work/mesa-shader-cache}"
  ;;
esac

echo "installed: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
