// The prediction methods of the vision sidecar.
//
// The three prediction methods read instruction, screenshot_base64 and system_prompt
// (required, in this order) and context_hint (used when present and true). A required one
// that is absent or false (null, false, 0, "", [], {}) fails at once with
// InvalidParams("Missing '{name}' parameter"), in stub mode as well. A prediction is the record
// of to_json in vision/action_parser.h: {"thought", "action_type", "coordinates"
// ([x, y] divided by SCALE_FACTOR, or null), "action_params", "raw_response", "stub"}.
// An answer the parser cannot read fails with its InvalidParams message ("Could not find
// tool_call JSON in: ...", "Invalid JSON in tool_call: ...", "Missing 'action' in tool_call
// arguments: ...", "Unknown action type: ..."), one of the wrong JSON shape with
// InternalError; so do the model call's failures. Model calls are logged as
// shared/channel/model_call.h describes.
#pragma once

#include "shared/text/json.h"

namespace vision {

// predict_action: the next action on a screenshot, remembering the last MAX_HISTORY ones.
//   Parameters: as above; instruction and context_hint must be texts (else InternalError).
//   Result: the prediction, "stub": false; it joins the action history. When the newest
//     actions repeat, the temperature rises and a stuck hint joins the context hint.
//   Failures: the missing parameters; a non-text instruction or context_hint; the parser's;
//     the model call's. Nothing joins the history then.
//   Model call: 1024 tokens, stop at "</tool_call>"; an answer cut at the limit before any
//     {"name" is asked again once with the same messages (256 tokens, 0.7).
//   Stub answer: a click at (0.5, 0.3) with a stub thought and tool call, "stub": true; the
//     history stays as it is.
sidecar::JsonValue handle_predict_action(const sidecar::JsonObject& params);

// predict_action_stateless: one action on a screenshot, without history or stuck detection.
//   Parameters: as above; values are handed to the model as the host sent them.
//   Result: the prediction, "stub": false; the history stays as it is.
//   Failures: the missing parameters; the parser's; the model call's.
//   Model call: 512 tokens at temperature 0, stop at "</tool_call>", no retry.
//   Stub answer: a click at (0.5, 0.3), thought "Stub prediction \u2014 no model loaded.",
//     raw_response "", "stub": true.
sidecar::JsonValue handle_predict_action_stateless(const sidecar::JsonObject& params);

// reset: forgets the action history.
//   Parameters: none (any are ignored). Result: {"status": "ok"}. Never fails; the same in
//   stub mode.
sidecar::JsonValue handle_reset();

// ground: the point of predict_action's answer.
//   Parameters, failures and model call: predict_action's (its answer joins the history too).
//   Result: {"x", "y", "confidence": 1.0, "stub": false}; {"x": 0.5, "y": 0.3,
//     "confidence": 0.0, "stub": true} when the action has no point.
//   Stub answer: {"x": 0.5, "y": 0.3, "confidence": 0.0, "stub": true}.
sidecar::JsonValue handle_ground(const sidecar::JsonObject& params);

}  // namespace vision
