// decide_action with a scripted model: parameter checks, stub mode, the framed user message,
// the call settings, the forced-JSON retry, the results and the log.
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

// Drives brain::handle_decide_action without a real model: a test queues replies with script(),
// calls the handler, then compares the returned JSON, the recorded model calls and the captured
// log. The recorded calls pile up across the calls of one test, so checks look at the last one or
// count them all. The tables spell out the exact wording of prompts, reasons and log lines, so a
// change of a single character in the handler's text shows up here.
const char* const RETRY_SYSTEM = "Output ONLY a JSON object with an 'action' key. No other text.";

// GoogleTest builds a new fixture for each test, so a test may change params_ without affecting
// the others. The base request holds just the three required members; profile and history are
// optional and are added where a test needs them.
class DecideActionTest : public BrainTest {
 protected:
  sidecar::JsonObject params_ = object(R"({"page_elements": "[0] button 'Apply'", "task": "Apply to the job",
                                           "system_prompt": "You are a browser agent."})");
};

// A member that is present but empty counts as missing: "", 0, [], null and {} all fail like an
// absent key. The first failing parameter in the order page_elements, task, system_prompt names
// the error, so the request with both page_elements and task empty reports page_elements.
TEST_F(DecideActionTest, RequiredParametersInOrderAlsoInStubMode) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "Missing 'page_elements' parameter"},
      {R"({"page_elements": "", "task": ""})", "Missing 'page_elements' parameter"},
      {R"({"page_elements": 0, "task": "t", "system_prompt": "s"})", "Missing 'page_elements' parameter"},
      {R"({"page_elements": [], "task": "t", "system_prompt": "s"})", "Missing 'page_elements' parameter"},
      {R"({"page_elements": "p", "task": null, "system_prompt": "s"})", "Missing 'task' parameter"},
      {R"({"page_elements": "p", "task": "t"})", "Missing 'system_prompt' parameter"},
      {R"({"page_elements": "p", "task": "t", "system_prompt": {}, "profile": "x"})",
       "Missing 'system_prompt' parameter"},
  };
  for (bool loaded : {true, false}) {
    // The loaded round has to come first, because nothing in this test switches stub mode back
    // off.
    if (!loaded) stub_mode();
    for (const auto& [params, message] : cases) {
      SCOPED_TRACE(params + (loaded ? " (loaded)" : " (stub)"));
      const auto request = object(params);
      EXPECT_EQ(failure_message<sidecar::InvalidParams>([&] { brain::handle_decide_action(request); }), message);
    }
  }
  // Covers both rounds: a refused request leaves no trace, so in stub mode the parameter check
  // must run before the [STUB] line is written.
  EXPECT_THAT(log_lines(), IsEmpty());
}

TEST_F(DecideActionTest, StubModeAnswersNeedVision) {
  stub_mode();
  EXPECT_EQ(write_json(brain::handle_decide_action(params_)),
            R"j({"action": "need_vision", "reason": "Brain model not loaded (stub mode)", "stub": true})j");
  // A task that is not text is logged in Python's display form, with single quotes around keys and
  // strings, and not as JSON.
  params_.set("task", value(R"({"goal": "apply", "n": [1]})"));
  brain::handle_decide_action(params_);
  EXPECT_THAT(log_lines(),
              ElementsAre("[STUB] decide_action: task='Apply to the job' \u2192 mock need_vision",
                          "[STUB] decide_action: task='{'goal': 'apply', 'n': [1]}' \u2192 mock need_vision"));
}

