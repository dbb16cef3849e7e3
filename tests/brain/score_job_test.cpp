// score_job with a scripted model: parameter checks, stub mode, the profile and job texts,
// their wrong shapes, the score conversion and clamping, and the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brain/handlers.h"
#include "brain_test.h"
#include "shared/channel/failure.h"
#include "shared/text/json.h"

namespace brain_test {
namespace {

// Calls brain::handle_score_job directly on a scripted model and checks both directions: the user
// message built from profile and job, and the score and reason made from the answer. user_message
// and result_for each run the handler once and return one of these two sides. Recorded calls stay
// until cleared, and log lines stay until log_lines takes them, so tests that run many cases have
// to mind what earlier ones left behind. TAIL is the fixed end of the user message.
const std::string TAIL = "\n\nRate this match 0-100. Respond with ONLY a JSON object. /no_think";

class ScoreJobTest : public BrainTest {
 protected:
  sidecar::JsonObject params_ =
      object(R"({"job": {"title": "Engineer"}, "profile": "Go developer", "system_prompt": "Rate the match."})");

  // The user message of one call with these members replacing those of the base params.
  std::string user_message(const std::string& members) {
    sidecar::JsonObject params = params_;
    // A member is replaced as a whole, not merged: a new job object loses the base title.
    for (const auto& [key, member] : object(members)) params.set(key, member);
    model_->calls.clear();
    script({answer(R"({"score": 50, "reason": "ok"})")});
    brain::handle_score_job(params);
    // Takes the log lines of this call out of the way, so they do not pile up for a later check.
    log_lines();
    // If the handler made no call, the comparison fails with a readable text instead of back()
    // being used on an empty list.
    return model_->calls.empty() ? "<no call>" : model_->calls.back().user();
  }

  // The result for one model answer.
  std::string result_for(const std::string& content) {
    // The log is left unread here, so a caller can still check the lines this call wrote.
    script({answer(content)});
    return write_json(brain::handle_score_job(params_));
  }
};

TEST_F(ScoreJobTest, RequiredParametersInOrderAlsoInStubMode) {
  // An empty object, an empty text and false all count as missing, and the checks run in the order
  // job, profile, system_prompt. The last case has a text as its job, which passes this check: the
  // shape is looked at later, and only with a model loaded.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "Missing 'job' parameter"},
      {R"({"job": {}, "profile": ""})", "Missing 'job' parameter"},
      {R"({"job": {"title": "x"}, "profile": {}})", "Missing 'profile' parameter"},
      {R"({"job": "x", "profile": "p", "system_prompt": false})", "Missing 'system_prompt' parameter"},
  };
  for (bool loaded : {true, false}) {
    if (!loaded) stub_mode();
    for (const auto& [params, message] : cases) {
      SCOPED_TRACE(params);
      const auto request = object(params);
      EXPECT_EQ(failure_message<sidecar::InvalidParams>([&] { brain::handle_score_job(request); }), message);
    }
  }
  // Covers both passes: a rejected request writes not even the stub line.
  EXPECT_THAT(log_lines(), IsEmpty());
}

TEST_F(ScoreJobTest, StubModeLooksAtNothingElse) {
  stub_mode();
  // With a model loaded, a text as job or a number as profile is an internal failure. Stub mode
  // answers before either shape is looked at.
  const auto params = object(R"({"job": "a text", "profile": 5, "system_prompt": "s"})");
  // The j delimiter is needed because the text contains a closing parenthesis followed by a quote,
  // which would end a plain raw string.
  EXPECT_EQ(write_json(brain::handle_score_job(params)),
            R"j({"score": 0, "reason": "Brain model not loaded (stub mode)"})j");
  EXPECT_THAT(log_lines(), ElementsAre("[STUB] score_job \u2192 mock score 0"));
}

TEST_F(ScoreJobTest, ProfileText) {
  // A profile_text that is not empty wins over all other members: the null auto_fill_rules beside
  // "Senior dev" is never looked at, though null alone is a wrong shape. Values that are no text
  // are rendered in Python style, such as True or ['a', 1]. In the last case career goal and
  // location come first whatever their place in the object, then the rules in list order; the rule
  // with an empty value and the one without a key are left out.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"profile": "I write Go.\nBerlin"})", "I write Go.\nBerlin"},
      {R"({"profile": {"profile_text": "Senior dev", "career_goal": "CTO", "auto_fill_rules": null}})", "Senior dev"},
      {R"({"profile": {"profile_text": 42}})", "42"},
      {R"({"profile": {"profile_text": ["a", 1]}})", "['a', 1]"},
      {R"({"profile": {"career_goal": ""}})", "No profile information"},
      {R"({"profile": {"profile_text": "", "auto_fill_rules": ""}})", "No profile information"},
      {R"({"profile": {"auto_fill_rules": {}}})", "No profile information"},
      {R"({"profile": {"auto_fill_rules": []}})", "No profile information"},
      {R"({"profile": {"location": ["Berlin", "remote"]}})", "- Location: ['Berlin', 'remote']"},
      {R"({"profile": {"auto_fill_rules": [{"key": "Phone", "value": "123"}, {"key": "Email", "value": ""},
                                           {"value": "x"}, {"key": "Visa", "value": true, "note": 1},
                                           {"key": 7, "value": 2.5}], "location": "Berlin", "career_goal": "CTO"}})",
       "- Career Goal: CTO\n- Location: Berlin\n- Phone: 123\n- Visa: True\n- 7: 2.5"},
  };
  for (const auto& [members, profile_text] : cases) {
    SCOPED_TRACE(members);
    EXPECT_EQ(user_message(members), "Candidate Profile:\n" + profile_text + "\n\nJob:\n- Title: Engineer" + TAIL);
  }
}

