// The action history of stateful predictions and stuck-loop detection.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/chat_model.h"
#include "vision/action_parser.h"

namespace vision {

extern std::vector<ParsedAction> _last_parsed_actions;  // oldest first, at most MAX_HISTORY

void record_action(ParsedAction action);  // append, then keep the newest MAX_HISTORY
void clear_history();
bool same_action(const ParsedAction& a, const ParsedAction& b);

struct StuckState {
  bool is_stuck = false;
  std::string hint;
};
StuckState _detect_stuck();
int total_repeat_count();
double stuck_temperature(int total_repeats);
std::string _format_action_summary(const ParsedAction& action);
// Content parts of a user message: a text part, and the image part whose address is
// "data:image/jpeg;base64," followed by the screenshot (a text is copied once, into the
// address; any other value in plain rendering).
sidecar::JsonValue text_part(sidecar::JsonValue text);
sidecar::JsonValue image_part(const sidecar::JsonValue& screenshot_base64);

// screenshot_base64 and system_prompt are passed as the host sent them.
std::vector<sidecar::ChatMessage> _build_messages(const sidecar::JsonValue& instruction,
                                                  const sidecar::JsonValue& screenshot_base64,
                                                  const sidecar::JsonValue& system_prompt,
                                                  const std::optional<std::string>& stuck_hint = std::nullopt);

}  // namespace vision
