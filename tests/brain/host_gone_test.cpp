// A host that vanishes while brain-sidecar generates (real llama.cpp on a generated model
// that never stops, real pipes): the sidecar stops generating and exits as a failed write
// does, when the host closes its end of standard output (also while progress is reported) and
// when the host process dies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "engine/generated_models.h"
#include "support/sidecars.h"
#include "support/subprocess.h"

namespace {

using testsupport::lines_of;
using testsupport::run_process;
using testsupport::RunOptions;
using testsupport::BRAIN;
using testsupport::brain_args;

const std::string ENDLESS = "Let me think about the page again. ";

// A health request, answered at once, then a run_prompt that generates 2048 tokens (and a
// retry after them): the host vanishes after the first answer, while the second is generated.
const std::string INPUT =
    R"({"id": 1, "method": "health"})"
    "\n"
    R"({"id": 2, "method": "run_prompt", "params": {"page_text": "A page", "system_prompt": "Extract.", "max_tokens": 2048}})"
    "\n";

// The log of a sidecar that stopped mid-generation: no model call was completed and logged,
// and the last line is the failure report of a channel that cannot be written.
void expect_stopped_mid_generation(const std::string& err) {
  EXPECT_EQ(err.find("[sidecar] Brain run_prompt: "), std::string::npos) << err;
  const std::vector<std::string> log = lines_of(err);
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.back().starts_with("brain-sidecar: ")) << log.back();
  EXPECT_EQ(err.find("shutting down"), std::string::npos) << err;
}

TEST(BrainHostGone, ClosedStandardOutputStopsTheGeneration) {
  const std::string model = sidecar::generated::text_model(ENDLESS, /*endless=*/true);
  RunOptions options;
  options.timeout_seconds = 600;
  options.close_stdout_after_lines = 1;
  const auto run = run_process(BRAIN, brain_args(model), INPUT, options);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 1);
  expect_stopped_mid_generation(run.err);
}

// The host closes standard output while the progress of a request with a token is being
// reported: the sidecar stops and ends as a failed response write ends it.
TEST(BrainHostGone, ClosedStandardOutputDuringProgressEndsTheProcess) {
  const std::string model = sidecar::generated::text_model(ENDLESS, /*endless=*/true);
  RunOptions options;
  options.timeout_seconds = 600;
  options.close_stdout_after_lines = 2;  // "begin" and the first report
  const auto run = run_process(
      BRAIN, brain_args(model),
      R"({"id": 1, "method": "run_prompt", "params": {"page_text": "A page", "system_prompt": "Extract.", )"
      R"("max_tokens": 2048, "workDoneToken": "p"}})"
      "\n",
      options);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 1);
  expect_stopped_mid_generation(run.err);
}

// brain-sidecar started by an intermediate process that only waits; its pipes lead here.
struct Grandchild {
  pid_t parent = -1;
  pid_t sidecar = -1;
  int in = -1, out = -1, err = -1;
};

Grandchild start_under_intermediate(const std::vector<std::string>& args) {
  int in_pipe[2], out_pipe[2], err_pipe[2], pid_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0 || pipe(pid_pipe) != 0) {
    throw std::runtime_error("pipe failed");
  }
  Grandchild g;
  g.parent = fork();
  if (g.parent < 0) throw std::runtime_error("fork failed");
  if (g.parent == 0) {
    const pid_t sidecar = fork();
    if (sidecar == 0) {
      dup2(in_pipe[0], 0);
      dup2(out_pipe[1], 1);
      dup2(err_pipe[1], 2);
      for (int fd :
           {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], pid_pipe[0], pid_pipe[1]}) {
        close(fd);
      }
      testsupport::exec_program(BRAIN, args);
    }
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], pid_pipe[0]}) close(fd);
    (void)!write(pid_pipe[1], &sidecar, sizeof sidecar);
    close(pid_pipe[1]);
    for (;;) pause();
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(pid_pipe[1]);
  if (read(pid_pipe[0], &g.sidecar, sizeof g.sidecar) != sizeof g.sidecar) throw std::runtime_error("no pid");
  close(pid_pipe[0]);
  g.in = in_pipe[1];
  g.out = out_pipe[0];
  g.err = err_pipe[0];
  return g;
}

// Reads standard output and error until standard output holds `lines` lines or both have
// ended (the sidecar has exited): false when the deadline comes first.
bool read_until(Grandchild& g, std::string& out, std::string& err, size_t lines,
                std::chrono::steady_clock::time_point deadline) {
  char buf[65536];
  while (g.out >= 0 || g.err >= 0) {
    if (static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) >= lines) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    std::vector<pollfd> fds;
    if (g.out >= 0) fds.push_back({g.out, POLLIN, 0});
    if (g.err >= 0) fds.push_back({g.err, POLLIN, 0});
    poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 100)));
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      const ssize_t n = read(p.fd, buf, sizeof buf);
      if (n > 0) {
        (p.fd == g.out ? out : err).append(buf, static_cast<size_t>(n));
      } else {
        close(p.fd);
        (p.fd == g.out ? g.out : g.err) = -1;
      }
    }
  }
  return true;
}

// The host process killed while the sidecar generates (its pipes still open here): the
// sidecar notices its parent is gone, stops and exits, which closes its pipes.
TEST(BrainHostGone, DeadParentStopsTheGeneration) {
  const std::string model = sidecar::generated::text_model(ENDLESS, /*endless=*/true);
  signal(SIGPIPE, SIG_IGN);
  Grandchild g = start_under_intermediate(brain_args(model));
  ASSERT_EQ(write(g.in, INPUT.data(), INPUT.size()), static_cast<ssize_t>(INPUT.size()));
  std::string out, err;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  const bool answered = read_until(g, out, err, 1, deadline);
  kill(g.parent, SIGKILL);
  waitpid(g.parent, nullptr, 0);
  // Standard input stays open: only the death of the parent tells the sidecar to stop. A
  // second answer means the generation ran to its end.
  const bool exited = answered && read_until(g, out, err, 2, deadline) && lines_of(out).size() < 2;
  kill(g.sidecar, SIGKILL);  // in case it did not stop
  close(g.in);
  for (int fd : {g.out, g.err}) {
    if (fd >= 0) close(fd);
  }
  ASSERT_TRUE(answered) << err;
  EXPECT_TRUE(exited) << err;
  EXPECT_EQ(lines_of(out).size(), 1u) << out;
  expect_stopped_mid_generation(err);
}

}  // namespace
