// The messages of a prediction: the system prompt as the host sent it, and a user message
// of content parts (the instruction with the action history, the screenshot, a hint).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shared/engine/chat_model.h"
#include "shared/text/json.h"

namespace vision {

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