TEST_F(ScoreJobTest, JobText) {
  // Lines follow a fixed order, not that of the object, and unknown members are ignored. Empty and
  // null values get no line, but a list holding one empty tag is not empty and so gives "- Tags: "
  // with nothing after it. A job with only unknown members passes the check for a missing job and
  // leaves the job text empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"job": {"description": "Build things"}})", "- Description: Build things"},
      {R"({"job": {"description": "D", "tags": ["go", "k8s"], "salary": 100000, "location": "Remote",
                   "company": "ACME", "title": "SRE", "url": "ignored"}})",
       "- Title: SRE\n- Company: ACME\n- Location: Remote\n- Salary: 100000\n- Tags: go, k8s\n- Description: D"},
      {R"({"job": {"tags": "remote", "title": ""}})", "- Tags: remote"},
      {R"({"job": {"tags": [], "salary": null, "title": "T"}})", "- Title: T"},
      {R"({"job": {"tags": [""], "salary": {"min": 1}}})", "- Salary: {'min': 1}\n- Tags: "},
      {R"({"job": {"url": "only other members"}})", ""},
  };
  for (const auto& [members, job_text] : cases) {
    SCOPED_TRACE(members);
    EXPECT_EQ(user_message(members), "Candidate Profile:\nGo developer\n\nJob:\n" + job_text + TAIL);
  }
}

TEST_F(ScoreJobTest, WrongShapesAreInternalFailuresBeforeTheModel) {
  // Empty counterparts are accepted elsewhere: {} and [] as auto_fill_rules just mean no rules,
  // while null and a filled object fail. One bad element is enough, as in ["go", 1], even after
  // good ones.
  const std::vector<std::string> cases = {
      R"({"profile": 5})",
      R"({"profile": ["a"]})",
      R"({"profile": true})",
      R"({"profile": {"auto_fill_rules": null}})",
      R"({"profile": {"auto_fill_rules": "abc"}})",
      R"({"profile": {"auto_fill_rules": {"key": "k"}}})",
      R"({"profile": {"auto_fill_rules": 3}})",
      R"({"profile": {"auto_fill_rules": [{"key": "k", "value": "v"}, "text"]}})",
      R"({"profile": {"auto_fill_rules": [[]]}})",
      R"({"job": "a text"})",
      R"({"job": ["title"]})",
      R"({"job": {"tags": 5}})",
      R"({"job": {"tags": ["go", 1]}})",
      R"({"job": {"tags": {"a": "b"}}})",
  };
  for (const std::string& members : cases) {
    SCOPED_TRACE(members);
    sidecar::JsonObject params = params_;
    for (const auto& [key, member] : object(members)) params.set(key, member);
    // The type matters here: a missing parameter is InvalidParams, a wrong shape InternalError.
    // The wording is left open and only has to be present.
    const std::string message = failure_message<sidecar::InternalError>([&] { brain::handle_score_job(params); });
    EXPECT_FALSE(message.empty());
  }
  // Nothing is cleared inside the loop, so these two checks hold for all cases together: the texts
  // are built before the model is called or anything is logged.
  EXPECT_THAT(model_->calls, IsEmpty());
  EXPECT_THAT(log_lines(), IsEmpty());
}

