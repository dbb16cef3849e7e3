// Start-up of both sidecars: the command line, the three start-up paths, load failures and
// their exit statuses, and what happens when the host closes standard output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/sidecars.h"
#include "support/subprocess.h"

namespace {

using testsupport::run_process;
using testsupport::BRAIN;
using testsupport::VISION;

// A single health request with its line feed, so copies can be joined into a longer input, as the
// closed-output test does. The stub runs must answer it and then exit when the input ends. Runs
// that should fail before serving get it too, so their empty standard output shows that a waiting
// request was left unanswered.
const std::string HEALTH = "{\"id\": 1, \"method\": \"health\"}\n";

// The lambda initializes a function-local static, so the folder and its files are made on the
// first call and later calls only return the path. A failed mkdir is recorded against whichever
// test called first.
std::string scratch_dir() {
  static std::string dir = [] {
    std::string d = std::string(SIDECARS_TEST_DATA_DIR) + "/startup";
    // The sub directory stands in for a path that exists but is not a file;
    // MissingFilesEndWithStatusOne names it as the model file.
    std::string cmd = "mkdir -p '" + d + "/models/sub'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ofstream(d + "/models/empty.gguf") << "";  // exists, but no model
    std::ofstream(d + "/models/mmproj.gguf") << "";
    return d;
  }();
  return dir;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

TEST(CommandLine, HelpGoesToStdoutWithStatusZero) {
  // The last form is a shortened long option: a prefix that fits a single option is accepted in
  // its place.
  for (const char* flag : {"--help", "-h", "--he"}) {
    auto r = run_process(BRAIN, {flag}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(r.out, "usage: brain-sidecar")) << r.out;
    EXPECT_TRUE(contains(r.out, "Brain sidecar server"));
    EXPECT_TRUE(contains(r.out, "Path to the directory containing the GGUF model file"));
    EXPECT_TRUE(contains(r.out, "GGUF model file name (passed from Rust config)"));
  }
  auto v = run_process(VISION, {"--help"}, "");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.err, "");
  EXPECT_TRUE(contains(v.out, "Vision sidecar server"));
  EXPECT_TRUE(contains(v.out, "Path to the directory containing GGUF model files"));
  EXPECT_TRUE(contains(v.out, "mmproj GGUF file name (passed from Rust config)"));
}

// Bad arguments must be refused before the start-up line is logged, so standard error holds the
// usage text and nothing with the log's prefix, and the request on standard input gets no answer.
TEST(CommandLine, UsageErrorsExitTwoWithoutLogging) {
  // Among these: an option that follows --model-path is not taken as its value, the brain does not
  // know the vision option --mmproj-file, and --help accepts no value.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {BRAIN, {"--bogus"}},
      {BRAIN, {"positional"}},
      {BRAIN, {"--model-path"}},
      {BRAIN, {"--model-path", "--model-file", "x"}},
      {BRAIN, {"--model", "x"}},  // ambiguous prefix
      {BRAIN, {"--mmproj-file", "x"}},
      {BRAIN, {"-x"}},
      {VISION, {"--model", "x"}},
      {VISION, {"--mmproj-file"}},
      {VISION, {"--help=x"}},
  };
  for (const auto& [bin, args] : cases) {
    auto r = run_process(bin, args, HEALTH);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_TRUE(contains(r.err, "usage: ")) << r.err;
    EXPECT_FALSE(contains(r.err, "[sidecar]")) << r.err;
  }
}

// An empty value counts as an option not given, whether written as a separate argument or after
// the equals sign. A missing path is reported ahead of missing file names, so a file name without
// a path gives the first message, not the warning.
TEST(CommandLine, StubPathsAndTheirLogLines) {
  const std::string no_path = "[sidecar] No --model-path provided, running in stub mode\n";
  const std::string brain_warn =
      "[sidecar] WARNING: --model-path provided without --model-file, running in stub mode\n";
  const std::string vision_warn =
      "[sidecar] WARNING: --model-path provided without --model-file/--mmproj-file, running in stub mode\n";
  struct Case {
    std::string bin;
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {BRAIN, {}, no_path},
      {BRAIN, {"--model-path", "/models"}, brain_warn},
      {BRAIN, {"--model-path", "/models", "--model-file", ""}, brain_warn},
      {BRAIN, {"--model-file", "m.gguf"}, no_path},
      {BRAIN, {"--model-path=", "--model-file=m.gguf"}, no_path},
      {VISION, {"--model-path", "/models", "--model-file", "m.gguf"}, vision_warn},
      {VISION, {"--model-path", "/models", "--mmproj", "p.gguf"}, vision_warn},
      {VISION, {"--model-file", "m.gguf", "--mmproj-file", "p.gguf"}, no_path},
      {VISION, {"--model-path", "", "--model-file", "m.gguf", "--mmproj-file", "p.gguf"}, no_path},
  };
  for (const auto& c : cases) {
    auto r = run_process(c.bin, c.args, HEALTH);
    bool brain = c.bin == BRAIN;
    EXPECT_EQ(r.status, 0);
    // The whole log is compared, so an extra, missing or reordered line fails the case; only the
    // middle line depends on the arguments.
    EXPECT_EQ(r.err, std::string(brain ? "[sidecar] Brain" : "[sidecar] Vision") +
                         " sidecar starting (stdio JSON-RPC)...\n" + c.line + "[sidecar] Waiting for requests...\n" +
                         (brain ? "[sidecar] Brain" : "[sidecar] Vision") + " sidecar shutting down.\n");
    EXPECT_TRUE(contains(
        r.out, brain ? "\"brain (stubbed)\", \"model_path\": null" : "\"vision (stubbed)\", \"model_path\": null"))
        << r.out;
  }
}

