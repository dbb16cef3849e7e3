// The log never holds up the protocol: brain-sidecar in stub mode over real pipes, with a
// host that never reads standard error, one that reads it slowly, one that starts reading it
// only after every answer is in, one that sends a host value larger than the whole backlog,
// and one that reads the log and the responses from one pipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "support/sidecars.h"
#include "support/subprocess.h"

namespace {

using testsupport::Conversation;
using testsupport::lines_of;
using testsupport::ProcessResult;
using testsupport::run_process;
using testsupport::RunOptions;
using testsupport::BRAIN;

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

#if defined(__linux__)
// A log line longer than the whole backlog, with standard error unread: the line is cut to
// the backlog's size with a marker, so the memory of the host value it repeats is given back
// once the request is answered (a 64 MB task used to stay resident for the life of the
// process), and the cut line reaches the host once it reads the log.
TEST(LogBackpressure, ALineLongerThanTheBacklogIsCut) {
  constexpr size_t MB = 1024 * 1024;
  const size_t task_size = 64 * MB;
  Conversation sidecar(BRAIN, {}, /*unread_log=*/true);
  ASSERT_NE(sidecar.exchange(R"({"id": 1, "method": "health"})"), "");
  const size_t idle = testsupport::resident_bytes(sidecar.pid());
  std::string request = requests(1, task_size);
  request.pop_back();
  EXPECT_EQ(sidecar.exchange(request), response(0));
  request.clear();
  request.shrink_to_fit();
  ASSERT_NE(sidecar.exchange(R"({"id": 2, "method": "health"})"), "");
  // Generous: what matters is that tens of megabytes do not stay.
  if (!testsupport::SANITIZED) {
    EXPECT_LT(testsupport::resident_bytes(sidecar.pid()), idle + 24 * MB) << "idle " << idle / MB << " MB";
  }
  EXPECT_EQ(sidecar.finish(), 0);

  // The cut line fills the backlog: the shutdown line, logged while the log is still unread,
  // may have been dropped and counted.
  const std::vector<std::string> log = lines_of(sidecar.log());
  ASSERT_EQ(log.size(), START_LOG.size() + 2);
  for (size_t i = 0; i < START_LOG.size(); ++i) EXPECT_EQ(log[i], START_LOG[i]);
  EXPECT_TRUE(log.back() == END_LOG ||
              log.back() == "[sidecar] WARNING: 1 log lines dropped (standard error was not being read)")
      << log.back();
  const std::string full = log_line(0, task_size);
  const std::string& cut = log[START_LOG.size()];
  std::smatch m;
  ASSERT_TRUE(std::regex_search(cut, m, std::regex(" \\[line cut: ([0-9]+) bytes left out\\]$")))
      << cut.substr(cut.size() - 80);
  const size_t kept = static_cast<size_t>(m.position(0));
  EXPECT_LE(cut.size() + 1, size_t{1} << 20) << "the cut line and its line feed fit the backlog";
  EXPECT_GT(kept, (size_t{1} << 20) - 100);
  EXPECT_EQ(cut.substr(0, kept), full.substr(0, kept));
  EXPECT_EQ(kept + std::stoul(m[1].str()), full.size());
}
#endif

// Standard output and standard error on one pipe, read slowly: a log line longer than a
// pipe's atomic write (PIPE_BUF) goes out in pieces as the pipe takes them, and a response
// never lands between the pieces. Every line read is a whole response or a whole log line;
// the responses come in order, and so do the log lines.
TEST(LogBackpressure, OnePipeForResponsesAndLogKeepsEveryLineWhole) {
  const int n = 3000;
  const size_t task_size = 6000;
  RunOptions options;
  options.timeout_seconds = 300;
  options.err_to_out = true;
  options.out_chunk = 4096;
  options.out_pause_ms = 1;
  const ProcessResult run = run_process(BRAIN, {}, requests(n, task_size), options);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0);
  const std::regex warning(R"(\[sidecar\] WARNING: [0-9]+ log lines dropped \(standard error was not being read\))");
  // The task's number is read without a regular expression: std::regex recurses once per
  // character, and a 6 KB line overflows the stack of a sanitized build.
  const std::string task_head = "[sidecar] [STUB] decide_action: task='task ";
  auto task_number = [&](const std::string& line) {
    if (!line.starts_with(task_head)) return -1;
    const size_t end = line.find(' ', task_head.size());
    const std::string digits = line.substr(task_head.size(), end == std::string::npos ? 0 : end - task_head.size());
    if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoi(digits);
  };
  int responses = 0;
  int next_log = 0;
  size_t garbled = 0;
  for (const std::string& line : lines_of(run.out)) {
    const int task = task_number(line);
    if (responses < n && line == response(responses)) {
      ++responses;
    } else if (task >= next_log && line == log_line(task, task_size)) {
      next_log = task + 1;
    } else if (line != END_LOG && std::find(START_LOG.begin(), START_LOG.end(), line) == START_LOG.end() &&
               !(line.size() < 200 && std::regex_match(line, warning))) {
      if (++garbled <= 3) ADD_FAILURE() << "not a whole line: " << line.substr(0, 120) << "...";
    }
  }
  EXPECT_EQ(garbled, 0u);
  EXPECT_EQ(responses, n);
}

}  // namespace
