// A stand-in chat model for the brain handlers: it records every call and answers from a
// script, plus a fixture that installs it as the process's model and captures the log.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "brain/server.h"
#include "shared/chat_model.h"
#include "shared/json.h"

namespace brain_test {

struct RecordedCall {
  std::vector<sidecar::ChatMessage> messages;
  sidecar::JsonValue max_tokens;
  double temperature = -1.0;
  std::vector<std::string> stop;

  std::string system() const { return messages.at(0).content.as_string(); }
  std::string user() const { return messages.at(1).content.as_string(); }
};

// One scripted reply: a completion, or a failure of the model call with this message.
struct Reply {
  sidecar::ChatCompletion completion;
  std::string failure;  // non-empty: the call throws std::runtime_error(failure)
};

inline Reply answer(std::string content, std::string finish_reason = "stop", int64_t prompt_tokens = 11,
                    int64_t completion_tokens = 7) {
  return Reply{{std::move(content), std::move(finish_reason), prompt_tokens, completion_tokens}, ""};
}
inline Reply failure(std::string message) { return Reply{{}, std::move(message)}; }

class ScriptedModel : public sidecar::ChatModel {
 public:
  std::vector<RecordedCall> calls;
  std::deque<Reply> script;

  sidecar::ChatCompletion complete(const std::vector<sidecar::ChatMessage>& messages,
                                   const sidecar::JsonValue& max_tokens, double temperature,
                                   const std::vector<std::string>& stop) override {
    calls.push_back({messages, max_tokens, temperature, stop});
    if (script.empty()) throw std::runtime_error("scripted model: no reply left");
    Reply reply = std::move(script.front());
    script.pop_front();
    if (!reply.failure.empty()) throw std::runtime_error(reply.failure);
    return reply.completion;
  }
};

// Installs a ScriptedModel as brain::model (MODEL_LOADED true) and captures standard error.
// Tests that want stub mode call stub_mode().
class BrainTest : public ::testing::Test {
 protected:
  ScriptedModel* model_ = nullptr;

  void SetUp() override {
    auto scripted = std::make_unique<ScriptedModel>();
    model_ = scripted.get();
    brain::model = std::move(scripted);
    brain::MODEL_LOADED = true;
    ::testing::internal::CaptureStderr();
    capturing_ = true;
  }

  void TearDown() override {
    if (capturing_) ::testing::internal::GetCapturedStderr();
    brain::model.reset();
    brain::MODEL_LOADED = false;
    model_ = nullptr;
  }

  void stub_mode() {
    brain::model.reset();
    model_ = nullptr;
    brain::MODEL_LOADED = false;
  }

  void script(std::initializer_list<Reply> replies) {
    for (const Reply& r : replies) model_->script.push_back(r);
  }

  // The log lines written so far (capture then restarts), each without the "[sidecar] "
  // prefix and its line feed; the seconds of a timing line are replaced by "<t>" so that lines
  // compare exactly. A line that lacks the prefix is kept whole, so that it shows.
  std::vector<std::string> log_lines() {
    std::string captured = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    static const std::regex TIMING(
        "^((?:Brain inference|Score inference|CV analysis|Brain run_prompt): )[0-9]+\\.[0-9]{2}s");
    static const std::string PREFIX = "[sidecar] ";
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < captured.size()) {
      size_t end = captured.find('\n', start);
      if (end == std::string::npos) end = captured.size();
      std::string line = captured.substr(start, end - start);
      if (line.rfind(PREFIX, 0) == 0) line.erase(0, PREFIX.size());
      lines.push_back(std::regex_replace(line, TIMING, "$1<t>s"));
      start = end + 1;
    }
    return lines;
  }

 private:
  bool capturing_ = false;
};

inline sidecar::JsonObject object(std::string_view json) { return sidecar::parse_json(json).as_object(); }
inline sidecar::JsonValue value(std::string_view json) { return sidecar::parse_json(json); }

// The message of the failure that fn raises, or "" when it raises none.
template <typename Failure, typename Fn>
std::string failure_message(Fn&& fn) {
  try {
    fn();
  } catch (const Failure& e) {
    return e.what();
  }
  return "";
}

}  // namespace brain_test
