// A stand-in chat model for the handler tests of both sidecars: it records every call and
// answers from a script. HandlerTest installs it as a sidecar's model and captures the log.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shared/channel/failure.h"
#include "shared/engine/chat_model.h"
#include "shared/text/json.h"
#include "support/log_capture.h"

namespace testsupport {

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
  std::string failure;    // non-empty: the call throws sidecar::InternalError(failure)
  bool too_long = false;  // the failure is a sidecar::PromptTooLong
};

inline Reply answer(std::string content, std::string finish_reason = "stop", int64_t prompt_tokens = 11,
                    int64_t completion_tokens = 7) {
  return Reply{{std::move(content), std::move(finish_reason), prompt_tokens, completion_tokens}, ""};
}
inline Reply failure(std::string message) { return Reply{{}, std::move(message)}; }
// The failure of a prompt longer than the context.
inline Reply too_long(std::string message) { return Reply{{}, std::move(message), true}; }

class FakeModel : public sidecar::ChatModel {
 public:
  std::vector<RecordedCall> calls;
  std::deque<Reply> script;

  // A call with no reply left in the script fails like a model that broke down.
  sidecar::ChatCompletion complete(const std::vector<sidecar::ChatMessage>& messages,
                                   const sidecar::JsonValue& max_tokens, double temperature,
                                   const std::vector<std::string>& stop, const sidecar::Work& = {}) override {
    calls.push_back({messages, max_tokens, temperature, stop});
    if (script.empty()) throw sidecar::InternalError("stand-in model: no reply left");
    Reply reply = std::move(script.front());
    script.pop_front();
    if (reply.too_long) throw sidecar::PromptTooLong(reply.failure);
    if (!reply.failure.empty()) throw sidecar::InternalError(reply.failure);
    return reply.completion;
  }
};

// Installs a FakeModel as a sidecar's model (its model slot, and its loaded flag set) and
// captures the log, for the life of each test. Tests that want stub mode call stub_mode().
class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest(std::unique_ptr<sidecar::ChatModel>& model_slot, bool& model_loaded)
      : model_slot_(model_slot), model_loaded_(model_loaded) {}

  void SetUp() override {
    auto fake = std::make_unique<FakeModel>();
    model_ = fake.get();
    model_slot_ = std::move(fake);
    model_loaded_ = true;
  }

  void TearDown() override {
    model_slot_.reset();
    model_loaded_ = false;
    model_ = nullptr;
  }

  void stub_mode() {
    model_slot_.reset();
    model_ = nullptr;
    model_loaded_ = false;
  }

  void script(std::initializer_list<Reply> replies) {
    for (const Reply& r : replies) model_->script.push_back(r);
  }

  FakeModel* model_ = nullptr;
  LogCapture log_;

 private:
  std::unique_ptr<sidecar::ChatModel>& model_slot_;
  bool& model_loaded_;
};

}  // namespace testsupport
