// The engine's fatal errors as a load failure or a logged end; see engine_failure.h.
//
// ggml_abort calls the callback set with ggml_set_abort_callback in place of printing the
// message and a backtrace, and calls abort() when the callback returns; ours never returns.
// It can run on any of the engine's threads (a compute worker), so it takes no lock that
// those threads hold: it writes through the log's stream and ends the process with _exit,
// running no destructors on state the engine left half changed.
//
// While a file loads, a fault signal (a segmentation fault, a bus error, an arithmetic fault,
// an illegal instruction) from inside the engine is a load failure as well: the checks before
// loading are meant to leave none, and should a file still reach one, the host gets the report
// rather than a signal. The handler can only write what was prepared before (the report's
// beginning, formed whenever the file being loaded changes) and end the process. Outside
// loading the signals keep their default action.
#include "shared/engine/llama/engine_failure.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ggml.h"
#include "shared/engine/chat_model.h"
#include "shared/platform/platform.h"

namespace sidecar {

namespace {

std::string g_prog;          // set once, before the engine runs
std::string g_loading_file;  // the file being loaded; empty while serving
std::mutex g_loading_mutex;  // the file is set on the main thread and read on any
bool g_guarded = false;      // guard_engine_failures has run
void (*g_write)(std::string) = nullptr;  // the log stream's writer, and its flush at exit
void (*g_flush)() = nullptr;
std::atomic<bool> g_ending{false};
std::atomic<int> g_end_status{ENGINE_FAILURE_STATUS};
thread_local bool t_ending = false;

// A text for standard error: through the log stream where the process gave one, else written.
void _write_report(std::string text) {
  if (g_write != nullptr) {
    g_write(std::move(text));
    if (g_flush != nullptr) g_flush();
  } else {
    write_all(2, text);
  }
}

[[noreturn]] void _end(const std::string& message) {
  // A failure while this thread reports one ends the process at once.
  if (t_ending) ::_exit(g_end_status.load());
  t_ending = true;
  // A second stop while the first is being reported (another engine thread) waits for it.
  if (g_ending.exchange(true)) {
    for (;;) pause();
  }
  std::string file;
  {
    std::lock_guard<std::mutex> lock(g_loading_mutex);
    file = g_loading_file;
  }
  g_end_status = file.empty() ? ENGINE_FAILURE_STATUS : 1;
  if (!file.empty()) {
    _write_report(_engine_load_failure(g_prog, file, message) + "\n");
    ::_exit(1);
  }
  _write_report(_engine_failure_line(message) + "\n");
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

// Fault signals during loading.
const int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction g_default_actions[sizeof FAULT_SIGNALS / sizeof FAULT_SIGNALS[0]];
// The report's beginning for the file being loaded, for the handler. Every report made is kept in
// g_crash_reports to the end (a handler may be reading the one replaced): a few per process.
std::atomic<const std::string*> g_crash_report{nullptr};
std::vector<std::unique_ptr<std::string>> g_crash_reports;  // under g_loading_mutex

const char* _fault_name(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "segmentation fault";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "arithmetic fault";
    default:
      return "illegal instruction";
  }
}

void _crash_handler(int signal) {
  if (const std::string* report = g_crash_report.load()) write_all(2, *report);
  write_all(2, _fault_name(signal));
  write_all(2, "\n");
  ::_exit(1);
}

// Sets the report for `file`, and the handlers while a file loads (the default actions back
// when none does).
void _prepare_crash_report(const std::string& file) {
  if (!g_guarded) return;
  const bool loading = !file.empty();
  const bool was_loading = g_crash_report.load() != nullptr;
  if (loading) {
    g_crash_reports.push_back(
        std::make_unique<std::string>(g_prog + ": failed to load the model: the engine crashed on " + file + ": "));
  }
  g_crash_report = loading ? g_crash_reports.back().get() : nullptr;
  if (loading == was_loading) return;
  for (size_t i = 0; i < sizeof FAULT_SIGNALS / sizeof FAULT_SIGNALS[0]; ++i) {
    if (loading) {
      struct sigaction action {};
      action.sa_handler = _crash_handler;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESETHAND;
      sigaction(FAULT_SIGNALS[i], &action, &g_default_actions[i]);
    } else {
      sigaction(FAULT_SIGNALS[i], &g_default_actions[i], nullptr);
    }
  }
}

}  // namespace

std::string _engine_load_failure(const std::string& prog, const std::string& file, const std::string& message) {
  return prog + ": failed to load the model: the engine stopped on " + file + ": " + message;
}

std::string _engine_failure_line(const std::string& message) {
  return std::string(LOG_PREFIX) + "Error: the engine failed: " + message;
}

void guard_engine_failures(const std::string& prog, void (*write)(std::string text), void (*flush)()) {
  g_prog = prog;
  g_write = write;
  g_flush = flush;
  g_guarded = true;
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
  _prepare_crash_report(g_loading_file);
}

EngineLoading::~EngineLoading() {
  std::lock_guard<std::mutex> lock(g_loading_mutex);
  g_loading_file = previous_;
  _prepare_crash_report(g_loading_file);
}

}  // namespace sidecar
