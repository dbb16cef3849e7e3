// The log never holds up the protocol: brain-sidecar in stub mode over real pipes, with a
// host that never reads standard error, one that reads it slowly, and one that starts
// reading it only after every answer is in.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace {

using testsupport::lines_of;
using testsupport::ProcessResult;
using testsupport::run_process;
using testsupport::RunOptions;

const std::string BRAIN = std::string(SIDECARS_BIN_DIR) + "/brain-sidecar";

const std::vector<std::string> START_LOG = {
    "[sidecar] Brain sidecar starting (stdio JSON-RPC)...",
    "[sidecar] No --model-path provided, running in stub mode",
    "[sidecar] Waiting for requests...",
};
const std::string END_LOG = "[sidecar] Brain sidecar shutting down.";

// n stub decide_action requests, each logging one line that names its task.
std::string requests(int n, size_t task_size) {
  std::string input;
  for (int i = 0; i < n; ++i) {
    std::string task = "task " + std::to_string(i) + " ";
    task.resize(task_size, 'x');
    input += R"({"id": )" + std::to_string(i) +
             R"(, "method": "decide_action", "params": {"page_elements": "p", "task": ")" + task +
             R"(", "system_prompt": "s"}})" + "\n";
  }
  return input;
}

std::string response(int i) {
  return R"({"jsonrpc": "2.0", "id": )" + std::to_string(i) +
         R"~(, "result": {"action": "need_vision", "reason": "Brain model not loaded (stub mode)", "stub": true}})~";
}

std::string log_line(int i, size_t task_size) {
  std::string task = "task " + std::to_string(i) + " ";
  task.resize(task_size, 'x');
  return "[sidecar] [STUB] decide_action: task='" + task + "' \xE2\x86\x92 mock need_vision";
}

void expect_every_answer(const ProcessResult& run, int n) {
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0);
  const std::vector<std::string> out = lines_of(run.out);
  ASSERT_EQ(out.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(out[i], response(i)) << i;
}

// A host that never reads standard error gets every answer and the exit; what reaches the
// full pipe is the log's beginning, whole lines in order.
TEST(LogBackpressure, HostThatNeverReadsTheLogGetsEveryAnswer) {
  const int n = 10000;
  RunOptions options;
  options.timeout_seconds = 120;
  options.read_err = false;
  const ProcessResult run = run_process(BRAIN, {}, requests(n, 200), options);
  expect_every_answer(run, n);
}

// Every line reaches a host that reads the log slowly, exactly and in order.
TEST(LogBackpressure, SlowReaderGetsEveryLineInOrder) {
  const int n = 3000;
  RunOptions options;
  options.timeout_seconds = 300;
  options.err_chunk = 512;
  options.err_pause_ms = 1;
  const ProcessResult run = run_process(BRAIN, {}, requests(n, 60), options);
  expect_every_answer(run, n);
  std::vector<std::string> expected = START_LOG;
  for (int i = 0; i < n; ++i) expected.push_back(log_line(i, 60));
  expected.push_back(END_LOG);
  const std::vector<std::string> log = lines_of(run.err);
  ASSERT_EQ(log.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(log[i], expected[i]) << i;
}

// A host that reads the log only once every answer is in (more log than the pipe and the
// backlog hold): the lines kept come whole and in order, then one warning counts the
// dropped ones, then the lines logged after.
TEST(LogBackpressure, LinesBeyondTheBacklogAreDroppedWholeAndCounted) {
  const int n = 10000;
  const size_t task_size = 300;
  RunOptions options;
  options.timeout_seconds = 120;
  options.err_after_out_lines = n;
  // The host ends its input once it has read the warning.
  options.keep_stdin_open = [](const ProcessResult& r) { return r.err.find("dropped") == std::string::npos; };
  const ProcessResult run = run_process(BRAIN, {}, requests(n, task_size), options);
  expect_every_answer(run, n);

  const std::vector<std::string> log = lines_of(run.err);
  ASSERT_GE(log.size(), START_LOG.size() + 3);
  for (size_t i = 0; i < START_LOG.size(); ++i) ASSERT_EQ(log[i], START_LOG[i]);
  size_t kept = 0;
  while (START_LOG.size() + kept < log.size() &&
         log[START_LOG.size() + kept] == log_line(static_cast<int>(kept), task_size)) {
    ++kept;
  }
  ASSERT_EQ(log.size(), START_LOG.size() + kept + 2) << log[START_LOG.size() + kept];
  EXPECT_GT(kept, 0u);
  std::smatch m;
  const std::string warning = log[START_LOG.size() + kept];
  ASSERT_TRUE(std::regex_match(
      warning, m,
      std::regex(R"(\[sidecar\] WARNING: ([0-9]+) log lines dropped \(standard error was not being read\))")))
      << warning;
  EXPECT_EQ(kept + std::stoul(m[1].str()), static_cast<size_t>(n));
  EXPECT_EQ(log.back(), END_LOG);
}

}  // namespace
