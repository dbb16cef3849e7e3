// The model-call step: the timing line, the answer in the log, and the retry after a length
// cut, over the stand-in model.
#include "shared/channel/model_call.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "shared/channel/failure.h"
#include "shared/text/render.h"
#include "support/fake_model.h"
#include "support/log_capture.h"

namespace {

using sidecar::JsonValue;
using ::testing::ElementsAre;
using testsupport::answer;
using testsupport::FakeModel;
using testsupport::Reply;

// Quotes an answer cut to five characters, so {"a": 1} is logged as '{"a":'... while the four
// characters of a {b are shown whole, without dots.
std::string shown(std::string_view text) { return sidecar::quote_cut(text, 5); }

// Token limit and temperature differ from those in request() (64 against 100, 0.5 against 0.0), so
// the assertions on the second call can tell which of the two it was built from.
const sidecar::LengthRetry RETRY = {
    .opening = "{",
    .notice = "Retrying...",
    .system_prompt = "Only JSON.",
    .max_tokens = 64,
    .temperature = 0.5,
    .response_label = "Retry response: ",
};

// The system message comes first and the user message second; the last test compares messages by
// these positions.
sidecar::ModelRequest request() {
  return {{{"system", JsonValue("S")}, {"user", JsonValue("U")}}, JsonValue(100), 0.0, {"</end>"}};
}

// The log's lines with the seconds of the timing line replaced by "<t>".
std::vector<std::string> lines(const std::string& log) {
  // Only a time with exactly two decimals is replaced, so a change in that format leaves the line
  // as it is and the comparison of the logs fails.
  static const std::regex SECONDS(": [0-9]+\\.[0-9]{2}s \\|");
  std::vector<std::string> out;
  size_t start = 0;
  while (start < log.size()) {
    // Relies on the log ending in a newline: after the last line, end + 1 equals log.size() and
    // the loop stops. An empty log gives no lines.
    const size_t end = log.find('\n', start);
    out.push_back(std::regex_replace(log.substr(start, end - start), SECONDS, ": <t>s |"));
    start = end + 1;
  }
  return out;
}

TEST(ModelCall, TimingLineAnswerAndRetry) {
  struct Case {
    const char* name;
    std::string detail;
    bool log_finish;
    bool retry;
    // One reply for each call the model should get, so the length of this list is also the
    // expected number of calls.
    std::vector<Reply> replies;
    std::string answer;
    std::vector<std::string> log;
  };
  // Together the cases fix when a second call is made: retry settings are given, the finish is
  // "length", and the answer holds no "{" anywhere, not just at its start. The retry's own answer
  // is final even if it is cut too, and it gets no timing line.
  const std::vector<Case> cases = {
      {"plain",
       "",
       true,
       false,
       {answer("{\"a\": 1}", "stop", 3, 4)},
       "{\"a\": 1}",
       {"[sidecar] Call: <t>s | tokens: 3p+4c | finish=stop", "[sidecar] Answer: '{\"a\":'..."}},
      {"detail, no finish",
       " | actions=2",
       false,
       false,
       {answer("x", "length")},
       "x",
       {"[sidecar] Call: <t>s | tokens: 11p+7c | actions=2", "[sidecar] Answer: 'x'"}},
      {"cut before the opening: one retry",
       "",
       true,
       true,
       {answer("hmm", "length"), answer("{}", "length")},
       "{}",
       {"[sidecar] Call: <t>s | tokens: 11p+7c | finish=length", "[sidecar] Answer: 'hmm'", "[sidecar] Retrying...",
        "[sidecar] Retry response: '{}'"}},
      {"cut before the opening, the retry's prompt too long: the first answer",
       "",
       true,
       true,
       {answer("hmm", "length", 8192, 1), testsupport::too_long("prompt has 8201 tokens, the context holds 8192")},
       "hmm",
       {"[sidecar] Call: <t>s | tokens: 8192p+1c | finish=length", "[sidecar] Answer: 'hmm'", "[sidecar] Retrying...",
        "[sidecar] Retry skipped: prompt has 8201 tokens, the context holds 8192; the first answer is read"}},
      {"cut after the opening: no retry",
       "",
       true,
       true,
       {answer("a {b", "length")},
       "a {b",
       {"[sidecar] Call: <t>s | tokens: 11p+7c | finish=length", "[sidecar] Answer: 'a {b'"}},
      {"finished: no retry",
       "",
       true,
       true,
       {answer("hmm", "stop")},
       "hmm",
       {"[sidecar] Call: <t>s | tokens: 11p+7c | finish=stop", "[sidecar] Answer: 'hmm'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModel model;
    for (const Reply& r : c.replies) model.script.push_back(r);
    testsupport::LogCapture log;
    const std::string text =
        sidecar::call_model(model, request(),
                            {.label = "Call",
                             .detail = c.detail,
                             .log_finish = c.log_finish,
                             .response_label = "Answer: ",
                             .shown = shown,
                             .retry = c.retry ? std::optional<sidecar::LengthRetry>(RETRY) : std::nullopt});
    EXPECT_EQ(text, c.answer);
    EXPECT_EQ(lines(log.take()), c.log);
    // Stops the test here on a wrong count, because calls[0] and calls[1] are indexed below. A
    // retry refused as too long counts as a call as well.
    ASSERT_EQ(model.calls.size(), c.replies.size());
    EXPECT_EQ(model.calls[0].system(), "S");
    EXPECT_EQ(model.calls[0].max_tokens, JsonValue(100));
    // The retry takes its system prompt, token limit and temperature from RETRY, but keeps the
    // user message and stop strings of the first request.
    if (c.replies.size() == 2) {
      const testsupport::RecordedCall& retry = model.calls[1];
      EXPECT_EQ(retry.system(), "Only JSON.");
      EXPECT_EQ(retry.user(), "U");
      EXPECT_EQ(retry.max_tokens, JsonValue(64));
      EXPECT_EQ(retry.temperature, 0.5);
      EXPECT_THAT(retry.stop, ElementsAre("</end>"));
    }
  }
}

TEST(ModelCall, RetryWithoutSystemPromptAsksTheSameMessagesAndFailuresPassOut) {
  sidecar::LengthRetry same = RETRY;
  same.system_prompt.reset();
  const sidecar::ModelCall call = {
      .label = "Call", .detail = "", .log_finish = true, .response_label = "Answer: ", .shown = shown, .retry = same};
  FakeModel model;
  testsupport::LogCapture log;
  // The empty first answer has no "{", so its length cut leads to the retry.
  model.script = {answer("", "length"), answer("{}")};
  EXPECT_EQ(sidecar::call_model(model, request(), call), "{}");
  ASSERT_EQ(model.calls.size(), 2u);
  EXPECT_EQ(model.calls[1].messages[0].content, model.calls[0].messages[0].content);
  EXPECT_EQ(model.calls[1].messages[1].content, model.calls[0].messages[1].content);

  model.script = {testsupport::failure("broke")};
  EXPECT_THROW(sidecar::call_model(model, request(), call), sidecar::InternalError);
  // Unlike a retry whose prompt is too long, a retry that fails in another way does not fall back
  // to the first answer.
  model.script = {answer("", "length"), testsupport::failure("retry broke")};
  EXPECT_THROW(sidecar::call_model(model, request(), call), sidecar::InternalError);
  // A first prompt longer than the context fails the call as before.
  model.script = {testsupport::too_long("prompt has 9000 tokens, the context holds 8192")};
  EXPECT_THROW(sidecar::call_model(model, request(), call), sidecar::PromptTooLong);
  // Calls add up over the scripts: 2 for the retry, 1 for the first failure, 2 for the failed
  // retry and 1 for the long prompt. A failure therefore leads to no further attempt.
  EXPECT_EQ(model.calls.size(), 6u);
}

}  // namespace
