// The process around both sidecars: start-up, model files, health, failure reports, and the
// watch on the host.
#include "shared/channel/process.h"


#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "shared/channel/channel_io.h"
#include "shared/channel/failure.h"
#include "shared/channel/jsonrpc.h"
#include "shared/channel/settings.h"
#include "shared/platform/platform.h"

namespace sidecar {

std::vector<std::optional<std::string>> start_process(int argc, char** argv, const std::string& prog,
                                                      const std::string& description,
                                                      const std::vector<CliOption>& options) {
  std::signal(SIGPIPE, SIG_IGN);
  set_non_finite(settings().non_finite);  // the environment's settings, read once
  tune_allocator();
  watch_host();
  return parse_command_line(argc, argv, prog, description, options);
}

std::string existing_model_file(const std::string& dir, const std::string& name, const std::string& what) {
  std::string path = join_path(dir, name);
  if (!is_regular_file(path)) throw InternalError(what + " not found: " + path);
  return path;
}

std::unique_ptr<ChatModel> open_chat_model(const std::string& model_file,
                                           const std::optional<std::string>& projector_file, bool thinking) {
  EngineSettings engine = settings().engine;
  engine.thinking = thinking;
  return ChatModel::open(model_file, projector_file, engine, [](std::string_view message) { log(message); });
}

JsonValue health_result(const std::string& name, bool loaded, const std::optional<std::string>& model_path) {
  JsonObject result;
  result.append("status", "ok");
  result.append("model", loaded ? name : name + " (stubbed)");
  // A path given for a stubbed model is reported as null, so a non-null path means that the model
  // is loaded.
  result.append("model_path", loaded && model_path ? JsonValue(*model_path) : JsonValue());
  return result;
}

void report_failure(const std::string& prog, const std::string& message) {
  write_log_stream(prog + ": " + message + "\n");
}

// ---------------------------------------------------------------- the host

namespace {

constexpr int64_t HOST_CHECK_INTERVAL_NS = 5'000'000;  // 5 ms

std::atomic<pid_t> g_host_parent{0};  // 0: not watched
std::atomic<int64_t> g_next_host_check{0};
std::atomic<bool> g_host_gone{false};

}  // namespace

void watch_host() {
  g_host_parent = getppid();
  // Clears an earlier verdict, which host_gone would otherwise keep returning.
  g_host_gone = false;
}

bool host_gone() {
  const pid_t parent = g_host_parent.load(std::memory_order_relaxed);
  if (parent == 0) return false;
  if (g_host_gone.load(std::memory_order_relaxed)) return true;
  if (_output_failed()) return g_host_gone = true;
  const int64_t now = monotonic_ns();
  int64_t next = g_next_host_check.load(std::memory_order_relaxed);
  if (now < next || !g_next_host_check.compare_exchange_strong(next, now + HOST_CHECK_INTERVAL_NS)) return false;
  // Only the error and hang-up conditions count; whether the pipe has room does not. POLLOUT
  // is asked for as well, so that a poll(2) that watches only requested events (one built on
  // kqueue) reports them too. Nothing is read or written.
  pollfd out{1, POLLOUT, 0};
  const bool reader_gone = ::poll(&out, 1, 0) > 0 && (out.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  if (reader_gone || getppid() != parent) g_host_gone = true;
  return g_host_gone;
}

}  // namespace sidecar
