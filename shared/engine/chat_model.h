// The local chat model: messages in, one completion out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/text/json.h"

namespace sidecar {

// role is "system" or "user". content is a text, or an array of parts
// {"type": "text", "text": ...} / {"type": "image_url", "image_url": {"url": "data:image/jpeg;base64,..."}}.
// It is a JsonValue because callers hand over whatever the host sent; the model checks it.
//
// unit_starts: byte offsets in a text content where the part that stays the same from one
// request to the next ends (a handler knows: the task and profile of an application, the
// profile of a page of jobs). A model that evaluates its prompt in units may begin one there,
// so that the next request reuses everything before it. They change no token of the prompt.
//
// line_units_from: a byte offset in a text content from which on the text changes partway
// from request to request, line by line (a page's elements as a form is filled, the pages of
// one site that begin with the same navigation, a history one line longer). A model that
// evaluates its prompt in units may begin one at a line start there, so that the next request
// reuses the units before its first changed line. npos: nowhere. Changes no token either.
struct ChatMessage {
  static constexpr size_t NO_LINE_UNITS = static_cast<size_t>(-1);

  ChatMessage() = default;
  ChatMessage(std::string message_role, JsonValue message_content, std::vector<size_t> starts = {},
              size_t lines_from = NO_LINE_UNITS)
      : role(std::move(message_role)),
        content(std::move(message_content)),
        unit_starts(std::move(starts)),
        line_units_from(lines_from) {}

  std::string role;
  JsonValue content;
  std::vector<size_t> unit_starts;
  size_t line_units_from = NO_LINE_UNITS;
};

struct ChatCompletion {
  std::string content;        // generated text, without the stop string
  std::string finish_reason;  // "length" when max_tokens cut the answer, "stop" otherwise
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
};

// The loaded model. Handlers talk to this interface; tests substitute a scripted one.
//
// Threading: one caller at a time. A model holds one context and one cache of the last
// prompt, and complete() changes both; calls from several threads must be serialised by the
// caller (each sidecar serves its requests one after another on one thread).
//
// Ownership: the ChatModel owns everything llama.cpp gave it (model weights, context, image
// projector, batch) and releases it when destroyed; whoever holds the unique_ptr from open()
// owns the ChatModel (each sidecar keeps it until the process ends). complete() only reads the
// messages during the call and keeps nothing of them but the cache of the prompt's results;
// the completion it returns belongs to the caller.
class ChatModel {
 public:
  virtual ~ChatModel() = default;

  // max_tokens is passed as the caller received it; anything but a positive integer is an
  // internal failure. temperature 0.0 is greedy. Generation ends at the first stop string.
  // Every failure (a message the model cannot take, a prompt longer than the context, an
  // engine error) is an InternalError, and leaves the model usable for the next call. A
  // prompt longer than the context is a PromptTooLong, raised before the model's cache is
  // touched.
  virtual ChatCompletion complete(const std::vector<ChatMessage>& messages, const JsonValue& max_tokens,
                                  double temperature, const std::vector<std::string>& stop) = 0;

  // Loads a GGUF model (and with a projector file, the mmproj that encodes images): a
  // context of 8192 tokens, every layer on the GPU, the engine's own logging off.
  // Throws InternalError on failure.
  static std::unique_ptr<ChatModel> open(const std::string& model_file,
                                         const std::optional<std::string>& projector_file);
};

}  // namespace sidecar
