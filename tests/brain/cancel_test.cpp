// The host cancels requests of brain-sidecar ("$/cancelRequest" with the request's id) over
// real pipes, on a generated model that never stops answering (real llama.cpp): a cancel while
// the answer is generated and while the prompt is evaluated, a cancel of a request that waits
// behind the running one (answered at once, out of turn), cancels that match nothing, and a
// stream whose lines arrive while a long request runs, answered exactly as when they had all
// been there from the start. The tests reach a phase by waiting for its "$/progress" report,
// never by sleeping.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "engine/generated_models.h"
#include "support/environment.h"
#include "support/progress.h"
#include "support/sidecars.h"
#include "support/subprocess.h"

namespace {

using testsupport::lines_of;
using testsupport::LiveProcess;
using testsupport::next_response;
using testsupport::run_process;
using testsupport::wait_for_report;
using testsupport::BRAIN;
using testsupport::brain_args;

// An answer that opens its object at once and never ends it: a cut answer is read, not retried.
const std::string ENDLESS = "{\"thought\": \"Let me think about the page again. ";
const int ANSWER_WAIT_MS = 120'000;  // a generous bound; an answer normally comes at once

// `token`: the workDoneToken's JSON text, none when empty.
std::string run_prompt(const std::string& id, const std::string& page, int max_tokens, const std::string& token = "") {
  return R"({"jsonrpc": "2.0", "id": )" + id + R"(, "method": "run_prompt", "params": {"page_text": ")" + page +
         R"(", "system_prompt": "Extract the title.", "max_tokens": )" + std::to_string(max_tokens) +
         (token.empty() ? "" : ", \"workDoneToken\": " + token) + "}}\n";
}

std::string cancel(const std::string& id) {
  return R"({"jsonrpc": "2.0", "method": "$/cancelRequest", "params": {"id": )" + id + "}}\n";
}

std::string cancelled(const std::string& id) {
  return R"({"jsonrpc": "2.0", "id": )" + id + R"(, "error": {"code": -32800, "message": "Request cancelled"}})";
}

// A page of about `words` tokens and more.
std::string long_page(int words) {
  std::string page;
  for (int i = 0; i < words; ++i) page += "item" + std::to_string(i) + " ";
  return page;
}

// Waits until the sidecar has loaded its model and serves requests.
void expect_ready(LiveProcess& sidecar) {
  ASSERT_TRUE(sidecar.send(R"({"id": 0, "method": "health"})"
                           "\n"));
  ASSERT_TRUE(sidecar.read_line(ANSWER_WAIT_MS).starts_with(R"({"jsonrpc": "2.0", "id": 0, "result": )"));
}

// The counts of the log line of a cancelled call: prompt tokens in the cache, of all, and
// generated tokens.
struct CancelLine {
  long prompt = -1, total = -1, generated = -1;
};
CancelLine cancel_line(const std::string& err) {
  std::smatch m;
  CancelLine line;
  if (std::regex_search(err, m,
                        std::regex(R"(\[sidecar\] Brain run_prompt cancelled after [0-9]+\.[0-9]{2}s \| tokens: )"
                                   R"(([0-9]+)/([0-9]+)p\+([0-9]+)c\n)"))) {
    line = {std::stol(m[1]), std::stol(m[2]), std::stol(m[3])};
  }
  return line;
}

