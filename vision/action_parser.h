// Parser of the vision model's answers: a thinking block and a mobile_use tool call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/text/json.h"

namespace vision {

struct ParsedAction {
  std::string thought;
  std::string action_type;
  std::optional<std::pair<double, double>> coordinates;            // divided by SCALE_FACTOR
  std::vector<std::pair<std::string, std::string>> action_params;  // in answer order
  std::string raw_response;
};

// The record as a JSON object, keys thought, action_type, coordinates, action_params,
// raw_response, then stub.
sidecar::JsonObject to_json(const ParsedAction& action, bool stub);

// Throws sidecar::InvalidParams with one of the parser's four messages, or
// sidecar::InternalError for answers of the wrong JSON shape.
ParsedAction parse_action_output(std::string_view text);
std::string _fix_thinking_tags(std::string_view text);
std::string _clean_thought(std::string_view thought);

}  // namespace vision