TEST_F(ScoreJobTest, CallAndLog) {
  script({answer(R"({"score": 85, "reason": "Good fit"})", "stop", 321, 12)});
  EXPECT_EQ(write_json(brain::handle_score_job(params_)), R"({"score": 85.0, "reason": "Good fit"})");
  ASSERT_EQ(model_->calls.size(), 1u);
  const RecordedCall& call = model_->calls[0];
  EXPECT_EQ(call.system(), "Rate the match.");
  EXPECT_EQ(call.user(), "Candidate Profile:\nGo developer\n\nJob:\n- Title: Engineer" + TAIL);
  EXPECT_EQ(call.max_tokens, JsonValue(256));
  EXPECT_EQ(call.temperature, 0.0);
  EXPECT_THAT(call.stop, IsEmpty());
  // An answer that fits is logged without dots, unlike in run_prompt, which adds them regardless
  // of length.
  EXPECT_THAT(log_lines(), ElementsAre("Score inference: <t>s | tokens: 321p+12c",
                                       R"(Score response: '{"score": 85, "reason": "Good fit"}')"));

  // Finish reason "length" is not read: no retry.
  script({answer(std::string(250, 'x'), "length")});
  EXPECT_EQ(write_json(brain::handle_score_job(params_)),
            R"({"score": 0, "reason": "Parse error: No JSON object found in: ')" + std::string(250, 'x') + "'\"}");
  // One call from each half of the test; a retry would make it 3.
  EXPECT_EQ(model_->calls.size(), 2u);
  // Only the response line is cut, to 200 characters and dots. The failure line and the returned
  // reason keep all 250.
  EXPECT_THAT(
      log_lines(),
      ElementsAre("Score inference: <t>s | tokens: 11p+7c", "Score response: '" + std::string(200, 'x') + "'...",
                  "Failed to parse score output: No JSON object found in: '" + std::string(250, 'x') + "'"));
}

TEST_F(ScoreJobTest, ScoreConversionAndClamping) {
  // score member (JSON) -> score in the result (JSON)
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"85", "85.0"},
      {"72.5", "72.5"},
      {"0.001", "0.001"},
      {"99.9", "99.9"},
      {"100", "100"},
      {"100.0", "100"},
      {"150", "100"},
      {"1e300", "100"},
      {"Infinity", "100"},
      {"0", "0"},
      {"0.0", "0"},
      {"-0.0", "0"},
      {"-5", "0"},
      {"-Infinity", "0"},
      {"true", "1.0"},
      {"false", "0"},
      {"9223372036854775807", "100"},
      {"-9223372036854775808", "0"},
      {R"("72.5")", "72.5"},
      {R"(" 72.5 ")", "72.5"},
      {"\"\\t\\n 42\\r\"", "42.0"},
      {"\"\u00a0\u200072\u2028\u3000\"", "72.0"},
      {R"("+42")", "42.0"},
      {R"("-3")", "0"},
      {R"("1e1")", "10.0"},
      {R"("1E+1")", "10.0"},
      {R"("2.5e-1")", "0.25"},
      {R"(".5")", "0.5"},
      {R"("5.")", "5.0"},
      {R"("007")", "7.0"},
      {R"("99.99999999999999999")", "100"},
      {R"("1e400")", "100"},
      {R"("-1e400")", "0"},
      {R"("1e-400")", "0"},
      {R"("1e-320")", "1e-320"},
      {R"("inf")", "100"},
      {R"("+INF")", "100"},
      {R"("Infinity")", "100"},
      {R"("iNfInItY")", "100"},
      {R"("-inf")", "0"},
      {R"("-Infinity")", "0"},
  };
  for (const auto& [score, expected] : cases) {
    SCOPED_TRACE(score);
    EXPECT_EQ(result_for(R"({"score": )" + score + R"(, "reason": "r"})"),
              R"({"score": )" + expected + R"(, "reason": "r"})");
  }
}

