// The engine's face: all that the sidecars (brain/, vision/) and the channel (shared/channel/)
// see of the local chat model. A model is opened from its files with the settings the process
// read (shared/channel/settings.h), and each completion takes messages in and gives one answer
// out, with a Work value that says when to stop and where progress goes. The failure kinds of a
// model call are here too. The implementation on llama.cpp is in shared/engine/llama/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "shared/text/json.h"

namespace sidecar {

// ---------------------------------------------------------------- failure kinds

// A model call that failed: a message the model cannot take, a setting or a file it cannot use,
// an engine error. The model stays usable for the next call. The request loop answers it with
// INTERNAL_ERROR (-32603), the message as it is.
class InternalError : public std::runtime_error {
 public:
  explicit InternalError(const std::string& message) : std::runtime_error(message) {}
};

// A prompt longer than the model's context, found before the model did any work on it.
class PromptTooLong : public InternalError {
 public:
  using InternalError::InternalError;
};

// The running request was cancelled by the host (Work::stop answered CANCELLED): not a fault.
// The request loop answers it with REQUEST_CANCELLED. The counts say how far the model call
// had got: prompt tokens in the cache (reused or evaluated) and answer tokens generated.
class RequestCancelled : public std::runtime_error {
 public:
  RequestCancelled() : std::runtime_error("request cancelled") {}
  int64_t prompt_tokens = 0;
  int64_t prompt_total = 0;
  int64_t completion_tokens = 0;
};

// The host is gone (Work::stop answered HOST_GONE, or a response could not be written): nothing
// can be answered any more, and the request loop ends.
class HostGone : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------- messages and answers

// The only image form accepted in a message part.
inline constexpr std::string_view JPEG_DATA_PREFIX = "data:image/jpeg;base64,";

// role is "system", "user" or "assistant" (any other is an InternalError). content is a text,
// or an array of parts
// {"type": "text", "text": ...} / {"type": "image_url", "image_url": {"url": JPEG_DATA_PREFIX + Base64}}.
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

// ---------------------------------------------------------------- one call's work

// Why a call must stop before its answer is done.
enum class Stop { NONE, CANCELLED, HOST_GONE };

// Where a call's progress goes: the percentage of the call done (0 to 100) and its phase
// ("prompt", "image encoder", "answer"). The channel's sink writes "$/progress" notifications.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // True when a report for the phase would go out now; cheap.
  virtual bool due(std::string_view phase) = 0;
  // Called on the thread that evaluates; never throws.
  virtual void report(double percentage, std::string_view phase) = 0;
  // The last report again when one is overdue; called from another thread while one long
  // computation gives no chance to report. Never throws.
  virtual void heartbeat() = 0;
};

// What one call carries besides its messages: the stop check, asked between tokens and inside
// evaluations (often: it must be cheap, never throw, and be safe from the engine's threads),
// and the progress sink. Both may be empty: the call never stops early and reports nothing.
//
// enough: where the caller reads only part of an answer, true when the answer so far (its text,
// cleaned of broken UTF-8) holds all the caller will read of it, whatever would follow; the
// answer ends there with the finish reason "stop". Asked after each answer token that ends
// nothing else; it must give the same for a text however it was reached, and stay true as the
// text grows. Empty: answers run to their end.
struct Work {
  std::function<Stop()> stop;
  ProgressSink* progress = nullptr;
  std::function<bool(std::string_view answer)> enough;

  Stop check() const { return stop ? stop() : Stop::NONE; }
};

// ---------------------------------------------------------------- the model

// What the process sets for the engine, as plain values (shared/channel/settings.h reads them
// from the environment once).
enum class FlashAttention { BY_DEVICE, ON, OFF };
struct EngineSettings {
  std::optional<bool> draft;   // prompt-lookup drafting of greedy answers; nothing: on a GPU only
  FlashAttention flash_attention = FlashAttention::BY_DEVICE;  // the language model's
  bool log_prompt = false;     // a log line at load and one per completion (docs/protocol.md)
  std::optional<size_t> kept_prompt_mib;  // what the prompts kept may take; nothing: by model
  int threads = 0;             // the engine's threads; 0: one a physical core
  // The chat template's thinking switch (enable_thinking, for a template that reads it): the
  // brain sets it off beside the "/no_think" of its user messages.
  bool thinking = true;
  // Settings whose values cannot be used, as messages: opening a model fails with the first.
  std::vector<std::string> faults;
};

// Where the engine's own log lines go (whole messages, without prefix or line feed).
using EngineLog = std::function<void(std::string_view message)>;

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
  // InternalError. temperature 0.0 is greedy. Generation ends at the first stop string.
  // Failures: InternalError (a message the model cannot take, an engine error), PromptTooLong
  // (raised before the model's cache is touched), RequestCancelled and HostGone (the work's
  // stop check asked for it; the cache keeps what was evaluated whole). After any of them the
  // model is usable for the next call.
  virtual ChatCompletion complete(const std::vector<ChatMessage>& messages, const JsonValue& max_tokens,
                                  double temperature, const std::vector<std::string>& stop,
                                  const Work& work = {}) = 0;

  // Loads a GGUF model (and with a projector file, the mmproj that encodes images): a
  // context of 8192 tokens, every layer on the GPU, the engine's own logging off; `log` takes
  // the lines settings.log_prompt asks for. Throws InternalError on failure (the first of
  // settings.faults, a file the engine cannot use).
  static std::unique_ptr<ChatModel> open(const std::string& model_file,
                                         const std::optional<std::string>& projector_file,
                                         const EngineSettings& settings = {}, EngineLog log = nullptr);
};

// ---------------------------------------------------------------- the engine's fatal errors

// The exit status after the engine stopped on an assertion while serving.
inline constexpr int ENGINE_FAILURE_STATUS = 3;

// Installs the handlers of the engine's fatal errors for the process (see
// shared/engine/llama/engine_failure.h): `prog` names the load-failure report, `write` puts a
// text on the log stream and `flush` writes what it holds at exit (without them the text is
// written to standard error at once). Called first thing in main, before llama.cpp is used.
void guard_engine_failures(const std::string& prog, void (*write)(std::string text) = nullptr,
                           void (*flush)() = nullptr);

}  // namespace sidecar
