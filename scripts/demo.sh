#!/usr/bin/env bash
# Builds everything, gets the small brain model from the Hugging Face hub (scripts/get-models.sh,
# cached after the first run), starts brain-sidecar on it and sends what a host sends: health, a
# step on a job application form (decide_action), a job to rate (score_job), an extraction over a
# job page (run_prompt) and a request with a missing parameter. Shows the requests, the response
# lines and the log. Where the hub cannot be reached, or serves no small brain model, it says so
# and runs on a generated model instead (a real GGUF file with the Qwen tokenizer and chat
# template, scripted to answer one browser action). The build's and the download's output go to
# build/demo.log.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="$root/build/bin"
mkdir -p "$root/build"
full_log="$root/build/demo.log"
: > "$full_log"
phase() { echo "== $1" >&2; }

phase "building (output in build/demo.log)"
if ! bash "$root/scripts/build.sh" >>"$full_log" 2>&1; then
  tail -n 40 "$full_log" >&2
  echo "demo: the build failed; its whole output is in build/demo.log" >&2
  exit 1
fi

phase "getting the small brain model from the Hugging Face hub"
status=0
bash "$root/scripts/get-models.sh" brain-small >>"$full_log" 2>&1 || status=$?
if ((status == 0)); then
  models="models/brain-small"
  file="model.gguf"
  grep '^get-models: brain-small:' "$full_log" | sed 's/^get-models: /   /; s/ (after .*)//' >&2
else
  case "$status" in
    4) echo "   the Hugging Face hub cannot be reached: running on a generated model instead" >&2 ;;
    3) echo "   the Hugging Face hub serves no small brain model: running on a generated model instead" >&2 ;;
    *) echo "demo: getting the model failed (status $status); see build/demo.log" >&2; exit 1 ;;
  esac
  models="build/demo-models"
  file="demo-brain.gguf"
  mkdir -p "$root/$models"
  answer='{"action": "type", "params": {"index": 2, "text": "ada@example.com"}, "reason": "The e-mail field is empty."}'
  if [ ! -f "$root/$models/$file" ] || [ "$bin/make-test-models" -nt "$root/$models/$file" ]; then
    "$bin/make-test-models" text "$root/$models/$file" --answer "$answer" >>"$full_log" 2>&1
  fi
fi

# The requests, from what a host sends each method (tests/models/host_requests.json).
requests="$(python3 - "$root/tests/models/host_requests.json" <<'EOF'
import json, sys
host = json.load(open(sys.argv[1]))
form = {k: host["decide_action"][k] for k in ("task", "page_elements", "profile", "history", "system_prompt")}
lines = [("health", None), ("decide_action", form), ("score_job", host["score_job"]),
         ("run_prompt", host["run_prompt"]), ("score_job", {"job": host["score_job"]["job"]})]
for i, (method, params) in enumerate(lines, 1):
    request = {"jsonrpc": "2.0", "id": i, "method": method}
    if params is not None:
        request["params"] = params
    print(json.dumps(request))
EOF
)"

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
echo "== requests (stdin; each cut to 150 characters here)"
echo "$requests" | cut -c1-150
echo "== responses (stdout)"
(cd "$root" && echo "$requests" | build/bin/brain-sidecar --model-path "$models" --model-file "$file" 2>"$log")
echo "== log (stderr)"
cat "$log"
