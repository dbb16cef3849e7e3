// Reading one JSON object out of a model answer, and the repairs of broken candidates.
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

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The tests here call log_lines() once per case within a single test and expect only that case's
// lines, so each call has to hand over just what was logged since the call before. If lines piled
// up, the second repaired case would already see two.
class ExtractJsonTest : public BrainTest {};

struct ReadCase {
  const char* name;
  std::string answer;
  std::string expected;  // JSON text of the object
  bool repaired;         // the repair log line is written
};

// Braces are matched by depth without regard to strings, so paired ones inside a string do no
// harm. Tags and fences are taken out even inside strings. Lowercase json after a fence goes
// together with the white space behind it, while JSON stays: "```JSON x ```json  y" becomes "JSON
// x y".
TEST_F(ExtractJsonTest, ReadsTheFirstObject) {
  // A missing array closer is tried after inner closing braces from the left, and the first text
  // that parses wins. In the "leftmost that parses" case, a ] after {"a": 1} would close the array
  // while the object holding "m" is still open, so that attempt fails and the next one, after "b":
  // 2}, is taken.
  const std::vector<ReadCase> cases = {
      {"empty think block first", "<think>\n\n</think>\n{\"action\": \"click\"}", R"({"action": "click"})", false},
      {"thinking tags", "<thinking>hm</thinking>{\"a\": 1}", R"({"a": 1})", false},
      {"json fence with blank lines", "```json\n\n{\"a\": 1}\n\n```", R"({"a": 1})", false},
      {"bare fence", "```\n{\"a\": [1, 2]}\n```", R"({"a": [1, 2]})", false},
      {"words around, two objects", "Sure! {\"a\": 1} and also {\"b\": 2} ok", R"({"a": 1})", false},
      {"empty object", "{}", "{}", false},
      {"paired braces in a string", R"({"s": "{x} and {y}", "n": 2})", R"({"s": "{x} and {y}", "n": 2})", false},
      {"members keep their order", R"({"z": 1, "a": 2, "m": 3})", R"({"z": 1, "a": 2, "m": 3})", false},
      {"unicode white space after a fence", "```json\u3000\u00a0{\"a\": 1}", R"({"a": 1})", false},
      {"nothing after the candidate is read", "{\"a\": 1}} trailing {{{", R"({"a": 1})", false},
      {"fence inside a string loses its backticks", "{\"code\": \"```js  x\"}", R"({"code": "js  x"})", false},
      {"think tag inside a string is removed", "{\"t\": \"a<think>b</thinking>c\"}", R"({"t": "abc"})", false},
      {"other letter cases stay", "{\"t\": \"<Think>x</THINK>\"}", R"({"t": "<Think>x</THINK>"})", false},
      {"the words json and JSON after a fence", "{\"t\": \"```JSON x ```json  y\"}", R"({"t": "JSON x y"})", false},
      {"trailing commas", "{\"a\": [1, 2, ], \"b\": {\"c\": 3,\n}, }", R"({"a": [1, 2], "b": {"c": 3}})", true},
      {"comma before a closer with unicode space", "{\"a\": [1,\u2003]}", R"({"a": [1]})", true},
      {"idx followed by a second colon", R"({"action": "type", "params": {"idx": 12 :  "hello"}})",
       R"({"action": "type", "params": {"idx": 12, "value": "hello"}})", true},
      {"idx repair then trailing comma", R"({"params": {"idx": 3: "x",},})", R"({"params": {"idx": 3, "value": "x"}})",
       true},
      {"missing array closer", R"({"items": [{"a": 1}, {"b": 2}, "next": 3})",
       R"({"items": [{"a": 1}, {"b": 2}], "next": 3})", true},
      {"missing array closer, leftmost that parses", R"({"l": [{"m": {"a": 1}, "b": 2}, "c": 3})",
       R"({"l": [{"m": {"a": 1}, "b": 2}], "c": 3})", true},
      {"missing array closer, first insertion parses", R"({"x": {"l": [{"a": 1}, "b": 2}, "c": 3})",
       R"({"x": {"l": [{"a": 1}], "b": 2}, "c": 3})", true},
      {"missing array closer with a trailing comma", R"({"l": [{"a": 1,}, "n": 2})", R"({"l": [{"a": 1}], "n": 2})",
       true},
      {"comma fix acts inside strings", R"({"a": "x, ]", "b": [1,]})", R"({"a": "x]", "b": [1]})", true},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    sidecar::JsonObject got;
    // The ASSERT form leaves the test at the first case that throws, as got would then hold no
    // result worth comparing.
    ASSERT_NO_THROW(got = brain::_extract_json(c.answer));
    // Comparing written text instead of values makes member order count: {"z": 1, "a": 2} and
    // {"a": 2, "z": 1} would differ here.
    EXPECT_EQ(sidecar::write_json(got), c.expected);
    if (c.repaired) {
      EXPECT_THAT(log_lines(), ElementsAre("Repaired malformed JSON from brain output"));
    } else {
      EXPECT_THAT(log_lines(), IsEmpty());
    }
  }
}

