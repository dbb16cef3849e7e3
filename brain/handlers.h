// The model-backed methods of the brain sidecar and the reading of JSON out of model answers.
//
// Every handler reads its parameters in the order listed, and a parameter marked required
// that is absent or false (null, false, 0, "", [], {}) fails at once with
// InvalidParams("Missing '{name}' parameter"), in stub mode as well. Any other failure is
// internal (InternalError, or what the model call raises: the request loop answers it as
// INTERNAL_ERROR). An answer the model got wrong is no failure: it gives the result named
// for it below, with a "Failed to parse ..." log line. Model calls are logged as
// shared/channel/model_call.h describes.
#pragma once

#include <optional>
#include <string_view>

#include "shared/text/json.h"

namespace brain {

// Cleans a model answer, cuts out the first brace-balanced candidate and parses it,
// repairing it when needed. Throws sidecar::InvalidParams with the "No JSON object found in: "
// or "Invalid JSON: " message.
sidecar::JsonObject _extract_json(std::string_view text);
// The three fixed repairs in order; nothing when none parses.
std::optional<sidecar::JsonObject> _repair_json(std::string_view candidate);
// True when the answer so far holds the whole candidate _extract_json cuts (its first "{" to
// the "}" that balances it): whatever the model would write after it, _extract_json gives the
// same, so the answer may end there.
bool _object_complete(std::string_view text);

// decide_action: the next browser action for a task.
//   Parameters: page_elements, task, system_prompt (required); profile and history (used
//     when present and true). Values of any type are shown to the model in plain rendering;
//     system_prompt is handed over as it is.
//   Result: the object the model answered, with "stub": false set; or {"action":
//     "need_vision", "reason": "Brain output parse error: ..." or "Brain output missing
//     'action' field", "stub": false} when the answer holds no usable object.
//   Failures: the missing parameters; the model call's.
//   Model call: 2048 tokens at temperature 0; an answer cut at the limit before any
//     {"action" is asked again once, with a forced-JSON system prompt (256 tokens, 0.6).
//   Stub answer: {"action": "need_vision", "reason": "Brain model not loaded (stub mode)",
//     "stub": true}.
sidecar::JsonValue handle_decide_action(const sidecar::JsonObject& params);

// score_job: how well a job fits the candidate, 0 to 100.
//   Parameters: job, profile, system_prompt (required).
//   Result: {"score": ..., "reason": the answer's reason or ""}: the answer's score (a
//     number, a boolean as 1 or 0, or a text holding a number; 0 when absent), the integer 0
//     or 100 at and beyond the ends, the number itself between them. {"score": 0, "reason":
//     "Parse error: ..."} when the answer holds no object or its score is no number.
//   Failures: the missing parameters; InternalError for a profile that is neither a text nor
//     an object, auto_fill_rules of the profile that are no array of objects, a job that is
//     no object, tags that are neither a text nor an array of texts (profile checked first);
//     the model call's.
//   Model call: 256 tokens at temperature 0, no retry.
//   Stub answer: {"score": 0, "reason": "Brain model not loaded (stub mode)"}, nothing checked
//     beyond the parameters' presence.
sidecar::JsonValue handle_score_job(const sidecar::JsonObject& params);

// analyze_cv: a summary and auto-fill rules out of a CV.
//   Parameters: cv_text, system_prompt (required).
//   Result: {"summary": the answer's summary or "", "auto_fill_rules": the answer's rules that
//     are objects with a true key and value, as {"key", "value"}}; {"summary": "",
//     "auto_fill_rules": []} when the answer holds no object or its rules are no list.
//   Failures: the missing parameters; the model call's.
//   Model call: 1024 tokens at temperature 0, no retry.
//   Stub answer: {"summary": "", "auto_fill_rules": []}.
sidecar::JsonValue handle_analyze_cv(const sidecar::JsonObject& params);

// run_prompt: the host's own extraction prompt over a page's text.
//   Parameters: max_tokens (optional, default 1024, handed to the model as it is), page_text,
//     system_prompt (required).
//   Result: {"result": the object the model answered}; {"result": {}, "error": the reading's
//     message} when the answer holds no usable object.
//   Failures: the missing parameters; the model call's (a max_tokens that is no positive
//     integer among them).
//   Model call: max_tokens at temperature 0; an answer cut at the limit before any "{" is
//     asked again once, with a forced-JSON system prompt (512 tokens, 0.6).
//   Stub answer: {"result": {}}.
sidecar::JsonValue handle_run_prompt(const sidecar::JsonObject& params);

}  // namespace brain