TEST(BrainCancel, CancelWhileGeneratingAnswersAtOnceAndKeepsTheCache) {
  const std::string model = sidecar::generated::text_model(ENDLESS, /*endless=*/true);
  const std::string repeat = run_prompt("3", "A job page", 8);

  // The prompt's log line (SIDECARS_LOG_PROMPT=1) is written once it is evaluated, as the
  // answer begins.
  const testsupport::ScopedVariable log_prompt("SIDECARS_LOG_PROMPT", "1");
  LiveProcess brain(BRAIN, brain_args(model));
  log_prompt.set(std::nullopt);
  expect_ready(brain);
  ASSERT_TRUE(brain.send(run_prompt("1", "A job page", 2048, "\"one\"")));
  ASSERT_TRUE(wait_for_report(brain, "answer", ANSWER_WAIT_MS));
  ASSERT_TRUE(brain.send(cancel("1")));
  std::vector<std::string> progress;
  EXPECT_EQ(next_response(brain, ANSWER_WAIT_MS, &progress), cancelled("1"));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), R"({"jsonrpc": "2.0", "method": "$/progress", "params": {"token": "one", )"
                             R"("value": {"kind": "end"}}})");
  // A cancelled request's bar does not jump to its end.
  for (const std::string& line : progress) EXPECT_EQ(line.find(R"("percentage": 100)"), std::string::npos) << line;
  ASSERT_TRUE(brain.send(R"({"id": 2, "method": "health"})"
                         "\n"));
  EXPECT_TRUE(brain.read_line(ANSWER_WAIT_MS).starts_with(R"({"jsonrpc": "2.0", "id": 2, "result": )"));
  // The same prompt again, warm: the answer a fresh process gives.
  ASSERT_TRUE(brain.send(repeat));
  const std::string warm = brain.read_line(ANSWER_WAIT_MS);
  EXPECT_EQ(brain.finish(), 0);

  // Cancelled in the answer: the whole prompt in the cache.
  const CancelLine line = cancel_line(brain.err());
  EXPECT_GE(line.generated, 0) << brain.err();
  EXPECT_LT(line.generated, 2048) << brain.err();
  EXPECT_EQ(line.prompt, line.total) << brain.err();
  // The cancelled call logs no timing line (the repeat does), and no error.
  const std::string& err = brain.err();
  const size_t timing = err.find("[sidecar] Brain run_prompt: ");
  EXPECT_NE(timing, std::string::npos) << err;
  EXPECT_EQ(err.find("[sidecar] Brain run_prompt: ", timing + 1), std::string::npos) << err;
  EXPECT_EQ(brain.err().find("Error:"), std::string::npos) << brain.err();

  const auto fresh = run_process(BRAIN, brain_args(model), repeat);
  EXPECT_EQ(warm, lines_of(fresh.out).at(0));
}

TEST(BrainCancel, CancelWhileTheLongPromptIsEvaluated) {
  const std::string model = sidecar::generated::text_model(ENDLESS, /*endless=*/true);
  const std::string page = long_page(1500);  // some 7,000 tokens
  LiveProcess brain(BRAIN, brain_args(model));
  expect_ready(brain);
  ASSERT_TRUE(brain.send(run_prompt("\"long\"", page, 4, "1")));
  ASSERT_TRUE(wait_for_report(brain, "prompt", ANSWER_WAIT_MS));
  ASSERT_TRUE(brain.send(cancel("\"long\"")));
  EXPECT_EQ(next_response(brain, ANSWER_WAIT_MS), cancelled("\"long\""));
  // The same request again evaluates what the cancel left out and answers as a fresh process.
  ASSERT_TRUE(brain.send(run_prompt("2", page, 4)));
  const std::string warm = brain.read_line(ANSWER_WAIT_MS);
  EXPECT_EQ(brain.finish(), 0);

  const CancelLine line = cancel_line(brain.err());
  EXPECT_EQ(line.generated, 0) << brain.err();
  EXPECT_LT(line.prompt, line.total) << brain.err();

  const auto fresh = run_process(BRAIN, brain_args(model), run_prompt("2", page, 4));
  EXPECT_EQ(warm, lines_of(fresh.out).at(0));
}