// The log repeats the path as typed, while the error names the joined file: a path ending in a
// slash is logged with it, yet the message has one slash before missing.gguf. A model file given
// with its full path is not put under /nowhere, the last of two --model-path options wins, and a
// directory counts as not found. With both vision files missing, the model is the one reported.
TEST(ModelLoading, MissingFilesEndWithStatusOne) {
  const std::string dir = scratch_dir() + "/models";
  struct Case {
    std::string bin;
    std::vector<std::string> args;
    std::string path_line;
    std::string message;
  };
  const std::vector<Case> cases = {
      {BRAIN,
       {"--model-path", dir, "--model-file", "missing.gguf"},
       dir,
       "Model file not found: " + dir + "/missing.gguf"},
      {BRAIN,
       {"--model-path", dir + "/", "--model-f", "missing.gguf"},
       dir + "/",
       "Model file not found: " + dir + "/missing.gguf"},
      {BRAIN,
       {"--model-path=/nowhere", "--model-file", dir + "/gone.gguf"},
       "/nowhere",
       "Model file not found: " + dir + "/gone.gguf"},
      {BRAIN,
       {"--model-path", "a", "--model-path", dir, "--model-file", "sub"},
       dir,
       "Model file not found: " + dir + "/sub"},
      {VISION,
       {"--model-path", dir, "--model-file", "no.gguf", "--mmproj-file", "nor.gguf"},
       dir,
       "Model file not found: " + dir + "/no.gguf"},
      {VISION,
       {"--model-path", dir, "--model-file", "empty.gguf", "--mmproj-file", "nor.gguf"},
       dir,
       "mmproj file not found: " + dir + "/nor.gguf"},
  };
  for (const auto& c : cases) {
    auto r = run_process(c.bin, c.args, HEALTH);
    bool brain = c.bin == BRAIN;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    std::string head = std::string(brain ? "[sidecar] Brain" : "[sidecar] Vision") +
                       " sidecar starting (stdio JSON-RPC)...\n" + "[sidecar] Model path set to: " + c.path_line + "\n";
    EXPECT_EQ(r.err.substr(0, head.size()), head);
    // substr throws when its start lies past the end. If the log is shorter than the expected
    // head, the smaller length gives an empty rest, and the checks fail with a message instead of
    // an exception.
    std::string rest = r.err.substr(std::min(head.size(), r.err.size()));
    EXPECT_TRUE(contains(rest, c.message)) << rest;
    // After the two expected lines no prefixed line may follow, which rules out both the waiting
    // line and the shutdown line.
    EXPECT_FALSE(contains(rest, "[sidecar]")) << rest;
  }
}

// The empty files exist, so these runs get past the not-found check and fail while loading. The
// error text is not compared, only that the process ends with status 1 before it waits for
// requests.
TEST(ModelLoading, UnreadableModelFileEndsWithStatusOne) {
  const std::string dir = scratch_dir() + "/models";
  auto b = run_process(BRAIN, {"--model-path", dir, "--model-file", "empty.gguf"}, HEALTH);
  EXPECT_EQ(b.status, 1);
  EXPECT_EQ(b.out, "");
  EXPECT_FALSE(contains(b.err, "Waiting for requests"));
  auto v =
      run_process(VISION, {"--model-path", dir, "--model-file", "empty.gguf", "--mmproj-file", "mmproj.gguf"}, HEALTH);
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(v.out, "");
  EXPECT_FALSE(contains(v.err, "Waiting for requests"));
}

// The host closed standard output: a response that cannot be written (a result or an error
// alike) is no handler failure; the process ends non-zero without the shutdown line.
TEST(ClosedOutput, FailedWritesEndTheProcessNonZero) {
  for (const auto& bin : {BRAIN, VISION}) {
    // The first input calls for results, the second is valid JSON but not a request object and so
    // calls for an error response.
    for (const std::string& input : {HEALTH + HEALTH, std::string("[1]\n")}) {
      auto r = run_process(bin, {}, input, 60, /*close_stdout_early=*/true);
      EXPECT_EQ(r.status, 1) << bin << " " << input;
      // By default, writing to a pipe with no reader raises SIGPIPE, which would end the process
      // before it could report the failed write and choose its own status.
      EXPECT_EQ(r.signal, 0) << "killed by a signal";
      EXPECT_FALSE(contains(r.err, "[sidecar] Error:")) << r.err;
      EXPECT_TRUE(contains(r.err, "failed to write to standard output")) << r.err;
      EXPECT_FALSE(contains(r.err, "shutting down")) << r.err;
    }
  }
}

}  // namespace