// The sections come in a fixed order: task, profile, page, previous actions, closing instruction.
// An empty or null profile or history drops its heading too, while a value that is not text is
// shown in Python's form, so true becomes True and [1, null] becomes [1, None].
TEST_F(DecideActionTest, FramesTheUserMessage) {
  struct Case {
    const char* name;
    std::string extra;  // members added to the base params
    std::string user;
  };
  const std::string tail = "Respond with ONLY a JSON object. /no_think";
  const std::string base = "Task: Apply to the job\n\n";
  const std::string page = "Page Elements:\n[0] button 'Apply'\n\n";
  const std::vector<Case> cases = {
      {"neither profile nor history", "{}", base + page + tail},
      {"empty profile and history", R"({"profile": "", "history": []})", base + page + tail},
      {"null profile and history", R"({"profile": null, "history": null})", base + page + tail},
      {"empty text history", R"({"history": "", "profile": {}})", base + page + tail},
      {"text profile", R"({"profile": "Jane, engineer"})", base + "User Profile:\nJane, engineer\n\n" + page + tail},
      {"object profile in display form", R"({"profile": {"role": "engineer", "skills": ["go", "sql"]}})",
       base + "User Profile:\n{'role': 'engineer', 'skills': ['go', 'sql']}\n\n" + page + tail},
      {"history list", R"({"history": ["click [3]", {"action": "type"}]})",
       base + page + "Previous Actions:\n['click [3]', {'action': 'type'}]\n\n" + tail},
      {"both", R"({"profile": "P", "history": "H"})",
       base + "User Profile:\nP\n\n" + page + "Previous Actions:\nH\n\n" + tail},
      {"numbers and booleans", R"({"profile": 1.5, "history": true, "task": 7, "page_elements": [1, null]})",
       "Task: 7\n\nUser Profile:\n1.5\n\nPage Elements:\n[1, None]\n\nPrevious Actions:\nTrue\n\n" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that a profile or history set by one case does not leak into
    // the next.
    sidecar::JsonObject params = params_;
    // set replaces a member that already exists, which is how the last case turns the base task
    // into 7 and gets "Task: 7".
    for (const auto& [key, member] : object(c.extra)) params.set(key, member);
    script({answer(R"({"action": "done"})")});
    brain::handle_decide_action(params);
    // Must stop the test here, since back() on an empty vector is undefined.
    ASSERT_FALSE(model_->calls.empty());
    const RecordedCall& call = model_->calls.back();
    ASSERT_EQ(call.messages.size(), 2u);
    EXPECT_EQ(call.messages[0].role, "system");
    EXPECT_EQ(call.system(), "You are a browser agent.");
    EXPECT_EQ(call.messages[1].role, "user");
    EXPECT_EQ(call.user(), c.user);
    EXPECT_EQ(call.max_tokens, JsonValue(2048));
    EXPECT_EQ(call.temperature, 0.0);
    EXPECT_THAT(call.stop, IsEmpty());
  }
}

// Unlike the task and the page, which are rendered into text, the system prompt reaches the model
// as the JSON value it came as, even when it is a list.
TEST_F(DecideActionTest, SystemPromptIsHandedOverUnchanged) {
  params_.set("system_prompt", value(R"(["not", "a", "text"])"));
  script({answer(R"({"action": "done"})")});
  brain::handle_decide_action(params_);
  EXPECT_EQ(model_->calls.at(0).messages.at(0).content, value(R"(["not", "a", "text"])"));
}

struct AnswerCase {
  const char* name;
  std::vector<Reply> replies;
  std::string result;                  // JSON text
  std::vector<std::string> log_after;  // log lines after the timing line
};

// A retry needs both a finish reason of "length" and a first answer without the exact characters
// {"action". So { "action": "click"} is asked again although it is a whole object, and an
// unfinished thought that ended with "stop" is not. After a retry only the second answer counts:
// if it can't be read, the parse error quotes the retry's text, and there is no third call.
TEST_F(DecideActionTest, AnswersAndRetries) {
  const std::string retry_line = "Brain stuck in thinking (hit max_tokens). Retrying with forced JSON...";
  const std::vector<AnswerCase> cases = {
      {"object with action, params and reason",
       {answer(R"({"action": "click", "params": {"idx": 3}, "reason": "apply"})")},
       R"({"action": "click", "params": {"idx": 3}, "reason": "apply", "stub": false})",
       {R"(Brain response: '{"action": "click", "params": {"idx": 3}, "reason": "apply"}')"}},
      {"null action is accepted",
       {answer(R"({"action": null})")},
       R"({"action": null, "stub": false})",
       {R"(Brain response: '{"action": null}')"}},
      {"stub from the model keeps its place",
       {answer(R"({"stub": true, "action": "done", "x": 1})")},
       R"({"stub": false, "action": "done", "x": 1})",
       {R"(Brain response: '{"stub": true, "action": "done", "x": 1}')"}},
      {"missing action is not logged",
       {answer(R"({"params": {}, "reason": "?"})")},
       R"({"action": "need_vision", "reason": "Brain output missing 'action' field", "stub": false})",
       {R"(Brain response: '{"params": {}, "reason": "?"}')"}},
      {"no object at all",
       {answer("I cannot tell.")},
       R"({"action": "need_vision", "reason": "Brain output parse error: No JSON object found in: 'I cannot tell.'", "stub": false})",
       {"Brain response: 'I cannot tell.'", "Failed to parse brain output: No JSON object found in: 'I cannot tell.'"}},
      {"stop is never retried",
       {answer("<think>still thinking")},
       R"({"action": "need_vision", "reason": "Brain output parse error: No JSON object found in: '<think>still thinking'", "stub": false})",
       {"Brain response: '<think>still thinking'",
        "Failed to parse brain output: No JSON object found in: '<think>still thinking'"}},
      {"cut answer without an action is retried",
       {answer("<think>hmm hmm", "length"), answer(R"({"action": "scroll"})")},
       R"({"action": "scroll", "stub": false})",
       {"Brain response: '<think>hmm hmm'", retry_line, R"(Brain retry response: '{"action": "scroll"}')"}},
      {"space between brace and action is retried",
       {answer(R"({ "action": "click"})", "length"), answer(R"({"action": "type"})")},
       R"({"action": "type", "stub": false})",
       {R"(Brain response: '{ "action": "click"}')", retry_line, R"(Brain retry response: '{"action": "type"}')"}},
      {"line break between brace and action is retried",
       {answer("{\n\"action\": \"click\"}", "length"), answer(R"({"action": "type"})")},
       R"({"action": "type", "stub": false})",
       {R"(Brain response: '{\n"action": "click"}')", retry_line, R"(Brain retry response: '{"action": "type"}')"}},
      {"retry answer unreadable: parse error for the retry text",
       {answer("thinking...", "length"), answer("still nothing", "length")},
       R"({"action": "need_vision", "reason": "Brain output parse error: No JSON object found in: 'still nothing'", "stub": false})",
       {"Brain response: 'thinking...'", retry_line, "Brain retry response: 'still nothing'",
        "Failed to parse brain output: No JSON object found in: 'still nothing'"}},
      {"repaired answer",
       {answer(R"({"action": "click", "params": {"idx": 2,},})")},
       R"({"action": "click", "params": {"idx": 2}, "stub": false})",
       {R"(Brain response: '{"action": "click", "params": {"idx": 2,},}')",
        "Repaired malformed JSON from brain output"}},
  };
  // What the cases share: the start of the timing line, with the token counts a scripted answer
  // has by default, then the system prompt and the token limit of the retry call.
  const Retry retry{"Brain inference: <t>s | tokens: 11p+7c | finish=", RETRY_SYSTEM, 256};
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_answers(retry, [&] { return brain::handle_decide_action(params_); }, c.replies, c.result, c.log_after);
  }
}

