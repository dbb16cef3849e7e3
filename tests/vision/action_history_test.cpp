// The action history: its window, same-action rule, stuck detection, summaries and messages.
#include "vision/action_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/failure.h"

namespace vision {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;
using Point = std::optional<std::pair<double, double>>;

ParsedAction make(std::string type, Point point = std::nullopt, Params params = {}, std::string thought = "") {
  return ParsedAction{std::move(thought), std::move(type), point, std::move(params), "raw"};
}

const ParsedAction A = make("click", std::make_pair(500.0 / 999, 300.0 / 999));
const ParsedAction B = make("type", std::nullopt, {{"text", "hello"}});

const std::string WARNING_CLICK =
    "Important: You have already performed \"click at (0.501, 0.300)\" multiple times with no visible change. "
    "The element is already activated/selected. If this is a file upload, the file was already uploaded "
    "automatically. Please try a DIFFERENT action to make progress \u2014 scroll down, click the next field, "
    "or type text.";

std::string critical_click(int repeats) {
  return "CRITICAL: You have repeated \"click at (0.501, 0.300)\" " + std::to_string(repeats) +
         " times. STOP clicking this element. The action has ALREADY taken effect. If this is a file upload "
         "button, the file was ALREADY uploaded automatically \u2014 you do NOT need to select a file. You MUST "
         "now do something DIFFERENT: scroll down to see more fields, or click the next field, or click "
         "submit. Do NOT repeat the same action.";
}

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_history(); }
  void TearDown() override { clear_history(); }
  static void fill(const std::vector<ParsedAction>& entries) {
    clear_history();
    for (const ParsedAction& e : entries) record_action(e);
  }
};

TEST_F(HistoryTest, KeepsTheNewestEight) {
  for (int i = 0; i < 10; ++i) record_action(make("wait", std::nullopt, {}, "step " + std::to_string(i)));
  ASSERT_EQ(_last_parsed_actions.size(), 8u);
  EXPECT_EQ(_last_parsed_actions.front().thought, "step 2");
  EXPECT_EQ(_last_parsed_actions.back().thought, "step 9");
  clear_history();
  EXPECT_TRUE(_last_parsed_actions.empty());
}

