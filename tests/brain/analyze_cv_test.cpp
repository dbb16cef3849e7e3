// analyze_cv with a scripted model.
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

// The result the handler falls back to, as exact JSON text. Tests compare it with write_json
// output, so key order and spacing count.
const char* const EMPTY_CV = R"({"summary": "", "auto_fill_rules": []})";

// Holds one valid request. The tests here change or reuse params_ freely because GoogleTest builds
// a new fixture for each test.
class AnalyzeCvTest : public BrainTest {
 protected:
  sidecar::JsonObject params_ = object(R"({"cv_text": "Jane Doe\nGo engineer", "system_prompt": "Extract facts."})");
};

// An empty value counts as missing: "" for cv_text, and even [] for system_prompt. The first case
// lacks both parameters yet names cv_text, which pins the order of the checks.
TEST_F(AnalyzeCvTest, RequiredParametersInOrderAlsoInStubMode) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"cv_text": ""})", "Missing 'cv_text' parameter"},
      {R"({"system_prompt": "s"})", "Missing 'cv_text' parameter"},
      {R"({"cv_text": "cv", "system_prompt": []})", "Missing 'system_prompt' parameter"},
  };
  // The loaded pass must come first: nothing switches stub mode off again, and the checks after
  // the loop rely on it being on.
  for (bool loaded : {true, false}) {
    if (!loaded) stub_mode();
    for (const auto& [params, message] : cases) {
      SCOPED_TRACE(params);
      const auto request = object(params);
      // Only InvalidParams is caught here. Another exception type escapes and fails the test, and
      // no exception gives "", which matches no expected message.
      EXPECT_EQ(failure_message<sidecar::InvalidParams>([&] { brain::handle_analyze_cv(request); }), message);
    }
  }
  EXPECT_EQ(write_json(brain::handle_analyze_cv(params_)), EMPTY_CV);
  // Exactly one line, so the refusals in stub mode just before it logged nothing.
  EXPECT_THAT(log_lines(), ElementsAre("[STUB] analyze_cv \u2192 empty result"));
}

TEST_F(AnalyzeCvTest, CallAndLog) {
  // A cv_text that is not a string is still accepted; it reaches the user message in Python
  // notation, with single quotes, as {'name': 'Jane'}.
  params_.set("cv_text", value(R"({"name": "Jane"})"));
  // The counts 900 and 40 come back in the log as "900p+40c".
  script({answer(R"({"summary": "Go engineer", "auto_fill_rules": [{"key": "Name", "value": "Jane"}]})", "length", 900,
                 40)});
  EXPECT_EQ(write_json(brain::handle_analyze_cv(params_)),
            R"({"summary": "Go engineer", "auto_fill_rules": [{"key": "Name", "value": "Jane"}]})");
  ASSERT_EQ(model_->calls.size(), 1u);  // no retry, whatever the finish reason
  const RecordedCall& call = model_->calls[0];
  EXPECT_EQ(call.system(), "Extract facts.");
  EXPECT_EQ(call.user(),
            "Analyze this resume and extract facts as auto-fill rules:\n\n{'name': 'Jane'}\n\n"
            "Respond with ONLY a JSON object. /no_think");
  EXPECT_EQ(call.max_tokens, JsonValue(1024));
  EXPECT_EQ(call.temperature, 0.0);
  EXPECT_THAT(call.stop, IsEmpty());
  EXPECT_THAT(
      log_lines(),
      ElementsAre(
          "CV analysis: <t>s | tokens: 900p+40c",
          R"(CV analysis response: '{"summary": "Go engineer", "auto_fill_rules": [{"key": "Name", "value": "Jane"}]}')"));
}