// The counterpart of the retried cases: this answer is also cut by "length", but it contains
// {"action", so one call is all there is. Its braces never close, so reading it fails and the
// result is need_vision, not a click with half its params.
TEST_F(DecideActionTest, CutAnswerWithActionGoesToExtractionUnchanged) {
  script({answer(R"(<think>x</think>{"action": "click", "params": {"idx": 4)", "length", 100, 2048)});
  const JsonValue result = brain::handle_decide_action(params_);
  EXPECT_EQ(model_->calls.size(), 1u);
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(*result.get("action"), JsonValue("need_vision"));
  const std::string reason = result.get("reason")->as_string();
  // Only the two ends of the reason are compared; the parser's own wording between them is left
  // open.
  EXPECT_TRUE(reason.starts_with("Brain output parse error: Invalid JSON: ")) << reason;
  EXPECT_TRUE(reason.ends_with(" in: ''")) << reason;
  const std::vector<std::string> lines = log_lines();
  // Timing, response and parse failure: a fourth line would mean a retry or a repair notice.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Brain inference: <t>s | tokens: 100p+2048c | finish=length");
  // The log and the result carry the same error text behind different prefixes, so the result's
  // prefix is cut off before comparing.
  EXPECT_EQ(lines[2],
            "Failed to parse brain output: " + reason.substr(std::string("Brain output parse error: ").size()));
}

TEST_F(DecideActionTest, ResponseLogIsCutAt200CodePoints) {
  struct Case {
    std::string text;
    std::string logged;
  };
  // Each é takes two bytes in UTF-8, so this is 400 bytes but 200 code points; a limit counted in
  // bytes would cut it in half.
  const std::string e200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\u00e9";
    return s;
  }();
  // The limit is tested from both sides: 200 characters are logged whole, 201 are cut and marked.
  // 199 letters and an emoji make 200 code points in 203 bytes and stay whole, whereas 200 é and
  // an emoji make 201 and lose the emoji.
  const std::vector<Case> cases = {
      {std::string(200, 'a'), quoted(std::string(200, 'a'))},
      {std::string(201, 'a'), quoted(std::string(200, 'a'), true)},
      {e200, quoted(e200)},
      {e200 + "\U0001F600", quoted(e200, true)},
      {std::string(199, 'a') + "\U0001F600", quoted(std::string(199, 'a') + "\U0001F600")},
      {"", "''"},
  };
  for (const Case& c : cases) {
    // The empty finish reason keeps these texts, none of which holds an action, from being
    // retried, and it leaves nothing after "finish=" in the timing line.
    script({answer(c.text, "")});
    brain::handle_decide_action(params_);
    const std::vector<std::string> lines = log_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Brain inference: <t>s | tokens: 11p+7c | finish=");
    EXPECT_EQ(lines[1], "Brain response: " + c.logged);
  }
}

// An exception from the model call is not turned into a need_vision result as unreadable output
// is; it leaves the handler with its message intact.
TEST_F(DecideActionTest, ModelFailurePropagates) {
  script({failure("engine exploded")});
  EXPECT_EQ(failure_message<std::runtime_error>([&] { brain::handle_decide_action(params_); }), "engine exploded");
  // Here the first answer exists but was cut, and the failure comes from the retry. It propagates
  // as well; the handler does not fall back to the first answer.
  script({answer("thinking", "length"), failure("retry exploded")});
  EXPECT_EQ(failure_message<std::runtime_error>([&] { brain::handle_decide_action(params_); }), "retry exploded");
  // One call from the first script and two from the second, which shows that the retry was really
  // made.
  EXPECT_EQ(model_->calls.size(), 3u);
}

}  // namespace
}  // namespace brain_test