TEST(SameAction, Table) {
  struct Case {
    ParsedAction a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {A, A, true},
      {make("click", std::make_pair(0.1, 0.2), {}, "one"), make("click", std::make_pair(0.1, 0.2), {}, "two"), true},
      {make("click", std::make_pair(0.1, 0.2)), make("click", std::make_pair(0.1, 0.2000000000000001)), false},
      {make("click", std::make_pair(0.1, 0.2)), make("click", std::make_pair(0.2, 0.1)), false},
      {make("click", std::make_pair(0.1, 0.2)), make("double_click", std::make_pair(0.1, 0.2)), false},
      {make("click"), make("click", std::make_pair(0.0, 0.0)), false},
      {make("click"), make("click"), true},
      {B, make("type", std::nullopt, {{"text", "world"}}), false},
      {make("open", std::nullopt, {{"a", "1"}, {"b", "2"}}), make("open", std::nullopt, {{"b", "2"}, {"a", "1"}}), true},
      {make("open", std::nullopt, {{"a", "1"}}), make("open", std::nullopt, {{"a", "1"}, {"b", "2"}}), false},
      {make("open", std::nullopt, {{"a", "1"}}), make("open", std::nullopt, {{"b", "1"}}), false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(same_action(cases[i].a, cases[i].b), cases[i].same) << "case " << i;
    EXPECT_EQ(same_action(cases[i].b, cases[i].a), cases[i].same) << "case " << i << " reversed";
  }
}

TEST_F(HistoryTest, StuckDetectionAlongSequences) {
  struct Case {
    std::string name;
    std::vector<ParsedAction> history;
    bool stuck;
    std::string hint;
    int total;
  };
  const std::vector<Case> cases = {
      {"empty", {}, false, "", 0},
      {"A", {A}, false, "", 1},
      {"A A", {A, A}, true, WARNING_CLICK, 2},
      {"A A A", {A, A, A}, true, critical_click(3), 3},
      {"A B A A", {A, B, A, A}, true, WARNING_CLICK, 3},
      {"A A B", {A, A, B}, false, "", 1},
      {"B A A A A", {B, A, A, A, A}, true, critical_click(4), 4},
      {"8 x A", std::vector<ParsedAction>(8, A), true, critical_click(8), 8},
      {"9 x A", std::vector<ParsedAction>(9, A), true, critical_click(8), 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fill(c.history);
    const StuckState state = _detect_stuck();
    EXPECT_EQ(state.is_stuck, c.stuck);
    EXPECT_EQ(state.hint, c.hint);
    EXPECT_EQ(total_repeat_count(), c.total);
  }
}

TEST_F(HistoryTest, DescriptionOfARepeatedActionWithoutPoint) {
  fill({B, B});
  EXPECT_THAT(_detect_stuck().hint,
              ::testing::StartsWith("Important: You have already performed \"type\" multiple times"));
  fill({B, B, B});
  EXPECT_THAT(_detect_stuck().hint, ::testing::StartsWith("CRITICAL: You have repeated \"type\" 3 times. STOP"));
}

TEST(StuckTemperature, ByTotalRepeatCount) {
  EXPECT_EQ(stuck_temperature(2), 0.3);
  EXPECT_EQ(stuck_temperature(3), 0.44999999999999996);
  EXPECT_NE(stuck_temperature(3), 0.45);
  EXPECT_EQ(stuck_temperature(4), 0.6);
  EXPECT_EQ(stuck_temperature(5), 0.75);
  for (int count : {6, 7, 8}) EXPECT_EQ(stuck_temperature(count), 0.8) << count;
}

TEST(FormatActionSummary, Table) {
  const std::string sixty(60, 'x');
  const std::string long_thought = std::string(79, 't') + "\u00e9 and more";
  struct Case {
    ParsedAction action;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {A, "click(0.501, 0.300)"},
      {make("double_click", std::make_pair(0.0, 1.0), {{"x", "y"}}), "double_click(0.000, 1.000)"},
      {make("click"), "click"},
      {make("click", std::nullopt, {{"k", "v"}}), "click k=\"v\""},
      {make("type", std::make_pair(0.1, 0.1), {{"text", "say \"hi\""}, {"x", "1"}}), "type(\"say \"hi\"\")"},
      {make("type", std::nullopt, {{"text", sixty}}), "type(\"" + std::string(50, 'x') + "\")"},
      {make("type"), "type(\"\")"},
      {make("swipe", std::make_pair(0.5, 0.5), {{"direction", "up"}}), "swipe(up)"},
      {make("swipe"), "swipe(down)"},
      {make("wait", std::make_pair(0.5, 0.5), {{"seconds", "2"}}), "wait"},
      {make("long_press", std::make_pair(-0.0004, 1.2345), {{"duration", "2"}, {"b", "it's"}}),
       "long_press (-0.000, 1.234) duration=\"2\" b=\"it's\""},
      {make("terminate", std::nullopt, {{"status", "success"}}), "terminate status=\"success\""},
      {make("click", std::make_pair(0.5005005005005005, 0.3003003003003003), {}, "The form is open."),
       "click(0.501, 0.300) \u2014 The form is open."},
      {make("wait", std::nullopt, {}, long_thought), "wait \u2014 " + std::string(79, 't') + "\u00e9"},
  };
  for (const Case& c : cases) EXPECT_EQ(_format_action_summary(c.action), c.summary);
}

// The user message's parts as (type, text or url).
std::vector<std::pair<std::string, sidecar::JsonValue>> user_parts(const std::vector<sidecar::ChatMessage>& messages) {
  std::vector<std::pair<std::string, sidecar::JsonValue>> parts;
  for (const sidecar::JsonValue& part : messages.at(1).content.as_array()) {
    const std::string& type = part.get("type")->as_string();
    const sidecar::JsonObject& obj = part.as_object();
    EXPECT_EQ(obj.size(), 2u);
    if (type == "text") {
      parts.emplace_back(type, *part.get("text"));
    } else {
      EXPECT_EQ(part.get("image_url")->as_object().size(), 1u);
      parts.emplace_back(type, *part.get("image_url")->get("url"));
    }
  }
  return parts;
}

TEST_F(HistoryTest, BuildMessagesWithoutHistory) {
  const auto messages = _build_messages("Click Apply", "QUJD", "You are a GUI agent.");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].role, "system");
  EXPECT_EQ(messages[0].content, sidecar::JsonValue("You are a GUI agent."));
  EXPECT_EQ(messages[1].role, "user");
  const auto parts = user_parts(messages);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], std::make_pair(std::string("text"), sidecar::JsonValue("Click Apply")));
  EXPECT_EQ(parts[1], std::make_pair(std::string("image_url"), sidecar::JsonValue("data:image/jpeg;base64,QUJD")));
  // The keys of the parts stand in the documented order.
  const auto& text_part = messages[1].content.as_array()[0].as_object().members();
  EXPECT_EQ(text_part[0].first, "type");
  EXPECT_EQ(text_part[1].first, "text");
  const auto& image_part = messages[1].content.as_array()[1].as_object().members();
  EXPECT_EQ(image_part[0].first, "type");
  EXPECT_EQ(image_part[1].first, "image_url");
}

