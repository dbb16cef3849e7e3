// The process around both sidecars: start-up, model files, health, failure reports, and the
// platform facts they need.
#include "shared/process.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <sys/sysctl.h>
#endif

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "shared/failure.h"

namespace sidecar {

// Ignores SIGPIPE before anything is written, so that a write to a pipe whose reader has gone
// fails with EPIPE instead of ending the process, then sets up the allocator ahead of parsing. The
// other functions are separate helpers that keep no state here between calls. A missing model file
// raises an exception, whereas the core count and the executable's directory fall back to a usable
// number and an empty string.
std::vector<std::optional<std::string>> start_process(int argc, char** argv, const std::string& prog,
                                                      const std::string& description,
                                                      const std::vector<CliOption>& options) {
  std::signal(SIGPIPE, SIG_IGN);
  tune_allocator();
  return parse_command_line(argc, argv, prog, description, options);
}

std::string existing_model_file(const std::string& dir, const std::string& name, const std::string& what) {
  std::string path = join_path(dir, name);
  if (!is_regular_file(path)) throw InternalError(what + " not found: " + path);
  return path;
}

// The status is "ok" either way: an unloaded model "m" shows as "m (stubbed)", and its path is
// withheld even when one is given.
JsonValue health_result(const std::string& name, bool loaded, const std::optional<std::string>& model_path) {
  JsonObject result;
  result.append("status", "ok");
  result.append("model", loaded ? name : name + " (stubbed)");
  result.append("model_path", loaded && model_path ? JsonValue(*model_path) : JsonValue());
  return result;
}

void report_failure(const std::string& prog, const std::string& message) {
  std::string line = prog + ": " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// ---------------------------------------------------------------- platform

void tune_allocator() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  // Up to 256 MiB free at the heap's top stays with the process for reuse; release_free_memory
  // hands it back.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// The clock's starting point is arbitrary, so only differences between two results mean anything.
double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int _physical_cores() {
  int cores = 0;
#if defined(__APPLE__)
  int32_t value = 0;
  size_t size = sizeof value;
  // Counts the fastest cores alone where the system tells core kinds apart; otherwise all physical
  // ones. The size is set again before the second query because the call may overwrite it.
  if (sysctlbyname("hw.perflevel0.physicalcpu", &value, &size, nullptr, 0) == 0 && value > 0) {
    cores = value;
  } else if (size = sizeof value; sysctlbyname("hw.physicalcpu", &value, &size, nullptr, 0) == 0 && value > 0) {
    cores = value;
  }
#elif defined(__linux__)
  // Hardware threads that share a core list the same siblings.
  std::set<std::string> siblings;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/devices/system/cpu", ec)) {
    const std::string name = entry.path().filename().string();
    // Skips entries such as "cpufreq"; the length test drops a bare "cpu", whose empty rest would
    // pass all_of.
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
        !std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::ifstream file(entry.path() / "topology" / "thread_siblings_list");
    std::string line;
    if (file && std::getline(file, line) && !line.empty()) siblings.insert(line);
  }
  // With cpu0 and cpu4 both listing "0,4", the set holds one string for the two: eight threads on
  // four cores give 4.
  cores = static_cast<int>(siblings.size());
#endif
  // This fallback counts hardware threads and may itself be 0, hence the minimum of 1.
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(cores, 1);
}

std::string executable_dir() {
  std::string path;
#if defined(__APPLE__)
  uint32_t size = 0;
  // With no room given, the call fails but stores the size needed, terminator included.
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
  // The slash is kept, so "/opt/a/prog" gives "/opt/a/" and a file name can be appended directly.
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

}  // namespace sidecar
