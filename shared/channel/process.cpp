// The process around both sidecars: start-up, model files, health, failure reports, and the
// platform facts they need.
#include "shared/channel/process.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <sys/sysctl.h>
#endif

#include <poll.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#endif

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

namespace sidecar {

std::vector<std::optional<std::string>> start_process(int argc, char** argv, const std::string& prog,
                                                      const std::string& description,
                                                      const std::vector<CliOption>& options) {
  std::signal(SIGPIPE, SIG_IGN);
  tune_allocator();
  watch_host();
  return parse_command_line(argc, argv, prog, description, options);
}

std::string existing_model_file(const std::string& dir, const std::string& name, const std::string& what) {
  std::string path = join_path(dir, name);
  if (!is_regular_file(path)) throw InternalError(what + " not found: " + path);
  return path;
}

JsonValue health_result(const std::string& name, bool loaded, const std::optional<std::string>& model_path) {
  JsonObject result;
  result.append("status", "ok");
  result.append("model", loaded ? name : name + " (stubbed)");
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

int64_t _now_ns() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void watch_host() {
  g_host_parent = getppid();
  g_host_gone = false;
}

bool host_gone() {
  const pid_t parent = g_host_parent.load(std::memory_order_relaxed);
  if (parent == 0) return false;
  if (g_host_gone.load(std::memory_order_relaxed)) return true;
  if (_output_failed()) return g_host_gone = true;
  const int64_t now = _now_ns();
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

// ---------------------------------------------------------------- platform

void tune_allocator() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int _physical_cores() {
  int cores = 0;
#if defined(__APPLE__)
  int32_t value = 0;
  size_t size = sizeof value;
  if (sysctlbyname("hw.perflevel0.physicalcpu", &value, &size, nullptr, 0) == 0 && value > 0) {
    cores = value;
  } else if (size = sizeof value; sysctlbyname("hw.physicalcpu", &value, &size, nullptr, 0) == 0 && value > 0) {
    cores = value;
  }
#elif defined(__linux__)
  // Hardware threads that share a core list the same siblings. Only the CPUs this process may
  // run on count (taskset, a container's cpuset): threads beyond them would only wait.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const bool confined = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
  std::set<std::string> siblings;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/devices/system/cpu", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 4 || name.size() > 9 || name.compare(0, 3, "cpu") != 0 ||
        !std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const int cpu = std::stoi(name.substr(3));
    if (confined && (cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed))) continue;
    std::ifstream file(entry.path() / "topology" / "thread_siblings_list");
    std::string line;
    if (file && std::getline(file, line) && !line.empty()) siblings.insert(line);
  }
  cores = static_cast<int>(siblings.size());
#endif
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(cores, 1);
}

std::string executable_dir() {
  std::string path;
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  path.resize(size);
  if (_NSGetExecutablePath(path.data(), &size) != 0) return "";
  path.resize(std::strlen(path.c_str()));
#else
  std::error_code ec;
  path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return "";
#endif
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

}  // namespace sidecar
