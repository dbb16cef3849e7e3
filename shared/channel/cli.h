// The command line of both sidecars: long options with values, help and usage errors, and
// the model paths they name.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sidecar {

struct CliOption {
  std::string name;  // long name without dashes, e.g. "model-path"
  std::string help;
};

struct CliParseResult {
  enum class Outcome { Ok, Help, Error } outcome = Outcome::Ok;
  std::vector<std::optional<std::string>> values;  // one per option, in the order given
  std::string text;                                // help text (Help) or usage line plus error description (Error)
};

// Long options, value after a space or "=", unambiguous prefixes, last repeat wins,
// -h/--help. Pure: prints nothing.
CliParseResult parse_cli(const std::vector<std::string>& args, const std::string& prog, const std::string& description,
                         const std::vector<CliOption>& options);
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

}  // namespace sidecar
