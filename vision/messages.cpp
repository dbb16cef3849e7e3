// The messages of a prediction, built from the request and the action history.
#include "vision/messages.h"

#include "shared/channel/failure.h"
#include "shared/engine/chat_model.h"
#include "shared/text/render.h"
#include "vision/action_history.h"

namespace vision {

// Turns the fields of a request into the system and user messages a chat model takes.
// _build_messages reads the shared action history without changing it, so the caller has to record
// a new action only after the messages for it are built. The part helpers also serve the stateless
// prediction, which assembles its messages without the history.
sidecar::JsonValue text_part(sidecar::JsonValue text) {
  sidecar::JsonObject part;
  part.append("type", "text");
  part.append("text", std::move(text));
  return part;
}

// The image part with the data address; the Base64 text is copied once, into the address.
sidecar::JsonValue image_part(const sidecar::JsonValue& screenshot_base64) {
  std::string address;
  if (screenshot_base64.is_string()) {
    const std::string& base64 = screenshot_base64.as_string();
    // Reserving the full length up front lets both appends run without regrowing the buffer and
    // copying a large screenshot again.
    address.reserve(sidecar::JPEG_DATA_PREFIX.size() + base64.size());
    address += sidecar::JPEG_DATA_PREFIX;
    address += base64;
  } else {
    address = std::string(sidecar::JPEG_DATA_PREFIX) + sidecar::render_plain(screenshot_base64);
  }
  sidecar::JsonObject url;
  url.append("url", std::move(address));
  sidecar::JsonObject part;
  part.append("type", "image_url");
  part.append("image_url", std::move(url));
  return part;
}

std::vector<sidecar::ChatMessage> _build_messages(const sidecar::JsonValue& instruction,
                                                  const sidecar::JsonValue& screenshot_base64,
                                                  const sidecar::JsonValue& system_prompt,
                                                  const std::optional<std::string>& stuck_hint) {
  // Only a text can have the history appended to it, so other JSON types are refused here.
  if (!instruction.is_string()) {
    throw sidecar::InternalError("'instruction' must be a text, got: " + sidecar::render_quoted(instruction));
  }
  std::string user_text = instruction.as_string();
  if (!_last_parsed_actions.empty()) {
    user_text += "\nYour previous actions:\n";
    int number = 0;
    for (const ParsedAction& entry : _last_parsed_actions) {
      // The break goes before each entry but the first; two entries A and B give "  1. A", a
      // newline, "  2. B", then the closing newline below.
      if (number > 0) user_text += '\n';
      user_text += "  " + std::to_string(++number) + ". " + _format_action_summary(entry);
    }
    user_text += '\n';
  }

  sidecar::JsonArray parts;
  parts.push_back(text_part(std::move(user_text)));
  parts.push_back(image_part(screenshot_base64));
  // The hint follows the image as its own part; an empty one adds nothing.
  if (stuck_hint && !stuck_hint->empty()) parts.push_back(text_part(*stuck_hint));

  std::vector<sidecar::ChatMessage> messages;
  messages.push_back({"system", system_prompt});
  messages.push_back({"user", std::move(parts)});
  return messages;
}

}  // namespace vision
