// The parser of the vision model's answers: thought, action type, point, parameters, failures.
#include "vision/action_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "shared/channel/failure.h"
#include "support/log_capture.h"

namespace vision {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Params = std::vector<std::pair<std::string, std::string>>;

// The arguments are pasted in as raw JSON text, not quoted or checked, so a test can pass null, a
// list or broken JSON in place of an object.
std::string tool_call(const std::string& arguments) {
  return "{\"name\": \"mobile_use\", \"arguments\": " + arguments + "}";
}

// Parses while capturing the log; returns the record and the log text.
std::pair<ParsedAction, std::string> parse_logged(const std::string& text) {
  // The capture has to exist before the parser runs, or the coordinates line would be missed.
  testsupport::LogCapture log;
  ParsedAction action = parse_action_output(text);
  return {action, log.take()};
}

// The closing tool call tag may be absent, as when generation stops at it, and so may both tags.
// All three forms must give the same record, apart from the raw response, which is the text as
// received.
TEST(ParseActionOutput, FullAnswerWithAndWithoutToolCallTags) {
  const std::string call = tool_call(R"({"action": "click", "coordinate": [500, 300]})");
  for (const std::string& text : {"<thinking>The form is open.</thinking>\n<tool_call>\n" + call + "\n</tool_call>",
                                  "<thinking>The form is open.</thinking>\n<tool_call>\n" + call,
                                  "<thinking>The form is open.</thinking>\n" + call}) {
    SCOPED_TRACE(text);
    auto [action, log] = parse_logged(text);
    EXPECT_EQ(action.thought, "The form is open.");
    EXPECT_EQ(action.action_type, "click");
    ASSERT_TRUE(action.coordinates.has_value());
    EXPECT_EQ(action.coordinates->first, 500.0 / 999);
    EXPECT_EQ(action.coordinates->second, 300.0 / 999);
    // The quotient is also compared with its written-out digits, since these are what appears in
    // the JSON response.
    EXPECT_EQ(action.coordinates->first, 0.5005005005005005);
    EXPECT_EQ(action.coordinates->second, 0.3003003003003003);
    EXPECT_TRUE(action.action_params.empty());
    EXPECT_EQ(action.raw_response, text);
    // Comparing the whole log shows that a point yields exactly one line: the raw integers as the
    // model wrote them, then the normalised values with three decimals.
    EXPECT_EQ(log, "[sidecar] Coordinates: raw=(500,300)/999 \u2192 norm=(0.501,0.300)\n");
  }
}

TEST(ParseActionOutput, Coordinates) {
  struct Case {
    std::string coordinate;
    double x, y;
    std::string raw;  // the raw point as logged
  };
  // The largest 64-bit integer has no exact double; the cast rounds it up to 2^63, the value the
  // parser's midpoint is expected to give.
  const double big = static_cast<double>(std::numeric_limits<int64_t>::max());
  // Exactly four numbers are a box and give its centre: [100, 200, 300, 400] becomes ((100 + 300)
  // / 2, (200 + 400) / 2) = (200, 300). Any other length from two up uses the first two numbers.
  // Booleans count as 1 and 0, and nothing is clamped, so 1998 gives 2.0. A centre is logged as a
  // float, "200.0", while a plain point keeps the form it was written in.
  const std::vector<Case> cases = {
      {"[999, 0]", 1.0, 0.0, "999,0"},
      {"[100, 200, 300, 400]", 200.0 / 999, 300.0 / 999, "200.0,300.0"},
      {"[1, 2, 3]", 1.0 / 999, 2.0 / 999, "1,2"},
      {"[1, 2, 3, 4, 5]", 1.0 / 999, 2.0 / 999, "1,2"},
      {"[200.5, 300]", 200.5 / 999, 300.0 / 999, "200.5,300"},
      {"[1998, -999]", 2.0, -1.0, "1998,-999"},
      {"[true, false]", 1.0 / 999, 0.0, "True,False"},
      {"[1, 2, 2, 3]", 1.5 / 999, 2.5 / 999, "1.5,2.5"},
      {"[true, 0, 2.5, 1]", 1.75 / 999, 0.5 / 999, "1.75,0.5"},
      // Two large integers are added without overflow before they are halved.
      {"[9223372036854775807, 0, 9223372036854775807, 0]", big / 999, 0.0, "9.223372036854776e+18,0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coordinate);
    auto [action, log] = parse_logged(tool_call(R"({"action": "click", "coordinate": )" + c.coordinate + "}"));
    ASSERT_TRUE(action.coordinates.has_value());
    EXPECT_EQ(action.coordinates->first, c.x);
    EXPECT_EQ(action.coordinates->second, c.y);
    // Only the raw part is compared here; the normalised part of the line is checked in full for
    // the box below.
    EXPECT_THAT(log, StartsWith("[sidecar] Coordinates: raw=(" + c.raw + ")/999 \u2192 norm=("));
  }
  auto [box, box_log] = parse_logged(tool_call(R"({"action": "click", "coordinate": [100, 200, 300, 400]})"));
  EXPECT_EQ(box.coordinates->first, 0.2002002002002002);
  EXPECT_EQ(box.coordinates->second, 0.3003003003003003);
  EXPECT_EQ(box_log, "[sidecar] Coordinates: raw=(200.0,300.0)/999 \u2192 norm=(0.200,0.300)\n");
}

TEST(ParseActionOutput, NoUsablePointGivesNullWithoutLogOrParameter) {
  // What decides is emptiness or length: null, false and zero give no point, and neither does a
  // list, text or object with fewer than two elements. That is why "a" and {"a": 1} pass quietly
  // here while "ab" and a two-member object are internal failures. The loop variable is a string
  // by value because the list holds plain literals.
  for (const std::string coordinate : {"[5]", "[]", "null", "false", "0", "0.0", "\"\"", "\"a\"", "{}", "{\"a\": 1}"}) {
    SCOPED_TRACE(coordinate);
    auto [action, log] =
        parse_logged(tool_call(R"({"action": "type", "coordinate": )" + coordinate + R"(, "text": "hello"})"));
    EXPECT_FALSE(action.coordinates.has_value());
    EXPECT_EQ(log, "");
    // An unusable coordinate is still taken out of the parameters, so it does not turn up there as
    // text.
    EXPECT_EQ(action.action_params, (Params{{"text", "hello"}}));
  }
}

TEST(ParseActionOutput, ParametersAreRenderedInAnswerOrder) {
  // Top-level texts stay as they are and lists are joined with spaces, so [100, 200] becomes "100
  // 200" and an empty list an empty text. Values nested deeper are written in Python style with
  // single quotes, and true and null become True and None.
  auto [action, log] = parse_logged(
      tool_call(R"({"zeta": [100, 200], "action": "drag", "empty": [], "n": 3, "flag": true, "none": null, )"
                R"("f": 1.5, "obj": {"k": "v", "n": [1]}, "mixed": ["a", 1, [2, "b"]], "text": "it's \"q\"", )"
                R"("Coordinate": [1, 2]})"));
  EXPECT_EQ(action.action_type, "drag");
  // Member names are matched by case: "Coordinate" is an ordinary parameter, listed last as in the
  // answer, and does not set the point.
  EXPECT_FALSE(action.coordinates.has_value());
  EXPECT_EQ(action.action_params, (Params{{"zeta", "100 200"},
                                          {"empty", ""},
                                          {"n", "3"},
                                          {"flag", "True"},
                                          {"none", "None"},
                                          {"f", "1.5"},
                                          {"obj", "{'k': 'v', 'n': [1]}"},
                                          {"mixed", "a 1 [2, 'b']"},
                                          {"text", "it's \"q\""},
                                          {"Coordinate", "1 2"}}));
}

TEST(ParseActionOutput, EveryValidActionTypeAndAnyToolName) {
  // The tool name is not checked, and no type needs further arguments to be parsed: a click
  // without a coordinate is a valid record with no point.
  for (const std::string type : {"click", "double_click", "long_press", "drag", "swipe", "type", "open",
                                 "system_button", "wait", "answer", "ask_user", "terminate"}) {
    EXPECT_EQ(parse_action_output(R"({"name": "other_tool", "arguments": {"action": ")" + type + "\"}}").action_type,
              type);
  }
}

TEST(ParseActionOutput, Thoughts) {
  const std::string call = tool_call(R"({"action": "wait"})");
  struct Case {
    std::string text;
    std::string thought;
  };
  // A lone </think> is repaired into a proper block, but a lone </thinking> is not and gives an
  // empty thought. Text in angle brackets goes when it looks like a tag name, even by accident: in
  // "a<b and c>d" the part "<b and c>" is removed. Brackets holding a slash after the name, a
  // hyphen or an equals sign stay. Only the first block is read.
  const std::vector<Case> cases = {
      {"Looking at the page\n</think>\n" + call, "Looking at the page"},
      {"<think>Reasoning here</think>" + call, "Reasoning here"},
      {"Only a close</thinking>" + call, ""},
      {"no block at all " + call, ""},
      {"<thinking>\n  I see <mental_map>the form</mental_map> and <screenshot 2> here \n</thinking>" + call,
       "I see the form and here"},
      {"<thinking>a<b and c>d</thinking>" + call, "ad"},
      {"<thinking>x < y</thinking>" + call, "x < y"},
      {"<thinking>a <br/> b < b> c <a-b> <a=1></thinking>" + call, "a <br/> b < b> c <a-b> <a=1>"},
      {"<thinking>x<screenshot\n2>y<shot\t\t12>z<_tag9 x>w</thinking>" + call, "xyzw"},
      {"<thinking>one\n\ntwo\t three\u00a0four\u2028</thinking>" + call, "one two three four"},
      {"<thinking>first</thinking><thinking>second</thinking>" + call, "first"},
      // Both closing forms present: nothing is repaired, the proper block is read.
      {"<thinking>kept</think> still</thinking>" + call, "kept still"},
      // Non-greedy across lines: the first closing tag ends the block.
      {"<thinking>line1\nline2</thinking> mid </thinking>" + call, "line1 line2"},
      {"<thinking>caf\u00e9 \u2014 ok \U0001F600</thinking>" + call, "caf\u00e9 \u2014 ok \U0001F600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ParsedAction action = parse_action_output(c.text);
    EXPECT_EQ(action.thought, c.thought);
    // Repairing and cleaning work on the thought alone; the raw response keeps the original tags
    // and line breaks.
    EXPECT_EQ(action.raw_response, c.text);
  }
}

TEST(FixThinkingTags, Table) {
  // Repair happens only when there is a </think> and no </thinking> anywhere: each </think> is
  // rewritten, and <thinking> is put in front if none is present. An existing <think> is left
  // inside the block, and _clean_thought later removes it as a tag, which is how "<think>Reasoning
  // here</think>" ends up as plain text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc</think>x", "<thinking>abc</thinking>x"},
      {"<think>abc</think></think>", "<thinking><think>abc</thinking></thinking>"},
      {"<thinking>abc</think>", "<thinking>abc</thinking>"},
      {"abc</thinking>", "abc</thinking>"},
      {"a</think>b</thinking>", "a</think>b</thinking>"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(_fix_thinking_tags(in), out) << in;
}

TEST(CleanThought, Table) {
  // Tags must be removed before white space is collapsed. Collapsing first would turn "<a\nb>"
  // into "<a b>", which would then be removed, though it has to stay. Collapsing afterwards also
  // closes the gap a tag leaves between two words.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  <b>bold</b>  text ", "bold text"},
      {"<screenshot 2>", ""},
      {"<a 1 2>x", "x"},  // letters, digits and spaces are all inside the name part
      {"<a\n1>x", "x"},
      {"<a\nb>x", "<a b>x"},  // a line break may only stand before the trailing number
      {"<1a>x", "<1a>x"},
      {"<a\u0663>x", "<a\u0663>x"},    // a non-ASCII digit cannot follow the name directly
      {"<a \u0663\u0664>x", "x"},      // but counts as a decimal digit after white space
      {"<a\u00a0\u0663>x", "x"},       // and the no-break space is white space
      {"<a\u200b1>x", "<a\u200b1>x"},  // the zero-width space is not
      {"a\u3000\u3000b", "a b"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(_clean_thought(in), out) << in;
}

TEST(ParseActionOutput, ToolCallFoundInsideThinkingBlockFirst) {
  // The search for the call covers the whole text, thinking block included, and takes the first
  // match. So the wait inside the block wins, and the click after it, with its point, is ignored.
  const ParsedAction action = parse_action_output(
      "<thinking>maybe {\"name\": \"x\", \"arguments\": {\"action\": \"wait\"}} or not</thinking>\n" +
      tool_call(R"({"action": "click", "coordinate": [1, 1]})"));
  EXPECT_EQ(action.action_type, "wait");
  EXPECT_FALSE(action.coordinates.has_value());
}

// The parser's four messages are invalid-parameter failures.
TEST(ParseActionOutput, InvalidParamsFailures) {
  struct Case {
    std::string text;
    std::string message;  // exact, or a prefix when prefix_only
    bool prefix_only = false;
  };
  // Braces inside texts count when the end of the object is sought. With "a{b" the braces never
  // balance, so no call is found; with "a}b" the object ends one brace early and the cut text is
  // invalid JSON. A space after the first brace also prevents a match. Absent arguments read as
  // {}. An empty, zero, false or null action is missing, while other texts, numbers and true are
  // unknown types, quoted in Python style.
  const std::vector<Case> cases = {
      {"<thinking>no call</thinking>", "Could not find tool_call JSON in: '<thinking>no call</thinking>'"},
      {"{ \"name\": \"mobile_use\", \"arguments\": {\"action\": \"click\"}}",
       "Could not find tool_call JSON in: '{ \"name\": \"mobile_use\", \"arguments\": {\"action\": \"click\"}}'"},
      {"it's {\"name\": \"mobile_use\", \"arguments\": {\"action\": \"cli",
       "Could not find tool_call JSON in: 'it\\'s {\"name\": \"mobile_use\", \"arguments\": {\"action\": \"cli'"},
      {"x\n{\"name\": \"m\", \"arguments\": {\"action\": \"type\", \"text\": \"a{b\"}}",
       "Could not find tool_call JSON in: 'x\\n{\"name\": \"m\", \"arguments\": {\"action\": \"type\", \"text\": "
       "\"a{b\"}}'"},
      {tool_call(R"({"action": "type", "text": "a}b"})"), "Invalid JSON in tool_call: ", true},
      {"{\"name\": 'x'}", "Invalid JSON in tool_call: ", true},
      {"{\"name\": \"x\"}", "Missing 'action' in tool_call arguments: {}"},
      {tool_call("{}"), "Missing 'action' in tool_call arguments: {}"},
      {tool_call(R"({"action": ""})"), "Missing 'action' in tool_call arguments: {'action': ''}"},
      {tool_call(R"({"action": null, "x": 1})"), "Missing 'action' in tool_call arguments: {'action': None, 'x': 1}"},
      {tool_call(R"({"action": 0})"), "Missing 'action' in tool_call arguments: {'action': 0}"},
      {tool_call(R"({"action": 0.0})"), "Missing 'action' in tool_call arguments: {'action': 0.0}"},
      {tool_call(R"({"action": false})"), "Missing 'action' in tool_call arguments: {'action': False}"},
      {tool_call(R"({"action": []})"), "Missing 'action' in tool_call arguments: {'action': []}"},
      {tool_call(R"({"action": {}})"), "Missing 'action' in tool_call arguments: {'action': {}}"},
      {tool_call(R"({"Action": "click"})"), "Missing 'action' in tool_call arguments: {'Action': 'click'}"},
      {tool_call(R"({"action": "scroll"})"), "Unknown action type: 'scroll'"},
      {tool_call(R"({"action": "Click"})"), "Unknown action type: 'Click'"},
      {tool_call(R"({"action": "click "})"), "Unknown action type: 'click '"},
      {tool_call(R"({"action": 5})"), "Unknown action type: 5"},
      {tool_call(R"({"action": true})"), "Unknown action type: True"},
      {tool_call(R"({"action": "it's"})"), "Unknown action type: \"it's\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_action_output(c.text);
      // Reached only when the parser returns normally. An internal failure is not caught here, so
      // it leaves the test body and fails the test as well.
      ADD_FAILURE() << "no failure";
    } catch (const sidecar::InvalidParams& e) {
      if (c.prefix_only) {
        EXPECT_THAT(e.what(), StartsWith(c.message));
        EXPECT_GT(std::string(e.what()).size(), c.message.size());  // the reader's description follows
      } else {
        // The message is compared as text, because one side is a std::string.
        EXPECT_EQ(e.what(), c.message);
      }
    }
  }
}

// Answers whose JSON has the wrong shape are internal failures.
TEST(ParseActionOutput, InternalFailuresForWrongShapes) {
  // Arguments that are present but not an object, null included, differ from absent ones, which
  // count as an empty object and lead to the missing action message.
  const std::vector<std::string> arguments = {
      "null",
      "[1]",
      "\"args\"",
      "5",
  };
  for (const std::string& a : arguments) {
    SCOPED_TRACE(a);
    EXPECT_THROW(parse_action_output(tool_call(a)), sidecar::InternalError);
  }
  // A list or object as action fails here only when it is not empty; empty ones count as missing.
  // A coordinate fails when it is neither empty nor zero and yet no list of numbers. A box needs
  // all four numbers, so the text "4" in last place is enough to fail.
  const std::vector<std::string> members = {
      R"("action": ["click"])",
      R"("action": {"a": 1})",
      R"("action": "click", "coordinate": 5)",
      R"("action": "click", "coordinate": -0.5)",
      R"("action": "click", "coordinate": true)",
      R"("action": "click", "coordinate": "ab")",
      R"("action": "click", "coordinate": {"x": 1, "y": 2})",
      R"("action": "click", "coordinate": ["1", 2])",
      R"("action": "click", "coordinate": [1, null, 3])",
      R"("action": "click", "coordinate": [1, [2]])",
      R"("action": "click", "coordinate": [1, 2, 3, "4"])",
  };
  for (const std::string& m : members) {
    SCOPED_TRACE(m);
    // A new capture for each member, so that the check below concerns this answer alone.
    testsupport::LogCapture log;
    EXPECT_THROW(parse_action_output(tool_call("{" + m + "}")), sidecar::InternalError);
    // The numbers are checked before the coordinates line is written, so a rejected point leaves
    // no trace in the log.
    EXPECT_EQ(log.take(), "");
  }
  // A non-number beyond the first two elements of a plain point is ignored.
  EXPECT_NO_THROW(parse_logged(tool_call(R"({"action": "click", "coordinate": [1, 2, "x"]})")));
}

// Hostile answers: whatever the model writes, the parser answers a record or one of the two
// failure kinds, never anything else.
TEST(ParseActionOutput, HostileAnswersFailOnlyWithTheTwoKinds) {
  // Pieces that can disturb the search for the call or the text handling: stray braces and quotes,
  // half tags, a byte that is not UTF-8, an encoded surrogate and a NUL. The NUL is built by count
  // because a literal would end at it.
  const std::vector<std::string> noise = {
      "{\"name\"", "{",     "}", "[",  "\"",   "\\",           "<thinking>", "</thinking>", "</think>",
      "<think>",   "<a 1>", " ", "\n", "\xff", "\xed\xa0\x80", "\u00e9",     "\U0001F600",  std::string(1, '\0'),
      "text"};
  // The first two entries must remain valid action types: the generator below picks from just
  // these two when it wants an answer that can succeed. The rest cover wrong types, numbers beyond
  // the range of a double, NaN and boxes whose sums overflow.
  const std::vector<std::string> values = {
      "\"click\"",
      "\"type\"",
      "\"scroll\"",
      "\"\"",
      "\"ab\"",
      "\"a\\ud800\"",
      "0",
      "5",
      "-0.0",
      "1e999",
      "NaN",
      "-Infinity",
      "true",
      "false",
      "null",
      "[]",
      "[1]",
      "[1, 2]",
      "[true, 1.5]",
      "[\"x\", 1]",
      "[1, null]",
      "[1, 2, 3]",
      "[1, 2, 3, 4]",
      "[1, 2, 3, \"4\"]",
      "[1e308, 1e308, 1e308, 1e308]",
      "[NaN, Infinity]",
      "[-9223372036854775808, 9223372036854775807, -9223372036854775808, 9223372036854775807]",
      "{}",
      "{\"a\": 1}",
      "{\"a\": 1, \"b\": [2]}",
      "[[1, 2], {\"k\": \"v\"}]"};
  // A fixed seed gives the same 5000 answers on each run, so a failure can be repeated.
  uint64_t state = 12345;
  // A linear congruential generator: the unsigned product wraps modulo 2^64, which is well
  // defined. The low bits of such a state repeat after short periods, so only the upper 31 are
  // used. The result lies between 0 and n - 1, and n must not be zero.
  auto next = [&](size_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>(state >> 33) % n;
  };
  int records = 0, invalid = 0, internal = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    // Puts zero to three pieces of noise in front of the call. The count is drawn once, when the
    // loop starts.
    for (size_t i = next(4); i > 0; --i) text += noise[next(noise.size())];
    text += "{\"name\": \"m\", \"arguments\": ";
    // One answer in six has a bare value in place of the arguments object, which mostly leads to
    // internal failures.
    if (next(6) == 0) {
      text += values[next(values.size())];
    } else {
      // One time in three the action is any of the values, otherwise "click" or "type". Without
      // this bias too few answers would get as far as the coordinate.
      text += "{\"action\": " + values[next(3) == 0 ? next(values.size()) : next(2)];
      if (next(4) != 0) text += ", \"coordinate\": " + values[next(values.size())];
      // Up to two extra parameters, numbered downwards, so their names never collide.
      for (size_t i = next(3); i > 0; --i) text += ", \"p" + std::to_string(i) + "\": " + values[next(values.size())];
      text += "}";
    }
    // One answer in eight lacks its last brace. Noise added behind it may still supply one.
    text += next(8) == 0 ? "" : "}";
    for (size_t i = next(3); i > 0; --i) text += noise[next(noise.size())];
    testsupport::LogCapture log;
    try {
      parse_action_output(text);
      ++records;
    } catch (const sidecar::InvalidParams&) {
      ++invalid;
    } catch (const sidecar::InternalError&) {
      ++internal;
    } catch (const std::exception& e) {
      // Handlers are tried in order, so this general one has to stay behind the two expected
      // kinds, or it could take their failures.
      ADD_FAILURE() << "unexpected failure " << e.what() << " for " << text;
    }
  }
  // Every outcome is reached often.
  EXPECT_GT(records, 500);
  // The floors, a tenth of the rounds for each outcome, keep the test meaningful: if a change to
  // the values or odds made one outcome rare, the loop would still pass but prove little.
  EXPECT_GT(invalid, 500);
  EXPECT_GT(internal, 500);
}

TEST(ToJson, KeysInOrder) {
  ParsedAction action{"t", "swipe", std::make_pair(0.5, 0.25), {{"direction", "up"}, {"a", "b"}}, "raw"};
  // The second argument is not part of the record; it is written out as the last member, "stub".
  const sidecar::JsonObject json = to_json(action, false);
  std::vector<std::string> keys;
  // Looking members up by name would not show their order, so the keys are collected by walking
  // the object.
  for (const auto& [key, value] : json) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"thought", "action_type", "coordinates", "action_params", "raw_response",
                                            "stub"}));
  EXPECT_EQ(*json.find("thought"), sidecar::JsonValue("t"));
  EXPECT_EQ(*json.find("action_type"), sidecar::JsonValue("swipe"));
  EXPECT_EQ(*json.find("coordinates"), sidecar::JsonValue(sidecar::JsonArray{0.5, 0.25}));
  EXPECT_EQ(*json.find("action_params"), sidecar::JsonValue(sidecar::JsonObject{{"direction", "up"}, {"a", "b"}}));
  EXPECT_EQ(*json.find("raw_response"), sidecar::JsonValue("raw"));
  EXPECT_EQ(*json.find("stub"), sidecar::JsonValue(false));

  // A record without a point keeps its "coordinates" member with the value null, and one without
  // parameters gets an empty object, so a reader finds the same six keys each time.
  action.coordinates.reset();
  action.action_params.clear();
  const sidecar::JsonObject bare = to_json(action, true);
  EXPECT_TRUE(bare.find("coordinates")->is_null());
  EXPECT_EQ(*bare.find("action_params"), sidecar::JsonValue(sidecar::JsonObject{}));
  EXPECT_EQ(*bare.find("stub"), sidecar::JsonValue(true));
}

}  // namespace
}  // namespace vision