// The reader's own description of why a candidate does not parse.
std::string reader_error(const std::string& candidate) {
  try {
    sidecar::parse_json(candidate);
  } catch (const sidecar::JsonParseError& e) {
    // Taking the wording from the same reader keeps the expected messages in step with it, with no
    // parser text copied into the cases.
    return e.what();
  }
  // A candidate that parses has no error to quote, so the case itself is wrong. ADD_FAILURE
  // records that and carries on, which is why a return value is still needed.
  ADD_FAILURE() << "candidate parses: " << candidate;
  return "";
}

struct FailCase {
  const char* name;
  std::string answer;
  // Empty when the first opening brace never finds its partner. In {"a": "{", "b": 1} two braces
  // open and one closes, so the depth ends at 1 and the message carries the reader's error for
  // empty text.
  std::string candidate;  // the unrepaired candidate
};

// The message describes the candidate as it stood before any repair, even where repairs were
// possible. For {"a": [1,,]}, dropping the one comma before the closer still leaves [1,], so the
// error and the quoted text both refer to the double comma.
TEST_F(ExtractJsonTest, FailsWithTheInvalidJsonMessage) {
  const std::vector<FailCase> cases = {
      {"cut off inside the object", "{\"action\": \"click\", \"params\": {\"idx\": 3", ""},
      {"brace inside the thinking text", "<think>maybe {</think>{\"a\": 1}", ""},
      {"thinking text with a closed brace", "<think>use {x} here</think>{\"a\": 1}", "{x}"},
      {"unpaired closing brace in a string", R"({"a": "}", "b": 1})", R"({"a": "})"},
      {"unpaired opening brace in a string", R"({"a": "{", "b": 1})", ""},
      {"raw line break inside a string", "{\"a\": \"x\ny\"}", "{\"a\": \"x\ny\"}"},
      {"two commas before a closer", R"({"a": [1,,]})", R"({"a": [1,,]})"},
      {"idx and array closer are never combined", R"({"l": [{"idx": 1: "a"}, "n": 2})",
       R"({"l": [{"idx": 1: "a"}, "n": 2})"},
      {"single quotes", "{'a': 1}", "{'a': 1}"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = failure_message<sidecar::InvalidParams>([&] { brain::_extract_json(c.answer); });
    const std::string quoted = c.candidate.empty() ? "''" : sidecar::quote_text(c.candidate);
    EXPECT_EQ(message, "Invalid JSON: " + reader_error(c.candidate) + " in: " + quoted);
    // The repair line belongs to successful repairs only; an attempt that leads nowhere must stay
    // silent.
    EXPECT_THAT(log_lines(), IsEmpty());
  }
}

TEST_F(ExtractJsonTest, FailsWhenThereIsNoBrace) {
  // The whole answer as received, before clean-up and without a cut.
  const std::string long_answer(500, 'x');
  // The third answer has tags and a fence that clean-up would remove, so it shows that the message
  // quotes the raw text. The last one mixes both kinds of quotes with a line break.
  const std::vector<std::string> answers = {"", "I would click the button.", "<think>no idea</think>\n```json\n```",
                                            long_answer, "it's \"quoted\"\n"};
  for (const std::string& answer : answers) {
    SCOPED_TRACE(answer);
    EXPECT_EQ(failure_message<sidecar::InvalidParams>([&] { brain::_extract_json(answer); }),
              "No JSON object found in: " + sidecar::quote_text(answer));
  }
  // The loop above builds its expectation with quote_text itself, so the quoting style is spelled
  // out once here: text with an apostrophe is wrapped in double quotes.
  EXPECT_EQ(failure_message<sidecar::InvalidParams>([] { brain::_extract_json("it's"); }),
            "No JSON object found in: \"it's\"");
}

