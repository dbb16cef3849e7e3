// What both sidecars need of the operating system (shared/platform/platform.h).
#include "shared/platform/platform.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <sys/sysctl.h>
#endif
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <fcntl.h>
#include <sched.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>
#include <thread>

namespace sidecar {

// Thin wrappers over the operating system, with platform branches picked at compile time. The
// functions are independent of one another, except that seconds_since builds on monotonic_seconds,
// and the only state kept between calls is a cached clock tick rate. Failures come back as values
// (false, an empty string, nothing, or a fallback count), which callers have to check.
void tune_allocator() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  // Free memory at the top of the heap goes back to the system by itself only once it exceeds 256
  // MiB.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

int64_t monotonic_ns() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// start must be an earlier monotonic_seconds reading; a wall-clock time has another origin.
double seconds_since(double start) { return monotonic_seconds() - start; }

// Empty data succeeds without a call to write. After false, part of the data may already have gone
// out.
bool write_all(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // Nothing was written, so done stands and the same range is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    // Of 10 bytes with 4 taken, the next round offers the 6 from offset 4.
    done += static_cast<size_t>(n);
  }
  return true;
}

int _physical_cores() {
  int cores = 0;
#if defined(__APPLE__)
  int32_t value = 0;
  size_t size = sizeof value;
  if (sysctlbyname("hw.perflevel0.physicalcpu", &value, &size, nullptr, 0) == 0 && value > 0) {
    // The first query may have changed size, so it is set again before the second.
    cores = value;
  } else if (size = sizeof value; sysctlbyname("hw.physicalcpu", &value, &size, nullptr, 0) == 0 && value > 0) {
    cores = value;
  }
#elif defined(__linux__)
  // Hardware threads that share a core list the same siblings. Only the CPUs this process may
  // run on count (taskset, a container's cpuset): threads beyond them would only wait.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // If the mask cannot be read, every listed CPU counts.
  const bool confined = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
  std::set<std::string> siblings;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/devices/system/cpu", ec)) {
    const std::string name = entry.path().filename().string();
    // One to six digits after "cpu" keep std::stoi in range and skip entries such as "cpufreq".
    if (name.size() < 4 || name.size() > 9 || name.compare(0, 3, "cpu") != 0 ||
        !std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const int cpu = std::stoi(name.substr(3));
    if (confined && (cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed))) continue;
    std::ifstream file(entry.path() / "topology" / "thread_siblings_list");
    std::string line;
    // If cpu0 and cpu4 both read "0,4", the set holds one entry: one core.
    if (file && std::getline(file, line) && !line.empty()) siblings.insert(line);
  }
  cores = static_cast<int>(siblings.size());
#endif
  // Reached when no core was found above; this counts hardware threads and may itself give 0,
  // hence the floor of 1.
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(cores, 1);
}

std::optional<CpuTimes> cpu_times() {
#if defined(__linux__)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::nullopt;
  timespec own{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own) != 0) return std::nullopt;
  static const long ticks_per_second = sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0) return std::nullopt;

  // One read of the whole file (it is made anew at each read); a line a CPU:
  // "cpuN user nice system idle iowait irq softirq steal guest guest_nice", in clock ticks.
  // Guest time is inside user time already; idle and iowait are the idle ones.
  const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);

  CpuTimes times;
  unsigned long long busy_ticks = 0;
  size_t line = 0;
  while (line < text.size()) {
    size_t end = text.find('\n', line);
    if (end == std::string::npos) end = text.size();
    const char* p = text.data() + line;
    const char* const stop = text.data() + end;
    line = end + 1;
    // The total line has a space after "cpu" and is dropped here; adding it would count the ticks
    // twice.
    if (stop - p < 4 || std::memcmp(p, "cpu", 3) != 0 || p[3] < '0' || p[3] > '9') continue;
    p += 3;
    // Stopping at CPU_SETSIZE prevents overflow and keeps CPU_ISSET within the mask.
    long cpu = 0;
    while (p < stop && *p >= '0' && *p <= '9' && cpu < CPU_SETSIZE) cpu = cpu * 10 + (*p++ - '0');
    if (cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) continue;
    // Columns a line lacks stay 0.
    unsigned long long field[8] = {};
    for (unsigned long long& value : field) {
      while (p < stop && *p == ' ') ++p;
      while (p < stop && *p >= '0' && *p <= '9') value = value * 10 + static_cast<unsigned long long>(*p++ - '0');
    }
    // user, nice, system, (idle, iowait), irq, softirq, steal
    busy_ticks += field[0] + field[1] + field[2] + field[5] + field[6] + field[7];
    ++times.cpus;
  }
  if (times.cpus == 0) return std::nullopt;
  times.busy_seconds = static_cast<double>(busy_ticks) / static_cast<double>(ticks_per_second);
  times.own_seconds = static_cast<double>(own.tv_sec) + static_cast<double>(own.tv_nsec) * 1e-9;
  return times;
#else
  return std::nullopt;
#endif
}

std::string executable_dir() {
  std::string path;
#if defined(__APPLE__)
  uint32_t size = 0;
  // With no buffer, this call only stores the needed size, terminator included.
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
  // "/opt/app/run" gives "/opt/app/".
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

}  // namespace sidecar
