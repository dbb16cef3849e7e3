// The model-backed methods of the brain sidecar and the reading of JSON out of model answers.
#pragma once

#include <optional>
#include <string_view>

#include "shared/json.h"

namespace brain {

// Cleans a model answer, cuts out the first brace-balanced candidate and parses it,
// repairing it when needed. Throws sidecar::InvalidParams with the "No JSON object found in: "
// or "Invalid JSON: " message.
sidecar::JsonObject _extract_json(std::string_view text);
// The three fixed repairs in order; nothing when none parses.
std::optional<sidecar::JsonObject> _repair_json(std::string_view candidate);

sidecar::JsonValue handle_decide_action(const sidecar::JsonObject& params);
sidecar::JsonValue handle_score_job(const sidecar::JsonObject& params);
sidecar::JsonValue handle_analyze_cv(const sidecar::JsonObject& params);
sidecar::JsonValue handle_run_prompt(const sidecar::JsonObject& params);

}  // namespace brain