// An answer may end as soon as _object_complete holds: for every beginning of an answer
// (at each character) for which it holds, the reading (the object's JSON or the failure's
// message, and the log lines) is the whole answer's, and it holds for every longer beginning
// too. It holds for no text without a whole candidate.
TEST_F(ExtractJsonTest, AnObjectCompleteBeginningReadsAsTheWholeAnswer) {
  // Folds result, failure and log lines into one string, so an answer that fails can be compared
  // like one that succeeds. A beginning that fails with another message, or logs a repair the
  // whole answer does not, then counts as a difference.
  auto reading = [this](const std::string& text) {
    std::string read;
    try {
      read = sidecar::write_json(brain::_extract_json(text));
    } catch (const sidecar::InvalidParams& e) {
      read = std::string("failure: ") + e.what();
    }
    for (const std::string& line : log_lines()) read += "\n" + line;
    return read;
  };
  // The flag says that a whole candidate exists, not that it parses: {'a': 1} is complete although
  // reading it fails, and the valid object after it changes nothing.
  const std::vector<std::pair<std::string, bool>> answers = {
      {"{\"action\": \"click\", \"params\": {\"idx\": 3}} Wait, no. {\"action\": \"type\"} and more", true},
      {"<think>\n\n</think>\n\n{\"action\": \"done\"}\n\nI chose done because <think>x</think>", true},
      {"```json\n{\"score\": 85, \"reason\": \"fit {x}\"}\n```\nThe score reflects { the fit", true},
      {"Sure! {\"a\": 1} and also {\"b\": 2} ok", true},
      {"<think>use {x} here</think>{\"a\": 1}", true},
      {"<think>maybe {</think>{\"a\": 1}} then", true},
      {"{\"a\": \"}\", \"b\": 1}", true},
      {"{\"a\": [1, 2, ], } trailing, ]}", true},
      {"{\"items\": [{\"a\": 1}, {\"b\": 2}, \"next\": 3} and then", true},
      {"{\"t\": \"a<think>b</thinking>c\"}<thinking>more</thinking>", true},
      {"{\"t\": \"\u00e9t\u00e9 \u2014 \u4e2d\"}\u2003\u00a0more \u4e2d", true},
      {"{'a': 1} {\"a\": 2}", true},
      {"<think>{}</think> {}", true},
      {"{\"cut\": \"never closed", false},
      {"<think>no</think> no object {", false},
      {"I would click the button.", false},
  };
  for (const auto& [answer, has_candidate] : answers) {
    SCOPED_TRACE(answer);
    const std::string whole = reading(answer);
    bool complete = false;
    for (size_t end = 0; end <= answer.size(); ++end) {
      // Bytes of the form 10xxxxxx continue a UTF-8 character, so a cut in front of one would
      // split it. For é, bytes C3 A9, the cut before A9 is skipped. The end equal to the size is
      // never skipped, so the whole answer is checked too.
      if (end < answer.size() && (static_cast<unsigned char>(answer[end]) & 0xC0) == 0x80) continue;
      const std::string beginning = answer.substr(0, end);
      const bool now = brain::_object_complete(beginning);
      // Fails only on a step from complete back to incomplete; staying incomplete or becoming
      // complete is fine.
      EXPECT_TRUE(now || !complete) << "no longer complete at " << end;
      complete = now;
      if (now) {
        EXPECT_EQ(reading(beginning), whole) << "ended at " << end;
      }
    }
    // Here complete holds the verdict on the whole answer. Since it may never fall back, false
    // also means that no shorter beginning was complete.
    EXPECT_EQ(complete, has_candidate);
  }
}

TEST_F(ExtractJsonTest, RepairReturnsNothingWhenNoAttemptParses) {
  // In the last candidate a ] after {"b": 2} would parse, yet nothing is expected: that brace is
  // followed by another brace, whereas the array closers repaired above all go in before a comma
  // and a key. After {"a": 1} the ] would leave {"b": 2} where a key must stand.
  for (const std::string candidate : {"", "{", "{\"a\": }", "{\"a\" 1}", "{\"l\": [{\"a\": 1}, {\"b\": 2}}"}) {
    SCOPED_TRACE(candidate);
    EXPECT_FALSE(brain::_repair_json(candidate).has_value());
  }
  EXPECT_THAT(log_lines(), IsEmpty());  // the repair itself logs nothing
}

TEST_F(ExtractJsonTest, RepairOfAHostileAnswerStaysQuick) {
  // Many closer candidates, none of which parses: every one is tried once, and nothing hangs.
  std::string candidate = "{\"l\": [";
  for (int i = 0; i < 2000; ++i) candidate += "{\"a\": 1}, \"k" + std::to_string(i) + "\": ";
  // The stray x keeps every attempt from parsing. Without it, a ] after the first {"a": 1} would
  // make the whole text valid and the search would end at once; with it, that attempt is read
  // almost to the end before it fails.
  candidate += "1 x}";
  EXPECT_FALSE(brain::_repair_json(candidate).has_value());
}

}  // namespace
}  // namespace brain_test
