// One call of the chat model: the running request's work, timing, log lines and the retry after
// a length cut.
#include "shared/channel/model_call.h"

#include <functional>

#include "shared/channel/failure.h"
#include "shared/channel/jsonrpc.h"
#include "shared/channel/process.h"
#include "shared/channel/progress.h"
#include "shared/text/render.h"

namespace sidecar {

namespace {

// The request's "$/progress" notifications (shared/channel/progress.h) as a model call's sink.
class ChannelProgress : public ProgressSink {
 public:
  bool due(std::string_view phase) override { return progress_due(phase); }
  void report(double percentage, std::string_view phase) override { progress_report(percentage, phase); }
  void heartbeat() override { progress_heartbeat(); }
};

ChannelProgress g_channel_progress;  // holds no state of its own

Stop _request_stop() {
  if (host_gone()) return Stop::HOST_GONE;
  if (cancel_requested()) return Stop::CANCELLED;
  return Stop::NONE;
}

// One completion; a cancel is logged in place of the timing line, then passed on.
// `enough` ends the answer early (Work::enough); empty (a null check converts to one): never.
ChatCompletion _complete(ChatModel& model, const std::vector<ChatMessage>& messages, const JsonValue& max_tokens,
                         double temperature, const std::vector<std::string>& stop, const std::string& label,
                         std::function<bool(std::string_view)> enough) {
  const double started = monotonic_seconds();
  Work work = request_work();
  work.enough = std::move(enough);
  try {
    return model.complete(messages, max_tokens, temperature, stop, work);
  } catch (const RequestCancelled& cancelled) {
    log(label + " cancelled after " + render_fixed(seconds_since(started), 2) +
        "s | tokens: " + std::to_string(cancelled.prompt_tokens) + "/" + std::to_string(cancelled.prompt_total) + "p+" +
        std::to_string(cancelled.completion_tokens) + "c");
    throw;
  }
}

}  // namespace

Work request_work() {
  Work work;
  work.stop = _request_stop;
  if (progress_on()) work.progress = &g_channel_progress;
  return work;
}

std::string call_model(ChatModel& model, const ModelRequest& request, const ModelCall& call) {
  const std::optional<LengthRetry>& retry = call.retry;
  // The first answer is read through once it holds what is read and, while a retry may follow
  // its cut, the retry's opening too (with it the retry is never taken).
  std::function<bool(std::string_view)> first_enough;
  if (call.enough != nullptr) {
    first_enough = [&call, &retry](std::string_view answer) {
      return (!retry || answer.find(retry->opening) != std::string_view::npos) && call.enough(answer);
    };
  }

  const double started = monotonic_seconds();
  ChatCompletion completion = _complete(model, request.messages, request.max_tokens, request.temperature,
                                        request.stop, call.label, std::move(first_enough));
  const double seconds = seconds_since(started);

  std::string timing = call.label + ": " + render_fixed(seconds, 2) +
                       "s | tokens: " + std::to_string(completion.prompt_tokens) + "p+" +
                       std::to_string(completion.completion_tokens) + "c" + call.detail;
  if (call.log_finish) timing += " | finish=" + completion.finish_reason;
  log(timing);
  std::string answer = std::move(completion.content);
  log(call.response_label + call.shown(answer));

  if (!retry || completion.finish_reason != "length" || answer.find(retry->opening) != std::string::npos) {
    return answer;
  }
  log(retry->notice);
  std::string retry_answer;
  try {
    if (retry->system_prompt) {
      std::vector<ChatMessage> messages = request.messages;
      messages.at(0).content = *retry->system_prompt;
      retry_answer =
          _complete(model, messages, JsonValue(retry->max_tokens), retry->temperature, request.stop, call.label,
                    call.enough)
              .content;
    } else {
      retry_answer =
          _complete(model, request.messages, JsonValue(retry->max_tokens), retry->temperature, request.stop,
                    call.label, call.enough)
              .content;
    }
  } catch (const PromptTooLong& e) {
    // The first prompt fitted; the retry's (another system prompt) does not: the first
    // answer is the one to read.
    log(std::string("Retry skipped: ") + e.what() + "; the first answer is read");
    return answer;
  }
  log(retry->response_label + call.shown(retry_answer));
  return retry_answer;
}

}  // namespace sidecar
