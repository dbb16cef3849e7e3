// The process around both sidecars: start-up, the model files, the health result, failure
// reports, and the watch on the host (what they need of the platform: shared/platform/platform.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/channel/cli.h"
#include "shared/engine/chat_model.h"
#include "shared/platform/platform.h"
#include "shared/text/json.h"

namespace sidecar {

// Start-up common to both sidecars: a closed pipe becomes a failed write instead of a silent
// death (SIGPIPE ignored), the settings read (shared/channel/settings.h), the allocator is tuned, the host watched from here on (see
// host_gone), the command line parsed (help and usage errors end the process here).
std::vector<std::optional<std::string>> start_process(int argc, char** argv, const std::string& prog,
                                                      const std::string& description,
                                                      const std::vector<CliOption>& options);
// The directory joined with the file name when that names a regular file; otherwise an
// InternalError "{what} not found: {path}".
std::string existing_model_file(const std::string& dir, const std::string& name, const std::string& what);
// The chat model of the files, opened with the process's settings (shared/channel/settings.h),
// its engine's log lines in the log; `thinking` is the chat template's thinking switch
// (EngineSettings::thinking).
std::unique_ptr<ChatModel> open_chat_model(const std::string& model_file, const std::optional<std::string>& projector_file,
                                           bool thinking = true);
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

}  // namespace sidecar
