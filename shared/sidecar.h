// What both sidecars do alike: the command line, the request loop with its failure mapping,
// and the parameter checks of the handlers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/json.h"

namespace sidecar {

// ---- command line ----
struct CliOption {
  std::string name;  // long name without dashes, e.g. "model-path"
  std::string help;
};

struct CliParseResult {
  enum class Outcome { Ok, Help, Error } outcome = Outcome::Ok;
  std::vector<std::optional<std::string>> values;  // one per option, in the order given
  std::string text;  // help text (Help) or usage line plus error description (Error)
};

// Long options, value after a space or "=", unambiguous prefixes, last repeat wins,
// -h/--help. Pure: prints nothing.
CliParseResult parse_cli(const std::vector<std::string>& args, const std::string& prog,
                         const std::string& description, const std::vector<CliOption>& options);
// As parse_cli on argv; writes help to stdout and exits 0, or a usage error to stderr and exits 2.
std::vector<std::optional<std::string>> parse_command_line(int argc, char** argv, const std::string& prog,
                                                           const std::string& description,
                                                           const std::vector<CliOption>& options);

// An option counts as present only when its value is a non-empty text.
inline bool option_present(const std::optional<std::string>& v) { return v && !v->empty(); }

// Joins a directory and a file name: an absolute name stands for itself; otherwise one "/"
// between them unless the directory already ends with one.
std::string join_path(const std::string& dir, const std::string& name);
// True when the path names an existing regular file (symbolic links followed).
bool is_regular_file(const std::string& path);

// ---- process frame ----
// Start-up common to both sidecars: a closed pipe becomes a failed write instead of a silent
// death (SIGPIPE ignored), the allocator is tuned, the command line parsed (help and usage
// errors end the process here).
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

// ---- request loop ----
using Handler = std::function<JsonValue(const JsonObject& params)>;
struct Method {
  std::string name;
  Handler handler;
};

// Serves requests until read_request yields nothing. Invalid-parameter failures become
// INVALID_PARAMS, every other failure is logged as "Error: ..." and becomes INTERNAL_ERROR.
void run_request_loop(const std::vector<Method>& methods);
// Runs the request loop; a failure that escapes it (an error response that could not be
// written) is reported and false returned.
bool serve(const std::string& prog, const std::vector<Method>& methods);

// ---- parameter checks ----
// The member, or nullptr when absent.
const JsonValue* param(const JsonObject& params, std::string_view name);
// Throws InvalidParams("Missing '{name}' parameter") when the member is absent or false.
const JsonValue& require_param(const JsonObject& params, std::string_view name);

// Keeps freed request-sized buffers (a screenshot line is several MB) inside the process for
// the next request instead of handing them back to the system and faulting them in again.
void tune_allocator();

// Seconds on the monotonic clock, for timing model calls.
double monotonic_seconds();

}  // namespace sidecar
