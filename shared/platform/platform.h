// What both sidecars need of the operating system, once: the monotonic clock, whole writes to a
// file descriptor, the allocator's tuning and trim, the processor cores, the executable's folder,
// and the prefix of every log line. Used by shared/channel/ and shared/engine/ alike; it stands
// on nothing of ours.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sidecar {

// Every line of the log on standard error begins with this.
inline constexpr std::string_view LOG_PREFIX = "[sidecar] ";

// The monotonic clock: nanoseconds and seconds since an arbitrary start, and the seconds since
// a reading of monotonic_seconds.
int64_t monotonic_ns();
double monotonic_seconds();
double seconds_since(double start);

// Hands all of data to write(2), resuming after interruptions and partial writes; false
// (errno telling why) when a write fails. Async-signal-safe.
bool write_all(int fd, std::string_view data);

// Keeps freed request-sized buffers (a screenshot line is several MB) inside the process for
// the next request instead of handing them back to the system and faulting them in again.
void tune_allocator();
// Hands the allocator's free memory back to the system (glibc: malloc_trim; elsewhere nothing):
// after a request much larger than the usual ones, and after the temporaries of loading a model
// or preparing a screenshot.
void release_free_memory();

// The machine's physical cores (performance cores on Apple silicon), at least 1; on Linux those
// of the CPUs the process may run on.
int _physical_cores();

// What the CPUs this process may run on did since an arbitrary start: the seconds they were busy
// (any process, the kernel's own work and time taken by a hypervisor included), the seconds this
// process ran, and how many CPUs there are. Busy time minus this process's own is what other
// work took of them. Nothing where the system does not tell (only Linux does: /proc/stat).
struct CpuTimes {
  double busy_seconds = 0;
  double own_seconds = 0;
  int cpus = 0;
};
std::optional<CpuTimes> cpu_times();

// The folder of the running executable, with a trailing "/"; empty when it cannot be told.
std::string executable_dir();

}  // namespace sidecar
