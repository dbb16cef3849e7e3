// The action history: its window, same-action rule, stuck detection and summaries.
#include "vision/action_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/channel/failure.h"
#include "stuck_hints.h"

namespace vision {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;
using Point = std::optional<std::pair<double, double>>;

// Takes its arguments in another order than the record stores them: the thought comes last here
// but is the record's first field. The raw response is "raw" for each record made this way.
ParsedAction make(std::string type, Point point = std::nullopt, Params params = {}, std::string thought = "") {
  return ParsedAction{std::move(thought), std::move(type), point, std::move(params), "raw"};
}

// The point 500/999, 300/999 is 0.5005..., 0.3003..., which three decimals show as (0.501, 0.300).
// Summaries and hints quote those rounded figures while comparisons use the full doubles.
const ParsedAction A = make("click", std::make_pair(500.0 / 999, 300.0 / 999));
const ParsedAction B = make("type", std::nullopt, {{"text", "hello"}});

// Must stay above WARNING_CLICK: constants in one file are initialised from top to bottom, and the
// hint is built from this text.
const std::string CLICK = "click at (0.501, 0.300)";
const std::string WARNING_CLICK = vision_test::warning_hint(CLICK);

// The critical hint quotes the number of repeats, so it is built for each count; the warning only
// says "multiple times" and can be a constant.
std::string critical_click(int repeats) { return vision_test::critical_hint(CLICK, repeats); }

class HistoryTest : public ::testing::Test {
 protected:
  // The history is shared by the whole process, so it is emptied before and after each test;
  // otherwise entries of one test would count as repeats in the next.
  void SetUp() override { clear_history(); }
  void TearDown() override { clear_history(); }
  // Clears first, so that a test can load several histories in turn. Entries are given oldest
  // first, and the last one is the newest action.
  static void fill(const std::vector<ParsedAction>& entries) {
    clear_history();
    for (const ParsedAction& e : entries) record_action(e);
  }
};

TEST_F(HistoryTest, KeepsTheNewestEight) {
  // Ten entries, step 0 to step 9, go into a window of eight: the oldest two fall out, leaving
  // step 2 at the front and step 9 at the back.
  for (int i = 0; i < 10; ++i) record_action(make("wait", std::nullopt, {}, "step " + std::to_string(i)));
  ASSERT_EQ(_last_parsed_actions.size(), 8u);
  EXPECT_EQ(_last_parsed_actions.front().thought, "step 2");
  EXPECT_EQ(_last_parsed_actions.back().thought, "step 9");
  clear_history();
  EXPECT_TRUE(_last_parsed_actions.empty());
}

// Thoughts do not count and parameter order does not matter, but type, point and the full set of
// parameters do. Points are compared exactly, so a difference in the sixteenth decimal separates
// two clicks, and a missing point is not the same as (0, 0).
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
      {make("open", std::nullopt, {{"a", "1"}, {"b", "2"}}), make("open", std::nullopt, {{"b", "2"}, {"a", "1"}}),
       true},
      {make("open", std::nullopt, {{"a", "1"}}), make("open", std::nullopt, {{"a", "1"}, {"b", "2"}}), false},
      {make("open", std::nullopt, {{"a", "1"}}), make("open", std::nullopt, {{"b", "1"}}), false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(same_action(cases[i].a, cases[i].b), cases[i].same) << "case " << i;
    // A check that only looked up the first action's parameters in the second would accept {a}
    // against {a, b} one way round; swapping the arguments exposes it.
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
  // The hint follows the unbroken run at the end, the total counts every entry in the window equal
  // to the newest. For A B A A the run is 2, a warning, while the total is 3. In A A B the newest
  // is B, so nothing is stuck and the total is 1. Nine entries still give 8, because the window
  // drops one.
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
  // Without a point the description is the bare type; the typed text "hello" is left out of it.
  EXPECT_THAT(_detect_stuck().hint,
              ::testing::StartsWith("Important: You have already performed \"type\" multiple times"));
  fill({B, B, B});
  EXPECT_THAT(_detect_stuck().hint, ::testing::StartsWith("CRITICAL: You have repeated \"type\" 3 times. STOP"));
}

TEST(StuckTemperature, ByTotalRepeatCount) {
  // Starts at 0.3 for two repeats and rises by 0.15 for each further one, up to 0.8: six would
  // give 0.9 and is capped. The comparison is exact, and in doubles 0.3 + 0.15 is
  // 0.44999999999999996, not the literal 0.45.
  EXPECT_EQ(stuck_temperature(2), 0.3);
  EXPECT_EQ(stuck_temperature(3), 0.44999999999999996);
  EXPECT_NE(stuck_temperature(3), 0.45);
  EXPECT_EQ(stuck_temperature(4), 0.6);
  EXPECT_EQ(stuck_temperature(5), 0.75);
  for (int count : {6, 7, 8}) EXPECT_EQ(stuck_temperature(count), 0.8) << count;
}

TEST(FormatActionSummary, Table) {
  const std::string sixty(60, 'x');
  // The accented letter is the 80th character but takes two bytes in UTF-8. The summary must keep
  // it whole, so the thought is cut after 80 characters, not 80 bytes.
  const std::string long_thought = std::string(79, 't') + "\u00e9 and more";
  struct Case {
    ParsedAction action;
    std::string summary;
  };
  // Clicks with a point drop their parameters; without one they list them. Typed text is cut at 50
  // characters and its quotes are not escaped, a swipe without direction reads as down, and wait
  // shows nothing more. Other types list point and parameters. 1.2345 prints as 1.234 because its
  // double lies just below the half, and -0.0004 keeps its sign.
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

}  // namespace
}  // namespace vision