TEST_F(HistoryTest, BuildMessagesWithHistoryAndHint) {
  record_action(make("click", std::make_pair(500.0 / 999, 300.0 / 999), {}, "The form is open."));
  auto parts = user_parts(_build_messages("Do it", "AAAA", "sys", std::string("Be careful.")));
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].second, sidecar::JsonValue("Do it\nYour previous actions:\n"
                                                "  1. click(0.501, 0.300) \u2014 The form is open.\n"));
  EXPECT_EQ(parts[2], std::make_pair(std::string("text"), sidecar::JsonValue("Be careful.")));

  // An empty hint adds no part.
  EXPECT_EQ(user_parts(_build_messages("Do it", "AAAA", "sys", std::string())).size(), 2u);
}

TEST_F(HistoryTest, BuildMessagesNumbersAFullWindowFromOne) {
  for (int i = 1; i <= 10; ++i) record_action(make("wait", std::nullopt, {}, "s" + std::to_string(i)));
  const auto parts = user_parts(_build_messages("go", "x", "sys"));
  std::string expected = "go\nYour previous actions:\n";
  for (int i = 3; i <= 10; ++i) expected += "  " + std::to_string(i - 2) + ". wait \u2014 s" + std::to_string(i) + "\n";
  EXPECT_EQ(parts[0].second, sidecar::JsonValue(expected));
}

TEST_F(HistoryTest, BuildMessagesPassesHostValuesThrough) {
  // A system prompt and a screenshot of another JSON type reach the model layer as they are.
  const auto messages = _build_messages("go", sidecar::JsonValue(123), sidecar::JsonValue(sidecar::JsonArray{1}));
  EXPECT_EQ(messages[0].content, sidecar::JsonValue(sidecar::JsonArray{1}));
  EXPECT_EQ(user_parts(messages)[1].second, sidecar::JsonValue("data:image/jpeg;base64,123"));
  // The instruction must be a text.
  EXPECT_THROW(_build_messages(sidecar::JsonValue(5), "x", "sys"), sidecar::InternalError);
  EXPECT_THROW(_build_messages(sidecar::JsonValue(true), "x", "sys"), sidecar::InternalError);
}

}  // namespace
}  // namespace vision
