#!/usr/bin/env bash
# Builds everything, then sends a short request stream through brain-sidecar and shows
# the requests, the response lines and the log.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh" >&2
bin="$root/build/bin"
log="$(mktemp)"

requests='{"jsonrpc": "2.0", "id": 1, "method": "health"}
{"jsonrpc": "2.0", "id": 2, "method": "decide_action", "params": {"task": "Apply for the Backend Engineer job", "page_elements": "[0] input name=\"email\"\n[1] button \"Submit\"", "profile": {"name": "Ada", "email": "ada@example.com"}, "system_prompt": "You choose the next browser action. Answer {\"action\": ..., \"params\": {...}, \"reason\": ...}."}}
{"jsonrpc": "2.0", "id": 3, "method": "score_job", "params": {"job": {"title": "Backend Engineer"}}}
{"jsonrpc": "2.0", "id": 4, "method": "nope"}'

echo "== requests"
echo "$requests"
echo "== responses (stdout)"
echo "$requests" | "$bin/brain-sidecar" 2>"$log"
echo "== log (stderr)"
cat "$log"
rm -f "$log"
