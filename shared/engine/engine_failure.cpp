// The engine's fatal errors as a load failure or a logged end; see engine_failure.h.
//
// ggml_abort calls the callback set with ggml_set_abort_callback in place of printing the
// message and a backtrace, and calls abort() when the callback returns; ours never returns.
// It can run on any of the engine's threads (a compute worker), so it takes no lock that
// those threads hold: it writes through the log's stream and ends the process with _exit,
// running no destructors on state the engine left half changed.
#include "shared/engine/engine_failure.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "ggml.h"
#include "shared/channel/jsonrpc.h"

namespace sidecar {

namespace {

std::string g_prog;          // set once, before the engine runs
std::string g_loading_file;  // the file being loaded; empty while serving
std::mutex g_loading_mutex;  // the file is set on the main thread and read on any
std::atomic<bool> g_ending{false};

[[noreturn]] void _end(const std::string& message) {
  // A second stop while the first is being reported (another engine thread) waits for it.
  if (g_ending.exchange(true)) {
    for (;;) pause();
  }
  std::string file;
  {
    std::lock_guard<std::mutex> lock(g_loading_mutex);
    file = g_loading_file;
  }
  if (!file.empty()) {
    write_log_stream(_engine_load_failure(g_prog, file, message) + "\n");
    flush_log_at_exit();
    ::_exit(1);
  }
  write_log_stream(_engine_failure_line(message) + "\n");
  flush_log_at_exit();
  ::_exit(ENGINE_FAILURE_STATUS);
}

void _engine_abort(const char* message) { _end(message != nullptr ? message : "(no message)"); }

// An exception that nothing caught, or another reason for std::terminate.
[[noreturn]] void _terminate() {
  std::string message = "terminated";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = std::string("uncaught exception: ") + e.what();
    } catch (...) {
      message = "uncaught exception";
    }
  }
  _end(message);
}

}  // namespace

std::string _engine_load_failure(const std::string& prog, const std::string& file, const std::string& message) {
  return prog + ": failed to load the model: the engine stopped on " + file + ": " + message;
}

std::string _engine_failure_line(const std::string& message) { return "[sidecar] Error: the engine failed: " + message; }

void guard_engine_failures(const std::string& prog) {
  g_prog = prog;
  // ggml prints no backtrace with this set (its terminate handler and its abort path both
  // ask); both are taken over below as well, so this only guards a path not taken over.
  setenv("GGML_NO_BACKTRACE", "1", 1);
  ggml_set_abort_callback(_engine_abort);
  std::set_terminate(_terminate);
}

EngineLoading::EngineLoading(const std::string& file) {
  std::lock_guard<std::mutex> lock(g_loading_mutex);
  previous_ = g_loading_file;
  g_loading_file = file;
}

EngineLoading::~EngineLoading() {
  std::lock_guard<std::mutex> lock(g_loading_mutex);
  g_loading_file = previous_;
}

}  // namespace sidecar