// A waiting request that is cancelled is answered at once, while the running one goes on; its
// line is skipped when its turn comes.
TEST(BrainCancel, AWaitingRequestIsAnsweredAtOnceAndStrayCancelsStopNothing) {
  const std::string model = sidecar::generated::text_model(ENDLESS, /*endless=*/true);
  LiveProcess brain(BRAIN, brain_args(model));
  expect_ready(brain);
  ASSERT_TRUE(brain.send(run_prompt("1", "A job page", 2048, "\"busy\"")));
  ASSERT_TRUE(wait_for_report(brain, "answer", ANSWER_WAIT_MS));
  // None of these names the running request.
  ASSERT_TRUE(brain.send(R"({"jsonrpc": "2.0", "method": "$/cancelRequest"})"
                         "\n"
                         R"({"jsonrpc": "2.0", "method": "$/cancelRequest", "params": [1]})"
                         "\n"
                         R"({"jsonrpc": "2.0", "method": "$/cancelRequest", "params": {"id": "1"}})"
                         "\n"
                         R"({"jsonrpc": "2.0", "method": "$/cancelRequest", "params": {"id": 1.0}})"
                         "\n"
                         R"({"jsonrpc": "2.0", "method": "$/cancelRequest", "params": {"id": 99}})"
                         "\n"
                         R"({"jsonrpc": "2.0", "id": 7, "method": "$/cancelRequest", "params": {"id": 98}})"
                         "\n"
                         R"({"jsonrpc": "2.0", "method": "$/cancelRequest", "params": {"id": 7}})"
                         "\n"));
  // Two requests wait; the second is withdrawn and answered before the running one.
  ASSERT_TRUE(brain.send(R"({"id": 2, "method": "health"})"
                         "\n" +
                         run_prompt("3", "Another page", 2048) + cancel("3")));
  EXPECT_EQ(next_response(brain, ANSWER_WAIT_MS), cancelled("3"));
  ASSERT_TRUE(brain.send(cancel("1")));
  EXPECT_EQ(next_response(brain, ANSWER_WAIT_MS), cancelled("1"));
  EXPECT_TRUE(brain.read_line(ANSWER_WAIT_MS).starts_with(R"({"jsonrpc": "2.0", "id": 2, "result": )"));
  // A cancel that comes after its request was answered stops nothing; it is never answered.
  ASSERT_TRUE(brain.send(cancel("2") + R"({"id": 4, "method": "health"})"
                                       "\n"));
  EXPECT_TRUE(brain.read_line(ANSWER_WAIT_MS).starts_with(R"({"jsonrpc": "2.0", "id": 4, "result": )"));
  EXPECT_EQ(brain.finish(), 0);
  EXPECT_EQ(brain.rest(), "");
  EXPECT_NE(brain.err().find("[sidecar] Request 3 cancelled before it started\n"), std::string::npos) << brain.err();
  EXPECT_EQ(brain.err().find("Brain run_prompt: "), std::string::npos) << "request 3 never ran: " << brain.err();
}

// Lines that arrive while a request runs are served afterwards exactly as they would have
// been had they been there from the start; a line that ends the loop ends it where it stands,
// and a cancel behind it cancels nothing.
TEST(BrainCancel, LinesArrivingDuringARequestAreServedAsBefore) {
  const std::string model = sidecar::generated::text_model(ENDLESS, /*endless=*/true);
  const std::string first = run_prompt("1", "A job page", 40);
  const std::string later = R"({"id": 2, "method": "health"})"
                            "\n"
                            "[1, 2]\n"
                            R"({"method": "no_such_method"})"
                            "\n"
                            "  "
                            R"({"id": "x\ud800", "method": "health"})"
                            " \r\n" +
                            run_prompt("5", "Second page", 4) + "\n" + cancel("5") +
                            R"({"id": 6, "method": "health"})"
                            "\n";

  const auto all_at_once = run_process(BRAIN, brain_args(model), first + later);
  ASSERT_EQ(all_at_once.status, 0);

  // The same stream, its later lines written one by one while the first request runs (its
  // token tells when it does; the progress lines are left out of the comparison).
  LiveProcess brain(BRAIN, brain_args(model));
  ASSERT_TRUE(brain.send(run_prompt("1", "A job page", 40, "\"first\"")));
  ASSERT_TRUE(wait_for_report(brain, "prompt", ANSWER_WAIT_MS));
  for (const std::string& line : lines_of(later)) ASSERT_TRUE(brain.send(line + "\n"));
  EXPECT_EQ(brain.finish(), 0);
  std::string responses;
  for (const std::string& line : lines_of(brain.rest())) {
    if (!testsupport::is_progress(line)) responses += line + "\n";
  }
  EXPECT_EQ(responses, all_at_once.out);
  EXPECT_EQ(lines_of(all_at_once.out).size(), 6u) << all_at_once.out;
}

}  // namespace
