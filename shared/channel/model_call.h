// One call of the chat model as the handlers make it (brain/, vision/): the running request's
// Work handed to the model (the channel's cancels and progress), the clock read around the call,
// the timing line and the answer in the log, and, where the caller asks for it, the single retry
// after an answer that the token limit cut before it began.
//
// The log of a call, in order:
//   {label}: {seconds, 2 decimals}s | tokens: {prompt}p+{completion}c{detail} | finish={reason}
//   {response_label}{the answer as `shown` shows it}
// and when the retry is taken:
//   {retry.notice}
//   {retry.response_label}{the retry's answer as `shown` shows it}
// or, when its prompt does not fit the context, in place of the second line:
//   Retry skipped: prompt has {n} tokens, the context holds {n_ctx}; the first answer is read
// The token counts and the finish reason are those of the answer as generated: with `enough`,
// an answer ends where the caller has read it, so the counts are of that part only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/engine/chat_model.h"
#include "shared/text/json.h"

namespace sidecar {

// What is asked of the model.
struct ModelRequest {
  std::vector<ChatMessage> messages;
  JsonValue max_tokens;  // as the caller received it; the model checks it
  double temperature = 0.0;
  std::vector<std::string> stop;
};

// The retry after a length cut: taken once, when the first answer finished with "length"
// and holds no `opening` (it never began what the caller reads). It asks for the same
// messages, the first one's content replaced by `system_prompt` when that is given, with its
// own token limit and temperature and the same stop strings. It is not timed. When its
// prompt does not fit the context (the first one did), the first answer is the one read.
struct LengthRetry {
  std::string opening;
  std::string notice;
  std::optional<std::string> system_prompt;
  int max_tokens = 0;
  double temperature = 0.0;
  std::string response_label;
};

// How a call shows in the log.
struct ModelCall {
  std::string label;
  std::string detail;      // put between the token counts and the finish reason
  bool log_finish = true;  // false: the timing line ends after the token counts and detail
  std::string response_label;
  std::string (*shown)(std::string_view answer) = nullptr;
  std::optional<LengthRetry> retry;
  // True when an answer holds all the caller reads of it (ChatModel's Work::enough): the
  // answer ends there. While a retry may follow, only once the answer also holds the retry's
  // `opening` (then no retry can follow, whatever the rest would be). nullptr: answers run to
  // their end.
  bool (*enough)(std::string_view answer) = nullptr;
};

// The work of the running request, as the channel sees it: it stops when the host cancels the
// request ("$/cancelRequest", shared/channel/jsonrpc.h) or is gone (host_gone), and its progress
// goes out as "$/progress" notifications when the request asked for them
// (shared/channel/progress.h).
Work request_work();

// Runs the call with the running request's work and returns the answer to read: the retry's when one was taken, otherwise the
// first. A failing model call passes out unchanged.
std::string call_model(ChatModel& model, const ModelRequest& request, const ModelCall& call);

}  // namespace sidecar
