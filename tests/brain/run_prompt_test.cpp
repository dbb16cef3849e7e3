// run_prompt with a scripted model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brain/handlers.h"
#include "brain_test.h"
#include "shared/channel/failure.h"
#include "shared/text/json.h"
#include "shared/text/render.h"

namespace brain_test {
namespace {

// Calls brain::handle_run_prompt directly on a model that plays back scripted replies and records
// each call. A test queues replies with script, runs the handler, then checks the returned JSON,
// the recorded calls and the log. The base parameters are complete and valid, and tests replace
// single members of a copy or of the fixture's own. Recorded calls add up within a test until they
// are cleared, so the expected counts depend on that.
class RunPromptTest : public BrainTest {
 protected:
  sidecar::JsonObject params_ = object(R"({"page_text": "Job: SRE at ACME", "system_prompt": "Extract the job."})");
};

TEST_F(RunPromptTest, RequiredParametersInOrderAlsoInStubMode) {
  // An empty text counts as missing. The second case lacks both texts and still names page_text,
  // which fixes the order of the checks.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "Missing 'page_text' parameter"},
      {R"({"page_text": "", "system_prompt": "", "max_tokens": 5})", "Missing 'page_text' parameter"},
      {R"({"page_text": "p"})", "Missing 'system_prompt' parameter"},
  };
  // The pass with the model loaded has to come first: stub mode stays on afterwards, and the call
  // below the loop relies on it. The single log line expected there also shows that the rejected
  // requests logged nothing.
  for (bool loaded : {true, false}) {
    if (!loaded) stub_mode();
    for (const auto& [params, message] : cases) {
      SCOPED_TRACE(params);
      const auto request = object(params);
      EXPECT_EQ(failure_message<sidecar::InvalidParams>([&] { brain::handle_run_prompt(request); }), message);
    }
  }
  EXPECT_EQ(write_json(brain::handle_run_prompt(params_)), R"({"result": {}})");
  EXPECT_THAT(log_lines(), ElementsAre("[STUB] run_prompt \u2192 mock empty result"));
}

TEST_F(RunPromptTest, MaxTokensIsHandedOverUnchanged) {
  // Only an absent max_tokens becomes 1024. Null, 0, a text and a fraction reach the model call as
  // they are, so the handler neither checks nor converts them.
  const std::vector<std::pair<std::string, JsonValue>> cases = {
      {"{}", JsonValue(1024)},
      {R"({"max_tokens": 64})", JsonValue(64)},
      {R"({"max_tokens": null})", JsonValue()},
      {R"({"max_tokens": 0})", JsonValue(0)},
      {R"({"max_tokens": "many"})", JsonValue("many")},
      {R"({"max_tokens": 12.5})", JsonValue(12.5)},
  };
  for (const auto& [members, max_tokens] : cases) {
    SCOPED_TRACE(members);
    sidecar::JsonObject params = params_;
    for (const auto& [key, member] : object(members)) params.set(key, member);
    // Without this the call of the previous case would still be at index 0 and the count would be
    // 2.
    model_->calls.clear();
    script({answer(R"({"ok": true})")});
    brain::handle_run_prompt(params);
    ASSERT_EQ(model_->calls.size(), 1u);
    EXPECT_EQ(model_->calls[0].max_tokens, max_tokens);
    EXPECT_EQ(model_->calls[0].system(), "Extract the job.");
    EXPECT_EQ(model_->calls[0].user(), "Job: SRE at ACME\n\nRespond with ONLY a JSON object. /no_think");
    EXPECT_EQ(model_->calls[0].temperature, 0.0);
    EXPECT_THAT(model_->calls[0].stop, IsEmpty());
  }
}

struct PromptCase {
  const char* name;
  std::vector<Reply> replies;
  std::string result;
  std::vector<std::string> log_after;  // after the timing line
};

// The failure message of reading this answer.
std::string extract_failure(const std::string& text) {
  // The expected text comes from the parser itself, so cases using it check that the handler
  // passes the message on, not how it is worded.
  return failure_message<sidecar::InvalidParams>([&] { brain::_extract_json(text); });
}

TEST_F(RunPromptTest, AnswersAndRetries) {
  // Holds an opening brace but no complete answer. With finish reason "length" it shows that a
  // brace anywhere in the text rules out the retry, even when reading the text then fails.
  const std::string cut_with_brace = R"(I think {maybe} the answer is {"a": 1)";
  const std::string retry_line = "Brain run_prompt stuck in thinking (hit max_tokens). Retrying with forced JSON...";
  const std::vector<PromptCase> cases = {
      {"object",
       {answer(R"({"title": "SRE", "tags": ["go"]})")},
       R"({"result": {"title": "SRE", "tags": ["go"]}})",
       {R"(Brain run_prompt response: '{"title": "SRE", "tags": ["go"]}'...)"}},
      {"empty object has no error", {answer("{}")}, R"({"result": {}})", {"Brain run_prompt response: '{}'..."}},
      {"short answer logged whole with dots",
       {answer("0123456789")},
       R"({"result": {}, "error": "No JSON object found in: '0123456789'"})",
       {"Brain run_prompt response: '0123456789'...",
        "Failed to parse run_prompt output: No JSON object found in: '0123456789'"}},
      {"cut with a brace in the words is not retried",
       {answer(cut_with_brace, "length")},
       write_json(sidecar::JsonObject{{"result", sidecar::JsonObject()}, {"error", extract_failure(cut_with_brace)}}),
       {R"(Brain run_prompt response: 'I think {maybe} the answer is {"a": 1'...)",
        "Failed to parse run_prompt output: " + extract_failure(cut_with_brace)}},
      {"cut without a brace is retried",
       {answer("<think>long thoughts", "length"), answer(R"({"a": 1})", "stop")},
       R"({"result": {"a": 1}})",
       {"Brain run_prompt response: '<think>long thoughts'...", retry_line,
        R"(Brain run_prompt retry response: '{"a": 1}'...)"}},
      {"retry unreadable: error for the retry text",
       {answer("hmm", "length"), answer("still hmm", "length")},
       R"({"result": {}, "error": "No JSON object found in: 'still hmm'"})",
       {"Brain run_prompt response: 'hmm'...", retry_line, "Brain run_prompt retry response: 'still hmm'...",
        "Failed to parse run_prompt output: No JSON object found in: 'still hmm'"}},
  };
  // The log shows <t> in place of the measured time, which varies between runs. 11 and 7 are the
  // token counts of a scripted answer that names none.
  const Retry retry{"Brain run_prompt: <t>s | tokens: 11p+7c | finish=", "Output ONLY a JSON object. No other text.", 512};
  for (const PromptCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_answers(retry, [&] { return brain::handle_run_prompt(params_); }, c.replies, c.result, c.log_after);
  }
}

TEST_F(RunPromptTest, RetryUses512WhateverWasAsked) {
  params_.set("max_tokens", JsonValue(64));
  // An empty answer cut by the limit has no brace, so it is retried. The second call gets 512
  // although 64 was asked, so the retry limit may exceed the caller's.
  script({answer("", "length"), answer(R"({"x": 1})")});
  EXPECT_EQ(write_json(brain::handle_run_prompt(params_)), R"({"result": {"x": 1}})");
  ASSERT_EQ(model_->calls.size(), 2u);
  EXPECT_EQ(model_->calls[0].max_tokens, JsonValue(64));
  EXPECT_EQ(model_->calls[1].max_tokens, JsonValue(512));
}

TEST_F(RunPromptTest, ResponseLogIsCutAt200CodePoints) {
  // 150 letters, one dash and 49 more letters make 200 code points. The dash takes three bytes in
  // UTF-8, so a cut at 200 bytes would keep only 47 of the last letters.
  const std::string long_text = std::string(150, 'b') + "\u2014" + std::string(100, 'c');
  script({answer(long_text)});
  brain::handle_run_prompt(params_);
  const std::vector<std::string> lines = log_lines();
  // The first line is the timing line, so the response is expected at index 1.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "Brain run_prompt response: '" + std::string(150, 'b') + "\u2014" + std::string(49, 'c') + "'...");
}

TEST_F(RunPromptTest, ModelFailurePropagatesFromTheCallAndTheRetry) {
  const auto run = [] { brain::handle_run_prompt(object(R"({"page_text": "p", "system_prompt": "s"})")); };
  script({failure("prompt failed")});
  EXPECT_EQ(failure_message<std::runtime_error>(run), "prompt failed");
  script({answer("thinking", "length"), failure("prompt retry failed")});
  EXPECT_EQ(failure_message<std::runtime_error>(run), "prompt retry failed");
  // One call from the first run and two from the second, as calls are not cleared in between. A
  // failed call is therefore not retried, whereas a cut answer is.
  EXPECT_EQ(model_->calls.size(), 3u);
}

}  // namespace
}  // namespace brain_test
