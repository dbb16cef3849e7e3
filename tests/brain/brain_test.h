// The fixture of the brain handler tests: the stand-in model installed as brain::model, and
// the log read as lines.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "brain/server.h"
#include "shared/text/json.h"
#include "support/fake_model.h"

namespace brain_test {

using sidecar::JsonValue;
using sidecar::write_json;
using testsupport::answer;
using testsupport::failure;
using testsupport::RecordedCall;
using testsupport::Reply;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// How a handler asks the model again for an answer it cannot read: the start of its timing log
// line (the finish reason of the first answer ends it), and the retry's system prompt and token
// limit.
struct Retry {
  std::string timing;
  std::string system;
  int max_tokens = 0;
};

class BrainTest : public testsupport::HandlerTest {
 protected:
  BrainTest() : HandlerTest(brain::model, brain::MODEL_LOADED) {}

  // The log lines written so far (capture then restarts), each without the "[sidecar] "
  // prefix and its line feed; the seconds of a timing line are replaced by "<t>" so that lines
  // compare exactly. A line that lacks the prefix is kept whole, so that it shows.
  std::vector<std::string> log_lines() {
    const std::string captured = log_.take();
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

  // One case of a handler's answers: the model gives `replies` in turn (an answer, and where the
  // handler asks again, the retry's); the handler gives `result` (as JSON text) and logs its
  // timing line, then `log_after`. A retry asks the first call's user message again, as `retry`
  // says, at temperature 0.6 without stop strings.
  void expect_answers(const Retry& retry, const std::function<JsonValue()>& handle, const std::vector<Reply>& replies,
                      const std::string& result, const std::vector<std::string>& log_after) {
    model_->calls.clear();
    for (const Reply& r : replies) model_->script.push_back(r);
    EXPECT_EQ(write_json(handle()), result);
    EXPECT_EQ(model_->calls.size(), replies.size());
    EXPECT_THAT(model_->script, IsEmpty());
    std::vector<std::string> lines = log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], retry.timing + replies[0].completion.finish_reason);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), log_after);
    if (replies.size() == 2) {
      const RecordedCall& asked_again = model_->calls.at(1);
      EXPECT_EQ(asked_again.system(), retry.system);
      EXPECT_EQ(asked_again.user(), model_->calls.at(0).user());
      EXPECT_EQ(asked_again.max_tokens, JsonValue(retry.max_tokens));
      EXPECT_EQ(asked_again.temperature, 0.6);
      EXPECT_THAT(asked_again.stop, IsEmpty());
    }
  }
};

inline sidecar::JsonObject object(std::string_view json) { return sidecar::parse_json(json).as_object(); }
inline sidecar::JsonValue value(std::string_view json) { return sidecar::parse_json(json); }

// The text in single quotes, as the handlers log an answer; `cut` adds the "..." of one cut short.
inline std::string quoted(const std::string& text, bool cut = false) {
  std::string out = "'";
  out += text;
  out += cut ? "'..." : "'";
  return out;
}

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
