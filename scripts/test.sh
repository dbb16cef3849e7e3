#!/usr/bin/env bash
# Sets up, builds, and runs every test:
#   native   the default build (g++, tuned for this CPU): every test through ctest
#   client   the Node client (clients/node): its published form (npm pack) installed and its
#            example run on both sidecars, then its tests with Node's test runner against the
#            default build's binaries
#   models   the sidecars on real models from the Hugging Face hub (scripts/get-models.sh): the
#            small brain model's methods, kept prompts and a cancel; the vision model on a job
#            page rendered by headless Chromium (tests/models/); a role the hub serves no model
#            for is said so and its tests skipped
#   sanitize our code (not llama.cpp) under AddressSanitizer and UBSan: the unit tests and the
#            stub-mode process tests (those that run no model)
#   libcxx   clang with libc++, warnings as errors in our code: every test through ctest
#   package  the release build (scripts/package.sh), installed and unpacked, run from
#            another folder on quantized models (tests/package/installed_test.sh)
#   gpu      the Vulkan build (-DSIDECARS_GPU=vulkan): the process tests that matter on a GPU,
#            with every layer on the Vulkan device (Mesa's software device, lavapipe, where the
#            machine has no GPU); then the Vulkan archive, installed and unpacked: on the CPU
#            where no device is a GPU, no Vulkan driver or no Vulkan loader is present, and on
#            the Vulkan device when one is named
# With no argument, all seven in that order; name stages to run only those.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
stages=("$@")
((${#stages[@]})) || stages=(native client models sanitize libcxx package gpu)
# ctest runs SIDECARS_TEST_JOBS tests at once (2 by default), and a test's model runs on
# SIDECARS_THREADS threads: the machine's cores shared among the jobs. An engine takes a thread
# a physical core by default, and engines whose threads outnumber the cores run many times
# slower than their share (ggml's threads spin while they wait for one another).
test_jobs="${SIDECARS_TEST_JOBS:-2}"
threads_given="${SIDECARS_THREADS:-}"
export SIDECARS_THREADS="${SIDECARS_THREADS:-$(( $(nproc) / test_jobs > 0 ? $(nproc) / test_jobs : 1 ))}"
ctest_in() {
  local dir="$1"
  shift
  (cd "$dir" && ctest --output-on-failure -j"$test_jobs" "$@")
}
for stage in "${stages[@]}"; do
  echo "== $stage" >&2
  case "$stage" in
    native)
      bash "$root/scripts/build.sh"
      ctest_in "$root/build"
      ;;
    client)
      bash "$root/scripts/build.sh"  # the sidecars and the model generator the tests run
      (cd "$root/clients/node" && npm ci --no-audit --no-fund --silent)
      bash "$root/clients/node/scripts/check-package.sh" "$root/build/bin"
      # Last, so that the stage ends with the test runner's summary.
      (cd "$root/clients/node" && SIDECARS_BIN_DIR="$root/build/bin" npm test --silent)
      ;;
    models)
      bash "$root/scripts/build.sh"
      # Each test runs one model at a time: it takes the engine's default threads.
      status=0
      bash "$root/scripts/get-models.sh" brain-small vision || status=$?
      # 3: a role with no model served (said by get-models); the brain's small model is needed.
      if ((status != 0 && status != 3)) || [ ! -f "$root/models/brain-small/model.gguf" ]; then
        echo "models: no small brain model (get-models status $status)" >&2
        exit 1
      fi
      failed=0
      SIDECARS_THREADS="$threads_given" python3 "$root/tests/models/brain_test.py" "$root/build/bin" \
        "$root/models/brain-small" || failed=1
      # The page is rendered whatever the model; the model's tests need models/vision.
      SIDECARS_THREADS="$threads_given" python3 "$root/tests/models/vision_test.py" "$root/build/bin" \
        "$root/models/vision" "$root/build/models-work" || failed=1
      # Our prompts against llama-server's rendering of each model's own template: llama-server
      # built from the same tree, in a build folder of its own.
      server_build="$root/build-llama-server"
      launcher=()
      command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
      if cmake "${launcher[@]}" -S "$root/third_party/llama.cpp" -B "$server_build" -DCMAKE_BUILD_TYPE=Release -DLLAMA_BUILD_SERVER=ON \
           -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_CURL=OFF -DLLAMA_OPENSSL=OFF \
           >"$root/build/llama-server-build.log" 2>&1 &&
         cmake --build "$server_build" --target llama-server -j"$(nproc)" >>"$root/build/llama-server-build.log" 2>&1; then
        python3 "$root/tests/models/template_test.py" "$root/build/bin" "$server_build/bin/llama-server" \
          "$root/models/brain-small" "$root/models/vision" || failed=1
      else
        echo "models: llama-server could not be built (build/llama-server-build.log)" >&2
        failed=1
      fi
      ((failed == 0)) || exit 1
      ;;
    sanitize)
      SIDECARS_BUILD_DIR="$root/build-sanitize" bash "$root/scripts/build.sh" -DSIDECARS_SANITIZE=ON \
        -DSIDECARS_BUILD_BENCH=OFF
      ctest_in "$root/build-sanitize" -LE '^engine$' -E 'EngineProcess|HostGone'
      ;;
    libcxx)
      SIDECARS_BUILD_DIR="$root/build-libcxx" bash "$root/scripts/build.sh" -DCMAKE_C_COMPILER=clang \
        -DCMAKE_CXX_COMPILER=clang++ -DSIDECARS_LIBCXX=ON -DSIDECARS_WERROR=ON
      ctest_in "$root/build-libcxx"
      ;;
    package)
      bash "$root/scripts/build.sh"  # the model generator the check runs
      bash "$root/scripts/package.sh"
      archive="$(ls -t "$root"/dist/job-sidecars-*.tar.gz | grep -v '/job-sidecars-vulkan-' | head -n 1)"
      bash "$root/tests/package/installed_test.sh" "$root/build-release" "$archive" "$root/build/bin"
      ;;
    gpu)
      # Only what the tests below need; no benchmarks.
      SIDECARS_BUILD_DIR="$root/build-gpu" \
        SIDECARS_TARGETS="brain-sidecar vision-sidecar make-test-models test_brain test_vision test_process" \
        bash "$root/scripts/build.sh" -DSIDECARS_GPU=vulkan -DSIDECARS_BUILD_BENCH=OFF
      # ggml skips a Vulkan device of type CPU such as lavapipe unless it is named: device 0 is
      # the machine's first (lavapipe where there is no GPU). Mesa keeps the shader pipelines it
      # compiles in the build folder, so a second run skips most of that work.
      #
      # GGML_VK_DISABLE_GRAPH_OPTIMIZE=1: with flash attention on, Debian 12's lavapipe (Mesa
      # 22.3.6) corrupts the heap in both sidecars as they evaluate a prompt ("malloc(): unaligned
      # tcache chunk detected", caught by glibc in lavapipe's own allocations as it creates the
      # next pipeline, or a segfault in lavapipe's queue thread) on a tiny generated model whenever
      # ggml-vulkan reorders the graph's nodes (its default); llama-mtmd-cli crashes the same way.
      # The evidence that the fault is lavapipe 22.3's and not the reordering's:
      # - Khronos' validation layer (Debian's vulkan-validationlayers), core and synchronization
      #   validation, reports no invalid use and no hazard up to the crash;
      # - Mesa 25.0.7's lavapipe (bookworm-backports) runs the same binaries with the reordering
      #   on cleanly, under glibc's strictest heap checks (MALLOC_CHECK_=3, no tcache), and gives
      #   logits bit for bit equal to those with the reordering off: the reordered graph computes
      #   exactly what the original order does;
      # - on Mesa 22.3.6, with the reordering off, none of the runs crash and answers are the CPU's.
      # Flash attention off avoids it too; ggml's other switches (fusion, async, serialized
      # submissions, sparse flash attention, host memory) and lavapipe's (LP_NUM_THREADS=0,
      # LP_NATIVE_VECTOR_WIDTH=128) do not. The sidecars leave ggml's default as it is (a real
      # GPU's driver is not lavapipe 22.3); the switch is for this device only.
      #
      # The tests that matter on a GPU, and no more (a model's first run on lavapipe takes minutes
      # while Mesa compiles its pipelines): the settings taken by device, a warm answer equal to a
      # cold one (a reused system prompt, a form filled field by field, a screenshot taken up
      # again), and a cancel in each sidecar.
      GGML_VK_VISIBLE_DEVICES="${GGML_VK_VISIBLE_DEVICES:-0}" MESA_SHADER_CACHE_DIR="$root/build-gpu/mesa-shader-cache" \
        GGML_VK_DISABLE_GRAPH_OPTIMIZE=1 \
        ctest_in "$root/build-gpu" -R 'EngineProcessOnDevice|BrainEngineProcess\.(WarmAnswersEqualAFreshProcessAnswers|AFormFilledFieldByField)|BrainCancel\.CancelWhileGenerating|VisionEngineProcess\.(TheSameScreenshotIsEncodedOnce|CancelledPredictions)'
      bash "$root/scripts/package.sh" -DSIDECARS_GPU=vulkan
      MESA_SHADER_CACHE_DIR="$root/build-gpu/mesa-shader-cache" \
        bash "$root/tests/package/installed_test.sh" "$root/build-release-vulkan" \
        "$(ls -t "$root"/dist/job-sidecars-vulkan-*.tar.gz | head -n 1)" "$root/build-gpu/bin"
      ;;
    *)
      echo "test: unknown stage $stage (native, client, sanitize, libcxx, package, gpu)" >&2
      exit 2
      ;;
  esac
done
