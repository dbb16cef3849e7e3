// The process around both sidecars: start-up, the model files, the health result, failure
// reports, and what they need of the platform (allocator, clock, processor cores).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shared/channel/cli.h"
#include "shared/text/json.h"

namespace sidecar {

// Start-up common to both sidecars: a closed pipe becomes a failed write instead of a silent
// death (SIGPIPE ignored), the allocator is tuned, the host watched from here on (see
// host_gone), the command line parsed (help and usage errors end the process here).
std::vector<std::optional<std::string>> start_process(int argc, char** argv, const std::string& prog,
                                                      const std::string& description,
                                                      const std::vector<CliOption>& options);
// The directory joined with the file name when that names a regular file; otherwise an
// InternalError "{what} not found: {path}".
std::string existing_model_file(const std::string& dir, const std::string& name, const std::string& what);
// {"status": "ok", "model": name or "{name} (stubbed)", "model_path": the directory or null}.
JsonValue health_result(const std::string& name, bool loaded, const std::optional<std::string>& model_path);
// A failure report on standard error, "{prog}: {message}"; not a log line.
void report_failure(const std::string& prog, const std::string& message);

// True once the host has gone away: the reader of standard output closed its end (the pipe
// reports POLLERR or POLLHUP, or a line could not be written to it), or the parent process that started the sidecar ended (its
// parent pid changed; this works alike on Linux and macOS and ends the process with a
// failure status rather than a signal). Nothing more can be answered then, so long work
// (a generation) stops. Always false until start_process has run (in-process tests); the
// platform is asked at most every few milliseconds, and the answer stays true once given.
// Cheap enough to call for every token, and safe from any thread.
bool host_gone();
// Starts watching the host; start_process calls it.
void watch_host();

// Keeps freed request-sized buffers (a screenshot line is several MB) inside the process for
// the next request instead of handing them back to the system and faulting them in again.
void tune_allocator();
// Hands the allocator's free memory back to the system (glibc: malloc_trim), after a request
// much larger than the usual ones.
void release_free_memory();

// Seconds on the monotonic clock, for timing model calls.
double monotonic_seconds();

// The machine's physical cores (performance cores on Apple silicon), at least 1; on Linux those
// of the CPUs the process may run on.
int _physical_cores();

// The folder of the running executable, with a trailing "/"; empty when it cannot be told.
std::string executable_dir();

}  // namespace sidecar
