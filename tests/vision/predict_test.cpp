// The prediction methods over a scripted stand-in model: messages, temperatures, hints, retry,
// history, stub mode, ground, and their log lines.
#include "vision/predict.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "shared/channel/failure.h"
#include "shared/engine/chat_model.h"
#include "stuck_hints.h"
#include "support/fake_model.h"
#include "vision/action_history.h"
#include "vision/server.h"

namespace vision {
namespace {

using sidecar::JsonArray;
using sidecar::JsonObject;
using sidecar::JsonValue;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testsupport::answer;
using testsupport::RecordedCall;

// Runs the prediction handlers against scripted model answers and checks the requests sent, the
// JSON returned, the log text and the action history. script() queues the answers, a model call
// consumes one, and model_->calls keeps what was sent. A successful model prediction through
// predict_action or ground appends to _last_parsed_actions, and the next call reads that list for
// its history text and stuck check. An answer therefore shows its effect one call later, and the
// order of calls within a test matters. The stateless handler stays outside this loop.
std::string tool_answer(const std::string& arguments, const std::string& thought = "Looking.") {
  // The closing tag is left out because "</tool_call>" is the stop string of the requests, so
  // generation ends before it. The parser has to accept an answer without it.
  return "<thinking>" + thought + "</thinking>\n<tool_call>\n{\"name\": \"mobile_use\", \"arguments\": " + arguments +
         "}\n";
}

// Coordinates are on a scale of 0 to 999: 500 becomes 500/999, shown as 0.501, and 300 becomes
// 300/999, shown as 0.300.
const std::string CLICK_A = tool_answer(R"({"action": "click", "coordinate": [500, 300]})");
const std::string CLICK_B = tool_answer(R"({"action": "click", "coordinate": [100, 100]})");
// An action without a coordinate. It breaks a run of clicks, and it leaves ground with no point to
// return.
const std::string TYPE_HI = tool_answer(R"({"action": "type", "text": "hi"})");

// The expected hint names the action by its rounded, normalized point, not by the raw 500 and 300
// of the answer.
const std::string WARNING_A = vision_test::warning_hint("click at (0.501, 0.300)");
const std::string CRITICAL_A_3 = vision_test::critical_hint("click at (0.501, 0.300)", 3);

const JsonObject PARAMS = {
    {"instruction", "Click Apply"}, {"screenshot_base64", "/9j/AAAA"}, {"system_prompt", "You are a GUI agent."}};

// Works on its own copy, so the shared PARAMS stay as they are. An existing key gets the new
// value, and a new one such as context_hint is added.
JsonObject with(JsonObject params, const std::string& key, JsonValue value) {
  params.set(key, std::move(value));
  return params;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  // getline drops the newline and yields no empty line after the last one, so a log of four
  // terminated lines gives exactly four entries.
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Texts of the user message's text parts, and its image address.
std::vector<JsonValue> user_texts(const RecordedCall& call) {
  std::vector<JsonValue> texts;
  for (const JsonValue& part : call.messages.at(1).content.as_array()) {
    // The image part is skipped, so index 0 is the instruction with its history and index 1, if
    // present, is the hint, although the hint is the third part of the message.
    if (*part.get("type") == JsonValue("text")) texts.push_back(*part.get("text"));
  }
  return texts;
}

class PredictTest : public testsupport::HandlerTest {
 protected:
  PredictTest() : HandlerTest(model, MODEL_LOADED) {}

  void SetUp() override {
    // The history is shared by all handlers in the process. Clearing it before and after keeps one
    // test's clicks from making the next test look stuck.
    clear_history();
    HandlerTest::SetUp();
  }
  void TearDown() override {
    HandlerTest::TearDown();
    clear_history();
  }
  // Runs a handler and answers the log it wrote.
  template <typename F>
  std::string logged(F&& f) {
    // Throws away what earlier calls logged, so the result holds just the output of f.
    log_.take();
    try {
      f();
    } catch (...) {
      // A throwing f leaves no return value, so its log is kept in the member. The exception is
      // then passed on for the caller to check its type.
      failed_log_ = log_.take();
      throw;
    }
    return log_.take();
  }
  std::string failed_log_;  // the log of a handler that failed inside logged()
};

// ---- parameters and stub mode ----

TEST_F(PredictTest, MissingParametersInOrderWithAndWithoutModel) {
  struct Case {
    JsonObject params;
    std::string message;
  };
  // The empty object lacks all three keys but names the instruction, which fixes the order of the
  // checks. An empty string, an empty array, null and 0 count as missing, just like an absent key.
  const std::vector<Case> cases = {
      {{}, "Missing 'instruction' parameter"},
      {with(PARAMS, "instruction", ""), "Missing 'instruction' parameter"},
      {with(PARAMS, "instruction", JsonArray{}), "Missing 'instruction' parameter"},
      {with(PARAMS, "screenshot_base64", nullptr), "Missing 'screenshot_base64' parameter"},
      {with(PARAMS, "system_prompt", 0), "Missing 'system_prompt' parameter"},
      {JsonObject{{"instruction", "x"}, {"screenshot_base64", "y"}}, "Missing 'system_prompt' parameter"},
  };
  // Both states must fail alike, which shows that the parameters are checked before the handlers
  // turn to stub mode.
  for (bool loaded : {true, false}) {
    MODEL_LOADED = loaded;
    for (const Case& c : cases) {
      for (auto handler : {handle_predict_action, handle_predict_action_stateless, handle_ground}) {
        try {
          logged([&] { handler(c.params); });
          ADD_FAILURE() << "no failure for " << c.message;
        } catch (const sidecar::InvalidParams& e) {
          EXPECT_EQ(e.what(), c.message);
          // An empty log means the check comes before any output, the stub line included.
          EXPECT_EQ(failed_log_, "");
        }
      }
    }
  }
  EXPECT_TRUE(model_->calls.empty());
  EXPECT_TRUE(_last_parsed_actions.empty());
}

TEST_F(PredictTest, StubMode) {
  // No answer is scripted in this test: a stub prediction must come back without a model call.
  MODEL_LOADED = false;
  // The stub's point is the plain 0.5 and 0.3, not 500/999 and 300/999, although its raw_response
  // quotes 500 and 300.
  const JsonObject predict_stub = {
      {"thought", "This is a stub prediction \u2014 no model loaded."},
      {"action_type", "click"},
      {"coordinates", JsonArray{0.5, 0.3}},
      {"action_params", JsonObject{}},
      {"raw_response",
       "<thinking>This is a stub prediction \u2014 no model loaded.</thinking>\n<tool_call>\n{\"name\": "
       "\"mobile_use\", \"arguments\": {\"action\": \"click\", \"coordinate\": [500, 300]}}\n</tool_call>"},
      {"stub", true}};
  const JsonObject stateless_stub = {{"thought", "Stub prediction \u2014 no model loaded."},
                                     {"action_type", "click"},
                                     {"coordinates", JsonArray{0.5, 0.3}},
                                     {"action_params", JsonObject{}},
                                     {"raw_response", ""},
                                     {"stub", true}};
  // The stub accepts a hint but neither logs nor returns it, so the expected log below is a single
  // line.
  const JsonObject params = with(PARAMS, "context_hint", "ignored");

  JsonValue result;
  EXPECT_EQ(logged([&] { result = handle_predict_action(params); }),
            "[sidecar] [STUB] predict_action: 'Click Apply' \u2192 mock click\n");
  EXPECT_EQ(result, JsonValue(predict_stub));
  // The order of keys is part of the answer.
  EXPECT_EQ(result.as_object().members()[0].first, "thought");
  EXPECT_EQ(result.as_object().members()[5].first, "stub");

  // Identical clicks in a row would count as a loop if they were stored; in stub mode the history
  // has to stay empty.
  for (int i = 0; i < 3; ++i) handle_predict_action(params);  // never stuck: nothing is recorded
  EXPECT_TRUE(_last_parsed_actions.empty());

  EXPECT_EQ(logged([&] { result = handle_predict_action_stateless(params); }),
            "[sidecar] [STUB] predict_action_stateless: 'Click Apply' \u2192 mock click\n");
  EXPECT_EQ(result, JsonValue(stateless_stub));

  // The log line says predict_action because ground gets its answer through that handler and then
  // reshapes it. The stub's point is kept, but with confidence 0.0.
  EXPECT_EQ(logged([&] { result = handle_ground(params); }),
            "[sidecar] [STUB] predict_action: 'Click Apply' \u2192 mock click\n");
  EXPECT_EQ(result, JsonValue(JsonObject{{"x", 0.5}, {"y", 0.3}, {"confidence", 0.0}, {"stub", true}}));

  // Values of other types reach the stub log line in plain rendering and are answered.
  EXPECT_EQ(logged([&] {
              // A non-empty list counts as present and is rendered with single quotes inside the
              // quoted instruction, giving '['a', 1]'.
              handle_predict_action(with(params, "instruction", JsonArray{"a", 1}));
            }),
            "[sidecar] [STUB] predict_action: '['a', 1]' \u2192 mock click\n");

  EXPECT_EQ(logged([&] { result = handle_reset(); }), "[sidecar] Action history cleared\n");
  EXPECT_EQ(result, JsonValue(JsonObject{{"status", "ok"}}));
  EXPECT_TRUE(model_->calls.empty());
}

// ---- predict_action with the model ----

TEST_F(PredictTest, FirstPredictionMessagesCallAndLog) {
  // 11 and 22 are the prompt and completion token counts, which come back in the log as 11p+22c.
  script({answer(CLICK_A, "stop", 11, 22)});
  JsonValue result;
  const std::string log = logged([&] { result = handle_predict_action(PARAMS); });

  ASSERT_EQ(model_->calls.size(), 1u);
  const RecordedCall& call = model_->calls[0];
  EXPECT_EQ(call.max_tokens, JsonValue(1024));
  EXPECT_EQ(call.temperature, 0.0);
  EXPECT_THAT(call.stop, ElementsAre("</tool_call>"));
  ASSERT_EQ(call.messages.size(), 2u);
  EXPECT_EQ(call.messages[0].role, "system");
  EXPECT_EQ(call.messages[0].content, JsonValue("You are a GUI agent."));
  EXPECT_EQ(call.messages[1].role, "user");
  EXPECT_EQ(
      call.messages[1].content,
      JsonValue(JsonArray{
          JsonObject{{"type", "text"}, {"text", "Click Apply"}},
          JsonObject{{"type", "image_url"}, {"image_url", JsonObject{{"url", "data:image/jpeg;base64,/9j/AAAA"}}}},
      }));

  // The result carries the unrounded quotients; the three-decimal form belongs to the log and the
  // history text. raw_response is the model's text unchanged.
  EXPECT_EQ(result, JsonValue(JsonObject{{"thought", "Looking."},
                                         {"action_type", "click"},
                                         {"coordinates", JsonArray{500.0 / 999, 300.0 / 999}},
                                         {"action_params", JsonObject{}},
                                         {"raw_response", CLICK_A},
                                         {"stub", false}}));
  ASSERT_EQ(_last_parsed_actions.size(), 1u);
  EXPECT_EQ(_last_parsed_actions[0].raw_response, CLICK_A);

  const auto log_lines = lines(log);
  ASSERT_EQ(log_lines.size(), 4u) << log;
  EXPECT_EQ(log_lines[0], "[sidecar] Sending screenshot to model (actions=0, stuck=False, hint=no)");
  // The elapsed time differs from run to run, so the pattern fixes its two decimals and leaves the
  // value open.
  EXPECT_THAT(log_lines[1], MatchesRegex(R"(\[sidecar\] Inference: [0-9]+\.[0-9][0-9]s \| tokens: 11p\+22c \| )"
                                         R"(actions=0 \| finish=stop)"));
  // Newlines in the answer are escaped in the log, which keeps a response on one log line.
  EXPECT_EQ(log_lines[2],
            "[sidecar] Model response: '<thinking>Looking.</thinking>\\n<tool_call>\\n{\"name\": "
            "\"mobile_use\", \"arguments\": {\"action\": \"click\", \"coordinate\": [500, 300]}}\\n'");
  EXPECT_EQ(log_lines[3], "[sidecar] Coordinates: raw=(500,300)/999 \u2192 norm=(0.501,0.300)");
}

TEST_F(PredictTest, StuckSequencesRaiseTemperatureAndAddHints) {
  struct Case {
    std::string name;
    std::vector<std::string> before;  // accepted answers, oldest first
    double temperature;
    int repeats;
    std::string hint;
  };
  // The temperatures equal 0.15 times repeats: 2 gives 0.3, and 3 gives 0.44999999999999996 in
  // double arithmetic, so exact comparison works. In the last case B interrupts the run: repeats
  // still counts three A and the temperature follows it, but the hint stays a warning, while three
  // A without a break give the critical one.
  const std::vector<Case> cases = {
      {"A, A -> warning", {CLICK_A, CLICK_A}, 0.3, 2, WARNING_A},
      {"A, A, A -> critical", {CLICK_A, CLICK_A, CLICK_A}, 0.44999999999999996, 3, CRITICAL_A_3},
      {"A, B, A, A -> warning", {CLICK_A, CLICK_B, CLICK_A, CLICK_A}, 0.44999999999999996, 3, WARNING_A},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the history between cases. The recorded calls are cleared too, so that calls[0] is
    // the first request of this case.
    handle_reset();
    model_->calls.clear();
    for (const std::string& text : c.before) {
      script({answer(text)});
      handle_predict_action(PARAMS);
    }
    EXPECT_EQ(model_->calls[0].temperature, 0.0);

    // The stuck check runs before the model answers, so this request reflects c.before alone; the
    // type action is recorded afterwards.
    script({answer(TYPE_HI)});
    const std::string log = logged([&] { handle_predict_action(PARAMS); });
    const RecordedCall& call = model_->calls.back();
    EXPECT_EQ(call.temperature, c.temperature);
    EXPECT_EQ(call.max_tokens, JsonValue(1024));
    const auto texts = user_texts(call);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1], JsonValue(c.hint));

    const auto log_lines = lines(log);
    ASSERT_GE(log_lines.size(), 2u);
    // The log shows the first 80 characters of the hint followed by "...", while the model
    // receives the whole hint, as checked above.
    EXPECT_EQ(log_lines[0], "[sidecar] Stuck loop detected! repeats=" + std::to_string(c.repeats) +
                                ", temp=" + (c.temperature == 0.3 ? "0.3" : "0.44999999999999996") +
                                ", hint: " + c.hint.substr(0, 80) + "...");
    EXPECT_EQ(log_lines[1], "[sidecar] Sending screenshot to model (actions=" + std::to_string(c.before.size()) +
                                ", stuck=True, hint=yes)");

    // A different action ends the stuck state at once.
    script({answer(CLICK_A)});
    // The newest recorded action is now the type action, so this request is back at 0.0 with no
    // hint, even though older clicks remain in the history.
    handle_predict_action(PARAMS);
    EXPECT_EQ(model_->calls.back().temperature, 0.0);
    EXPECT_EQ(user_texts(model_->calls.back()).size(), 1u);
  }
}

TEST_F(PredictTest, ContextHintAloneAndWithStuckHint) {
  const JsonObject params = with(PARAMS, "context_hint", "Upload done.");
  script({answer(CLICK_A)});
  std::string log = logged([&] { handle_predict_action(params); });
  EXPECT_EQ(model_->calls[0].temperature, 0.0);
  EXPECT_THAT(user_texts(model_->calls[0]), ElementsAre(JsonValue("Click Apply"), JsonValue("Upload done.")));
  auto log_lines = lines(log);
  EXPECT_EQ(log_lines[0], "[sidecar] Context hint: Upload done.");
  EXPECT_EQ(log_lines[1], "[sidecar] Sending screenshot to model (actions=0, stuck=False, hint=yes)");

  // The second prediction sees one A and is not stuck. The third sees A, A, so the stuck values
  // are read from calls[2].
  script({answer(CLICK_A), answer(CLICK_A)});
  handle_predict_action(params);
  log = logged([&] { handle_predict_action(params); });
  EXPECT_EQ(model_->calls[2].temperature, 0.3);
  // Both hints share one text part: the caller's hint first, then a space and the stuck hint. The
  // log reports them the other way round.
  EXPECT_EQ(user_texts(model_->calls[2])[1], JsonValue("Upload done. " + WARNING_A));
  log_lines = lines(log);
  EXPECT_THAT(log_lines[0], ::testing::StartsWith("[sidecar] Stuck loop detected! repeats=2, temp=0.3, hint: "));
  EXPECT_EQ(log_lines[1], "[sidecar] Context hint: Upload done.");
  EXPECT_EQ(log_lines[2], "[sidecar] Sending screenshot to model (actions=2, stuck=True, hint=yes)");

  // A false context hint is not used.
  script({answer(TYPE_HI)});
  // The history is A, A, A by now, so the stuck hint still applies; the empty string merely keeps
  // the "Context hint" line out of the log.
  log = logged([&] { handle_predict_action(with(PARAMS, "context_hint", "")); });
  EXPECT_THAT(log, Not(HasSubstr("Context hint")));
}

TEST_F(PredictTest, HistoryTextAndWindowOfEight) {
  for (int i = 1; i <= 10; ++i) {
    // The x values run from 10 to 100, so no two actions are equal and the stuck check stays
    // quiet, as stuck=False below confirms.
    script({answer(tool_answer(R"({"action": "click", "coordinate": [)" + std::to_string(i * 10) + ", 0]}",
                               "step " + std::to_string(i)))});
    handle_predict_action(PARAMS);
  }
  ASSERT_EQ(_last_parsed_actions.size(), 8u);
  script({answer(TYPE_HI)});
  const std::string log = logged([&] { handle_predict_action(PARAMS); });
  std::string expected = "Click Apply\nYour previous actions:\n";
  for (int i = 3; i <= 10; ++i) {
    // Step 3 has x = 30, and 30/999 prints as 0.030, built here from "0.0", "3" and "0". Step 10
    // has two digits and would give 0.0100 that way, so its 0.100 is written out.
    expected += "  " + std::to_string(i - 2) + ". click(" +
                (i == 10 ? std::string("0.100") : "0.0" + std::to_string(i) + "0") + ", 0.000) \u2014 step " +
                std::to_string(i) + "\n";
  }
  EXPECT_EQ(user_texts(model_->calls.back())[0], JsonValue(expected));
  EXPECT_THAT(log, HasSubstr("(actions=8, stuck=False, hint=no)"));
  EXPECT_THAT(log, HasSubstr("| actions=8 | finish=stop"));
  // The list stays at eight because recording the type action pushed out the oldest click.
  EXPECT_EQ(_last_parsed_actions.size(), 8u);
  EXPECT_EQ(_last_parsed_actions.back().action_type, "type");

  // After a reset the user text is the instruction alone.
  handle_reset();
  script({answer(CLICK_A)});
  handle_predict_action(PARAMS);
  EXPECT_EQ(user_texts(model_->calls.back())[0], JsonValue("Click Apply"));
}

TEST_F(PredictTest, RetryAfterThinkingSpiral) {
  const std::string spiral = "<thinking>hmm hmm hmm";
  // A retry needs both signs in the first answer: it ended at the token limit and it holds no tool
  // call. The second answer serves the retry.
  script({answer(spiral, "length", 11, 22), answer(CLICK_A, "stop", 1, 2)});
  JsonValue result;
  const std::string log = logged([&] { result = handle_predict_action(PARAMS); });
  ASSERT_EQ(model_->calls.size(), 2u);
  // The retry gets 256 tokens instead of 1024 and a temperature of 0.7 instead of 0.0; the
  // messages and the stop string stay the same.
  EXPECT_EQ(model_->calls[1].max_tokens, JsonValue(256));
  EXPECT_EQ(model_->calls[1].temperature, 0.7);
  EXPECT_THAT(model_->calls[1].stop, ElementsAre("</tool_call>"));
  EXPECT_EQ(model_->calls[1].messages[0].content, model_->calls[0].messages[0].content);
  EXPECT_EQ(model_->calls[1].messages[1].content, model_->calls[0].messages[1].content);
  EXPECT_EQ(*result.get("raw_response"), JsonValue(CLICK_A));
  // One prediction leaves one history entry, even though it took two model calls.
  EXPECT_EQ(_last_parsed_actions.size(), 1u);

  const auto log_lines = lines(log);
  ASSERT_EQ(log_lines.size(), 6u) << log;
  EXPECT_THAT(log_lines[1], HasSubstr("| tokens: 11p+22c | actions=0 | finish=length"));
  EXPECT_EQ(log_lines[2], "[sidecar] Model response: '<thinking>hmm hmm hmm'");
  EXPECT_EQ(log_lines[3],
            "[sidecar] Thinking spiral detected (hit max_tokens without tool_call). Retrying with temp=0.7...");
  EXPECT_THAT(log_lines[4], ::testing::StartsWith("[sidecar] Retry response: '<thinking>Looking.</thinking>"));
}

TEST_F(PredictTest, RetryRulesAndParserFailures) {
  // The retry also lacks a tool call: the parser's failure, and exactly one retry.
  script({answer("spiral", "length"), answer("still thinking", "length")});
  try {
    handle_predict_action(PARAMS);
    ADD_FAILURE();
  } catch (const sidecar::InvalidParams& e) {
    // The failure quotes the retry's text, so the first answer has been replaced by then.
    EXPECT_STREQ(e.what(), "Could not find tool_call JSON in: 'still thinking'");
  }
  EXPECT_EQ(model_->calls.size(), 2u);

  // Cut at the limit inside the tool call: no retry, the parser fails.
  model_->calls.clear();
  // There is no <tool_call> tag in this text; the opening of the JSON call is already enough to
  // rule out a retry.
  script({answer("{\"name\": \"mobile_use\", \"arguments\": {\"act", "length")});
  EXPECT_THROW(handle_predict_action(PARAMS), sidecar::InvalidParams);
  EXPECT_EQ(model_->calls.size(), 1u);

  // Finished without a tool call: no retry.
  model_->calls.clear();
  script({answer("no call here", "stop")});
  EXPECT_THROW(handle_predict_action(PARAMS), sidecar::InvalidParams);
  EXPECT_EQ(model_->calls.size(), 1u);

  // An answer of the wrong shape is an internal failure.
  script({answer("{\"name\": \"x\", \"arguments\": null}")});
  EXPECT_THROW(handle_predict_action(PARAMS), sidecar::InternalError);

  // A failing model call passes out as it is.
  script({testsupport::failure("model failed")});
  EXPECT_THROW(handle_predict_action(PARAMS), sidecar::InternalError);
  // None of the failures above left a history entry, so a failed prediction cannot feed a later
  // stuck check.
  EXPECT_TRUE(_last_parsed_actions.empty());
}

TEST_F(PredictTest, ModelResponseLogIsCutAt200Characters) {
  // 200 code points (with a two-byte one) are logged whole; 201 are cut, with "...".
  const std::string tail = "{\"name\": \"m\", \"arguments\": {\"action\": \"wait\"}}";
  // The accented letter is one code point in two bytes, so this text has 200 code points but 201
  // bytes. A limit counted in bytes would cut it.
  const std::string exact = std::string(200 - 1 - tail.size(), 'a') + "\u00e9" + tail;
  const std::string longer = "b" + exact;
  script({answer(exact), answer(longer)});
  std::string log = logged([&] { handle_predict_action(PARAMS); });
  EXPECT_THAT(log, HasSubstr("[sidecar] Model response: '" + exact + "'\n"));
  log = logged([&] { handle_predict_action(PARAMS); });
  // The last character is the one-byte "}", so dropping one byte leaves exactly 200 code points.
  // The cut affects the log alone: the call at the very end of the text is still parsed.
  EXPECT_THAT(log, HasSubstr("[sidecar] Model response: '" + longer.substr(0, longer.size() - 1) + "'...\n"));
}

TEST_F(PredictTest, NonTextInstructionOrHintIsAnInternalFailure) {
  try {
    // 7 is not an empty value, so it passes the missing-parameter check. It fails when the
    // messages are built, after the "Sending" line has been logged.
    logged([&] { handle_predict_action(with(PARAMS, "instruction", 7)); });
    ADD_FAILURE();
  } catch (const sidecar::InternalError&) {
    EXPECT_EQ(failed_log_, "[sidecar] Sending screenshot to model (actions=0, stuck=False, hint=no)\n");
  }
  try {
    // A list as hint fails earlier than a wrong instruction: its own line is logged, but "Sending"
    // is not reached.
    logged([&] { handle_predict_action(with(PARAMS, "context_hint", JsonArray{"x"})); });
    ADD_FAILURE();
  } catch (const sidecar::InternalError&) {
    EXPECT_EQ(failed_log_, "[sidecar] Context hint: ['x']\n");
  }
  EXPECT_TRUE(model_->calls.empty());
}

// ---- predict_action_stateless ----

TEST_F(PredictTest, StatelessLeavesHistoryAndStuckStateAlone) {
  // Puts one A into the history, so that the stateless call has something it must neither read nor
  // change.
  script({answer(CLICK_A)});
  handle_predict_action(PARAMS);

  const JsonObject params = with(PARAMS, "context_hint", "Only this field.");
  script({answer(TYPE_HI, "length", 5, 6)});
  JsonValue result;
  const std::string log = logged([&] { result = handle_predict_action_stateless(params); });
  const RecordedCall& call = model_->calls.back();
  // Half the budget of predict_action's first call, which allows 1024 tokens.
  EXPECT_EQ(call.max_tokens, JsonValue(512));
  EXPECT_EQ(call.temperature, 0.0);
  EXPECT_THAT(call.stop, ElementsAre("</tool_call>"));
  EXPECT_EQ(call.messages[0].content, JsonValue("You are a GUI agent."));
  // The text part is the bare instruction, although a click is recorded. The caller's hint is
  // added as it is.
  EXPECT_EQ(
      call.messages[1].content,
      JsonValue(JsonArray{
          JsonObject{{"type", "text"}, {"text", "Click Apply"}},
          JsonObject{{"type", "image_url"}, {"image_url", JsonObject{{"url", "data:image/jpeg;base64,/9j/AAAA"}}}},
          JsonObject{{"type", "text"}, {"text", "Only this field."}},
      }));
  EXPECT_EQ(*result.get("action_type"), JsonValue("type"));
  EXPECT_EQ(*result.get("action_params"), JsonValue(JsonObject{{"text", "hi"}}));
  EXPECT_EQ(*result.get("stub"), JsonValue(false));
  const auto log_lines = lines(log);
  ASSERT_EQ(log_lines.size(), 2u) << log;  // no retry although the limit cut it, no hint line
  EXPECT_THAT(log_lines[0], MatchesRegex(R"(\[sidecar\] Stateless inference: [0-9]+\.[0-9][0-9]s \| tokens: 5p\+6c)"));
  EXPECT_THAT(log_lines[1], ::testing::StartsWith("[sidecar] Stateless response: '<thinking>Looking."));

  // Still the single A: the type action answered by the stateless call was not recorded.
  EXPECT_EQ(_last_parsed_actions.size(), 1u);
  script({answer(CLICK_A)});
  handle_predict_action(PARAMS);  // A, A: the stateless answer did not break the run
  script({answer(CLICK_B)});
  // This request sees A, A and so runs at 0.3. Had the type action been stored between the two
  // clicks, the history text would list it.
  handle_predict_action(PARAMS);
  EXPECT_EQ(model_->calls.back().temperature, 0.3);
  EXPECT_EQ(user_texts(model_->calls.back())[0],
            JsonValue("Click Apply\nYour previous actions:\n  1. click(0.501, 0.300) \u2014 Looking.\n"
                      "  2. click(0.501, 0.300) \u2014 Looking.\n"));
}

TEST_F(PredictTest, StatelessPassesNonTextValuesToTheModel) {
  script({answer(CLICK_A)});
  // The number 5 stays a JSON number in the text part, whereas predict_action refuses such an
  // instruction. The boolean has to be joined to the URL prefix and becomes "True".
  handle_predict_action_stateless(with(with(PARAMS, "instruction", 5), "screenshot_base64", true));
  EXPECT_EQ(model_->calls[0].messages[1].content,
            JsonValue(JsonArray{
                JsonObject{{"type", "text"}, {"text", 5}},
                JsonObject{{"type", "image_url"}, {"image_url", JsonObject{{"url", "data:image/jpeg;base64,True"}}}},
            }));
  // A failing parse passes out unchanged.
  script({answer("nothing")});
  EXPECT_THROW(handle_predict_action_stateless(PARAMS), sidecar::InvalidParams);
  EXPECT_TRUE(_last_parsed_actions.empty());
}

// ---- ground ----

TEST_F(PredictTest, GroundAnswersThePointOrTheFallback) {
  script({answer(CLICK_A)});
  // Confidence is not a model score: 1.0 says that the answer held a point.
  EXPECT_EQ(handle_ground(PARAMS),
            JsonValue(JsonObject{{"x", 500.0 / 999}, {"y", 300.0 / 999}, {"confidence", 1.0}, {"stub", false}}));

  script({answer(TYPE_HI)});
  // Without a point ground returns the same fixed values as in stub mode, stub flag included,
  // although a model is loaded and answered.
  EXPECT_EQ(handle_ground(PARAMS), JsonValue(JsonObject{{"x", 0.5}, {"y", 0.3}, {"confidence", 0.0}, {"stub", true}}));
  ASSERT_EQ(_last_parsed_actions.size(), 2u);  // both recorded

  // The type action counts for the next stuck check.
  script({answer(TYPE_HI)});
  handle_ground(PARAMS);
  script({answer(CLICK_B)});
  // This request sees two type actions at the end of the history, which makes it stuck at 0.3;
  // actions without a point count as repeats too.
  handle_ground(PARAMS);
  EXPECT_EQ(model_->calls.back().temperature, 0.3);

  // Failures are predict_action's.
  EXPECT_THROW(handle_ground(PARAMS), sidecar::InternalError);
  EXPECT_EQ(_last_parsed_actions.size(), 4u);
}

}  // namespace
}  // namespace vision
