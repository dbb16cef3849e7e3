// "$/progress" notifications of brain-sidecar over real pipes (real llama.cpp on generated
// models): the sequence a request with a workDoneToken gets before its response, the same
// response as without a token, tokens of another type ignored, nothing in stub mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "engine/generated_models.h"
#include "shared/text/json.h"
#include "support/progress.h"
#include "support/sidecars.h"
#include "support/subprocess.h"

namespace {

using ::testing::ElementsAreArray;
using testsupport::lines_of;
using testsupport::run_process;
using testsupport::BRAIN;
using testsupport::brain_args;

// Sends newline-terminated JSON requests to the brain process and sorts its standard output back
// into one group per request, to see which responses have progress lines before them. decide
// writes a request, by_request cuts the output after each response, and the first test matches the
// groups to its case table by index. This works only because requests are answered one at a time
// in the order sent. The second test needs no groups, since there every output line must itself be
// a response.
const std::string ANSWER = "{\"action\": \"click\", \"params\": {\"index\": 1}}";

// A decide_action request; `token` the workDoneToken's JSON text, none when empty.
std::string decide(int id, const std::string& token) {
  // The token is pasted in as raw JSON, so a text token needs its own quotes: "a" in quotes is a
  // string, 42 a number.
  return R"({"jsonrpc": "2.0", "id": )" + std::to_string(id) +
         R"(, "method": "decide_action", "params": {"page_elements": "[0] button \"Apply\"", )"
         R"("task": "Apply for the job", "system_prompt": "You choose the next browser action.")" +
         (token.empty() ? "" : ", \"workDoneToken\": " + token) + "}}\n";
}

// The lines of each request in turn: its notifications, then its response.
std::vector<std::vector<std::string>> by_request(const std::vector<std::string>& out) {
  // One group is open from the start and each response opens the next, so a last, unfinished group
  // is left over and dropped. Lines P P R R, with P progress and R a response, give [P P R] and
  // [R].
  std::vector<std::vector<std::string>> requests(1);
  for (const std::string& line : out) {
    requests.back().push_back(line);
    if (!testsupport::is_progress(line)) requests.emplace_back();
  }
  requests.pop_back();
  return requests;
}

TEST(BrainProgress, ATokenOfTheRightTypeGetsItsNotificationsBeforeTheResponse) {
  const std::string model = sidecar::generated::text_model(ANSWER);
  struct Case {
    std::string token;
    bool reported;
  };
  // The case without a token must stay first, because its response is the baseline for the others.
  // Integers and strings count as tokens, 0 included; 2.0 does not, though it equals a whole
  // number.
  const std::vector<Case> cases = {{"", false},     {"\"a\"", true},  {"42", true},       {"0", true},
                                   {"2.0", false},  {"false", false}, {"null", false},    {"[\"a\"]", false},
                                   {"{}", false},   {"\"t\\u00e9\"", true}};
  std::string input;
  for (size_t i = 0; i < cases.size(); ++i) input += decide(static_cast<int>(i + 1), cases[i].token);
  const auto run = run_process(BRAIN, brain_args(model), input);
  EXPECT_EQ(run.status, 0) << run.err;
  const auto requests = by_request(lines_of(run.out));
  ASSERT_EQ(requests.size(), cases.size()) << run.out;
  const std::string first = requests[0].back();
  EXPECT_TRUE(first.starts_with(R"({"jsonrpc": "2.0", "id": 1, "result": {"action": "click")")) << first;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = std::to_string(i + 1);
    // Only the id may differ: the start of the first response is rewritten to this id and the rest
    // must match exactly.
    EXPECT_EQ(requests[i].back(), std::regex_replace(first, std::regex(R"(^\{"jsonrpc": "2.0", "id": 1,)"),
                                                     R"({"jsonrpc": "2.0", "id": )" + id + ","));
    if (!cases[i].reported) {
      EXPECT_EQ(requests[i].size(), 1u) << "token " << cases[i].token;
      continue;
    }
    const auto phases =
        testsupport::expect_progress_sequence(requests[i], sidecar::parse_json(cases[i].token), "decide_action");
    EXPECT_THAT(phases, ElementsAreArray({"prompt", "answer"})) << "token " << cases[i].token;
  }
}

// Requests that never reach the model (or the stub answer, tests/process/stub_mode_test.cpp)
// send nothing: health, a missing parameter, an unknown method.
TEST(BrainProgress, NoNotificationsWithoutModelWork) {
  // This closes params but not the request itself, so each use appends the last brace.
  const std::string token = R"(, "params": {"workDoneToken": "t"})";
  const std::string stub_input = R"({"id": 2, "method": "score_job", "params": {"job": {}, "profile": "p", )"
                                 R"("system_prompt": "s", "workDoneToken": 5}})"
                                 "\n"
                                 R"({"id": 3, "method": "health")" +
                                 token + "}\n";
  const auto stub = run_process(BRAIN, {}, stub_input);
  EXPECT_EQ(stub.status, 0);
  const auto stub_lines = lines_of(stub.out);
  ASSERT_EQ(stub_lines.size(), 2u) << stub.out;
  for (const std::string& line : stub_lines) EXPECT_FALSE(testsupport::is_progress(line)) << line;

  const std::string model = sidecar::generated::text_model(ANSWER);
  // The run_prompt request carries only a token, so it fails on its missing page_text before the
  // model is called.
  const std::string input = R"({"id": 1, "method": "health")" + token + "}\n" + R"({"id": 2, "method": "no_such")" +
                            token + "}\n" + R"({"id": 3, "method": "run_prompt")" + token + "}\n";
  const auto run = run_process(BRAIN, brain_args(model), input);
  EXPECT_EQ(run.status, 0);
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  for (const std::string& line : lines) EXPECT_FALSE(testsupport::is_progress(line)) << line;
}

}  // namespace
