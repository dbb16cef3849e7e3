// The engine's fatal errors in a sidecar process (shared/engine/llama/engine_failure.h), each in a
// child process of its own: ggml's assertion while a file loads is the load-failure report and
// status 1; after loading, on the main thread or an engine thread, the error line and
// ENGINE_FAILURE_STATUS; an exception nothing caught ends the same way; a fault signal while a
// file loads is the load-failure report as well. No backtrace either way.
#include <gtest/gtest.h>

#include <csignal>
#include <exception>
#include <stdexcept>
#include <thread>

#include "ggml.h"
#include "shared/engine/llama/engine_failure.h"

namespace sidecar {
namespace {

// Each test runs its failing body in a child process and checks how that child ends and what it
// wrote to standard error. A body calls guard_engine_failures first, then fails. Whether an
// EngineLoading object is alive at that moment decides the expected outcome: the load-failure line
// naming its path, or the engine error line. The patterns are anchored at both ends, so one extra
// line of output, such as a backtrace, fails the match.
class EngineFailure : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary again for each child instead of only forking, which
  // suits the bodies that start threads. GoogleTest restores its flags after each test, so this is
  // set per test.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(EngineFailure, AnAssertionWhileLoadingIsTheLoadFailureReport) {
  EXPECT_EXIT(
      {
        guard_engine_failures("brain-sidecar");
        const EngineLoading loading("/models/model.gguf");
        GGML_ABORT("the file is damaged");
      },
      ::testing::ExitedWithCode(1),
      "^brain-sidecar: failed to load the model: the engine stopped on /models/model\\.gguf: "
      "[^\n]*engine_failure_test\\.cpp:[0-9]+: the file is damaged\n$");
}

TEST_F(EngineFailure, TheInnermostFileLoadingIsNamed) {
  // The first projector object is already destroyed when the second is made, while the model's
  // stays alive throughout; the report must name the second.
  EXPECT_EXIT(
      {
        guard_engine_failures("vision-sidecar");
        const EngineLoading model("/models/model.gguf");
        { const EngineLoading projector("/models/mmproj.gguf"); }
        const EngineLoading projector("/models/mmproj.gguf");
        GGML_ASSERT(1 + 1 == 3);
      },
      ::testing::ExitedWithCode(1),
      "^vision-sidecar: failed to load the model: the engine stopped on /models/mmproj\\.gguf: [^\n]*"
      "GGML_ASSERT\\(1 \\+ 1 == 3\\) failed\n$");
}

TEST_F(EngineFailure, AnAssertionAfterLoadingIsLoggedAndEndsWithItsStatus) {
  // The inner braces end the loading before the abort; without them this would be the load-failure
  // report with status 1.
  EXPECT_EXIT(
      {
        guard_engine_failures("brain-sidecar");
        { const EngineLoading loading("/models/model.gguf"); }
        GGML_ABORT("inside a request");
      },
      ::testing::ExitedWithCode(ENGINE_FAILURE_STATUS),
      "^\\[sidecar\\] Error: the engine failed: [^\n]*: inside a request\n$");
}

TEST_F(EngineFailure, AnAssertionOnAnEngineThreadEndsTheSameWay) {
  // The abort must end the whole process from the worker. If join returned, the body would run to
  // its end and the test would fail.
  EXPECT_EXIT(
      {
        guard_engine_failures("vision-sidecar");
        std::thread worker([] { GGML_ABORT("on a worker"); });
        worker.join();
      },
      ::testing::ExitedWithCode(ENGINE_FAILURE_STATUS),
      "^\\[sidecar\\] Error: the engine failed: [^\n]*: on a worker\n$");
}

TEST_F(EngineFailure, AnUncaughtExceptionEndsTheSameWay) {
  EXPECT_EXIT(
      {
        guard_engine_failures("brain-sidecar");
        try {
          throw std::runtime_error("nobody caught this");
        } catch (...) {
          // Called inside the handler, so the exception is still current and its message can
          // appear in the report.
          std::terminate();
        }
      },
      ::testing::ExitedWithCode(ENGINE_FAILURE_STATUS),
      "^\\[sidecar\\] Error: the engine failed: uncaught exception: nobody caught this\n$");
  // No exception is in flight here, so the cause reads only "terminated".
  EXPECT_EXIT(
      {
        guard_engine_failures("brain-sidecar");
        const EngineLoading loading("/models/model.gguf");
        std::terminate();
      },
      ::testing::ExitedWithCode(1),
      "^brain-sidecar: failed to load the model: the engine stopped on /models/model\\.gguf: terminated\n$");
}

TEST_F(EngineFailure, AFaultWhileLoadingIsTheLoadFailureReport) {
  // ExitedWithCode needs a normal exit, so a child killed by the signal itself would not pass.
  EXPECT_EXIT(
      {
        guard_engine_failures("brain-sidecar");
        const EngineLoading loading("/models/model.gguf");
        std::raise(SIGSEGV);
      },
      ::testing::ExitedWithCode(1),
      "^brain-sidecar: failed to load the model: the engine crashed on /models/model\\.gguf: segmentation fault\n$");
  // std::raise signals the calling thread, so the fault arrives on the worker while the loading
  // object belongs to the main thread's scope.
  EXPECT_EXIT(
      {
        guard_engine_failures("vision-sidecar");
        const EngineLoading loading("/models/model.gguf");
        std::thread worker([] { std::raise(SIGFPE); });
        worker.join();
      },
      ::testing::ExitedWithCode(1),
      "^vision-sidecar: failed to load the model: the engine crashed on /models/model\\.gguf: arithmetic fault\n$");
}

}  // namespace
}  // namespace sidecar