TEST_F(AnalyzeCvTest, ResponseLogIsCutAt300CodePoints) {
  // Both sides of the limit: 300 characters are logged whole, while 301 are logged as the first
  // 300, with "..." after the closing quote.
  for (const auto& [length, logged] : std::vector<std::pair<size_t, std::string>>{
           {300, quoted(std::string(300, 'a'))}, {301, quoted(std::string(300, 'a'), true)}}) {
    script({answer(std::string(length, 'a'))});
    brain::handle_analyze_cv(params_);
    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "CV analysis response: " + logged);
    // The failure line is not cut: for the 301-character answer it repeats all 301.
    EXPECT_EQ(lines[2],
              "Failed to parse CV analysis output: No JSON object found in: '" + std::string(length, 'a') + "'");
  }
}

TEST_F(AnalyzeCvTest, ReadsSummaryAndRules) {
  // A rule survives only as an object whose key and value are both non-empty: "", 0 and an absent
  // value drop it, and extra members are stripped. A string or object in place of the list gives
  // no rules without failing. An absent summary becomes "", but an explicit null stays null.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"summary": "S", "auto_fill_rules": [{"key": "Email", "value": ""}, "text",
                                                {"key": "Age", "value": 5, "extra": 1}]})",
       R"({"summary": "S", "auto_fill_rules": [{"key": "Age", "value": 5}]})"},
      {R"({"auto_fill_rules": [{"value": "v", "key": "k"}, {"key": "k2"}, {"key": 0, "value": "v"},
                               {"key": ["a"], "value": {"x": null}}, 7, null, [1]]})",
       R"({"summary": "", "auto_fill_rules": [{"key": "k", "value": "v"}, {"key": ["a"], "value": {"x": null}}]})"},
      {R"({"summary": "S", "auto_fill_rules": "abc"})", R"({"summary": "S", "auto_fill_rules": []})"},
      {R"({"summary": "S", "auto_fill_rules": {"key": "k", "value": "v"}})",
       R"({"summary": "S", "auto_fill_rules": []})"},
      {R"({"summary": {"years": 5}})", R"({"summary": {"years": 5}, "auto_fill_rules": []})"},
      {R"({"summary": null, "auto_fill_rules": []})", R"({"summary": null, "auto_fill_rules": []})"},
      {"{}", EMPTY_CV},
  };
  for (const auto& [content, expected] : cases) {
    SCOPED_TRACE(content);
    script({answer(content)});
    EXPECT_EQ(write_json(brain::handle_analyze_cv(params_)), expected);
    // Timing and response lines only; a third would report a parse failure. Reading the log also
    // empties it, so each case counts its own lines.
    EXPECT_EQ(log_lines().size(), 2u);
  }
}

TEST_F(AnalyzeCvTest, UnreadableAnswerGivesTheEmptyResult) {
  // answer -> the reason in the log line; a summary read before the failure is dropped too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"summary": "S", "auto_fill_rules": null})", "'auto_fill_rules' is not a list: None"},
      {R"({"summary": "S", "auto_fill_rules": 5})", "'auto_fill_rules' is not a list: 5"},
      {R"({"summary": "S", "auto_fill_rules": true})", "'auto_fill_rules' is not a list: True"},
      {"no facts", "No JSON object found in: 'no facts'"},
  };
  // Unlike a string or an object, null, a number or a boolean as the rules fails the whole answer,
  // and the reason shows the value in Python notation.
  for (const auto& [content, reason] : cases) {
    SCOPED_TRACE(content);
    script({answer(content)});
    EXPECT_EQ(write_json(brain::handle_analyze_cv(params_)), EMPTY_CV);
    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "Failed to parse CV analysis output: " + reason);
  }
}

TEST_F(AnalyzeCvTest, ModelFailurePropagates) {
  script({failure("cv failed")});
  // A failure of the model call itself is not turned into the empty result, as an unreadable
  // answer is; it reaches the caller with its message intact.
  EXPECT_EQ(failure_message<std::runtime_error>(
                [] { brain::handle_analyze_cv(object(R"({"cv_text": "c", "system_prompt": "s"})")); }),
            "cv failed");
  // The failed call is recorded too, so a count of one means it was not tried again.
  EXPECT_EQ(model_->calls.size(), 1u);
}

}  // namespace
}  // namespace brain_test
