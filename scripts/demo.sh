#!/usr/bin/env bash
# Builds everything, writes the small demo model (a real GGUF model with the Qwen tokenizer
# and chat template, scripted to answer one browser action), starts brain-sidecar on it and
# sends a short request stream: health, a decide_action request, and a request with a
# missing parameter. Shows the requests, the response lines and the log.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The build's own output (llama.cpp's compiler warnings among it) goes to a file, shown only
# when the build fails.
build_log="$(mktemp)"
if ! bash "$root/scripts/build.sh" >"$build_log" 2>&1; then
  cat "$build_log" >&2
  rm -f "$build_log"
  exit 1
fi
rm -f "$build_log"
bin="$root/build/bin"
models="$root/build/demo-models"
mkdir -p "$models"

answer='{"action": "click", "params": {"index": 1}, "reason": "The email is filled in; submit the form."}'
if [ ! -f "$models/demo-brain.gguf" ] || [ "$bin/make-test-models" -nt "$models/demo-brain.gguf" ]; then
  "$bin/make-test-models" text "$models/demo-brain.gguf" --answer "$answer" >&2
fi

requests='{"jsonrpc": "2.0", "id": 1, "method": "health"}
{"jsonrpc": "2.0", "id": 2, "method": "decide_action", "params": {"task": "Apply for the Backend Engineer job", "page_elements": "[0] input name=\"email\" value=\"ada@example.com\"\n[1] button \"Submit application\"", "profile": {"name": "Ada", "email": "ada@example.com"}, "history": ["type(0, ada@example.com)"], "system_prompt": "You choose the next browser action. Answer one JSON object {\"action\": ..., \"params\": {...}, \"reason\": ...}."}}
{"jsonrpc": "2.0", "id": 3, "method": "score_job", "params": {"job": {"title": "Backend Engineer"}}}'

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
echo "== requests"
echo "$requests"
echo "== responses (stdout)"
(cd "$root" && echo "$requests" | build/bin/brain-sidecar --model-path build/demo-models --model-file demo-brain.gguf 2>"$log")
echo "== log (stderr)"
cat "$log"