TEST_F(ScoreJobTest, ScoreThatIsNoNumber) {
  // score member (JSON) -> its quoted rendering in the message. NaN, from a text or from the
  // reader's bare word, is no number either: it never passes for the best score.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", "None"},
      {"[85]", "[85]"},
      {R"({"v": 85})", "{'v': 85}"},
      {"NaN", "nan"},
      {R"("nan")", "'nan'"},
      {R"("-NaN")", "'-NaN'"},
      {R"(" NAN ")", "' NAN '"},
      {R"("")", "''"},
      {R"("  ")", "'  '"},
      {R"("abc")", "'abc'"},
      {R"("85%")", "'85%'"},
      {R"("85/100")", "'85/100'"},
      {R"("0x10")", "'0x10'"},
      {R"("1_000")", "'1_000'"},
      {R"(".")", "'.'"},
      {R"("e5")", "'e5'"},
      {R"("1e")", "'1e'"},
      {R"("1e+")", "'1e+'"},
      {R"("+-5")", "'+-5'"},
      {R"("--5")", "'--5'"},
      {R"("5 5")", "'5 5'"},
      {R"("in f")", "'in f'"},
      {R"("infinit")", "'infinit'"},
      {R"j("nan(1)")j", "'nan(1)'"},
      {R"("1,5")", "'1,5'"},
      {"\"\u0661\u0662\"", "'\u0661\u0662'"},
      {"\"\\u0000 5\"", "'\\x00 5'"},
  };
  for (const auto& [score, shown] : cases) {
    SCOPED_TRACE(score);
    const std::string message = "Score is not a number: " + shown;
    // Built as an object and written by write_json, so quotes and backslashes in the message are
    // escaped as in the handler's result; the case with \x00 needs this.
    const sidecar::JsonObject expected{{"score", JsonValue(0)}, {"reason", JsonValue("Parse error: " + message)}};
    EXPECT_EQ(result_for(R"({"score": )" + score + R"(, "reason": "r"})"), write_json(expected));
    // Reading the log in each round keeps the index right: timing line, response line, then the
    // failure at index 2.
    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "Failed to parse score output: " + message);
  }
}

TEST_F(ScoreJobTest, ReasonAndMissingMembers) {
  // A missing score gives 0 and a missing reason an empty text, and neither is a parse error. A
  // reason that is present is passed on whatever its type, null included. The result has score
  // first even when the answer has reason first. The fenced answer shows that the code fence and a
  // trailing comma do not stop the reading.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"reason": "no score given"})", R"({"score": 0, "reason": "no score given"})"},
      {R"({"score": 40})", R"({"score": 40.0, "reason": ""})"},
      {R"({"reason": 5, "score": 60})", R"({"score": 60.0, "reason": 5})"},
      {R"({"score": 60, "reason": ["a", {"b": null}]})", R"({"score": 60.0, "reason": ["a", {"b": null}]})"},
      {R"({"score": 60, "reason": null})", R"({"score": 60.0, "reason": null})"},
      {R"(```json
{"score": 91, "reason": "fit",}
```)",
       R"({"score": 91.0, "reason": "fit"})"},
      {"I rate it 85", R"({"score": 0, "reason": "Parse error: No JSON object found in: 'I rate it 85'"})"},
  };
  for (const auto& [content, expected] : cases) {
    SCOPED_TRACE(content);
    EXPECT_EQ(result_for(content), expected);
  }
}

TEST_F(ScoreJobTest, ModelFailurePropagates) {
  script({failure("out of memory")});
  // A failure of the model itself is thrown on to the caller, unlike an unreadable answer, which
  // becomes score 0 with a reason. The log stays empty because the timing line is written only
  // after a call that succeeded.
  EXPECT_EQ(failure_message<std::runtime_error>([&] { brain::handle_score_job(params_); }), "out of memory");
  EXPECT_THAT(log_lines(), IsEmpty());
}

}  // namespace
}  // namespace brain_test
