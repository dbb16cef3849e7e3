// The command line: long options with prefixes and "=" values, help and usage errors.
#include "shared/channel/cli.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace sidecar {

namespace {

// Turns an argument list into one optional value per option, or into help or error text. parse_cli
// decides the outcome and builds the text; parse_command_line hands it argv without the program
// name, then prints the text and ends the process unless the outcome is Ok. A value is tied to its
// option by position alone: values[k] belongs to options[k], so callers must read the values in
// the order in which they listed the options. The path helpers at the end take no part in parsing.
std::string _metavar(const std::string& name) {
  std::string m;
  for (char c : name) m.push_back(c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return m;
}

// Each option stands in brackets because none is required here: "model-path" adds " [--model-path
// MODEL_PATH]".
std::string _usage_line(const std::string& prog, const std::vector<CliOption>& options) {
  std::string usage = "usage: " + prog + " [-h]";
  for (const auto& o : options) usage += " [--" + o.name + " " + _metavar(o.name) + "]";
  return usage + "\n";
}

std::string _help_text(const std::string& prog, const std::string& description, const std::vector<CliOption>& options) {
  std::string text = _usage_line(prog, options) + "\n" + description + "\n\noptions:\n";
  auto entry = [&text](const std::string& invocation, const std::string& help) {
    constexpr size_t column = 24;
    std::string line = "  " + invocation;
    // At least two spaces must separate the columns. "  -h, --help" has 12 characters and gets 12
    // spaces; from 23 characters on, the help text moves to a line of its own, indented by 24.
    if (line.size() + 2 <= column) {
      line.append(column - line.size(), ' ');
      text += line + help + "\n";
    } else {
      text += line + "\n" + std::string(column, ' ') + help + "\n";
    }
  };
  entry("-h, --help", "show this help message and exit");
  for (const auto& o : options) entry("--" + o.name + " " + _metavar(o.name), o.help);
  return text;
}

}  // namespace

CliParseResult parse_cli(const std::vector<std::string>& args, const std::string& prog, const std::string& description,
                         const std::vector<CliOption>& options) {
  CliParseResult result;
  // Sized before parsing, so that values[k] can be assigned directly and an option not given stays
  // nullopt.
  result.values.assign(options.size(), std::nullopt);
  auto fail = [&](const std::string& message) {
    result.outcome = CliParseResult::Outcome::Error;
    result.text = _usage_line(prog, options) + prog + ": error: " + message + "\n";
    return result;
  };
  std::vector<std::string> unrecognized;
  const size_t help_index = options.size();  // "help" takes part in prefix matching too

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help ends parsing at once, and wins over unrecognized arguments already collected, since
    // those are reported only after the loop.
    if (arg == "-h") {
      result.outcome = CliParseResult::Outcome::Help;
      result.text = _help_text(prog, description, options);
      return result;
    }
    // The length test also sends a bare "--" to the unrecognized arguments.
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
      unrecognized.push_back(arg);  // positional arguments and short options are not taken
      continue;
    }
    size_t eq = arg.find('=');
    // Only the first "=" splits. In "--port=80" it is at index 6, so the name is the 4 characters
    // "port"; later "=" signs belong to the value.
    std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    std::vector<size_t> matches;
    for (size_t k = 0; k <= options.size(); ++k) {
      const std::string& candidate = k == help_index ? std::string("help") : options[k].name;
      if (candidate == name) {
        // An exact name discards the prefix matches found so far; otherwise an option whose name
        // begins another option's name could not be chosen.
        matches = {k};
        break;
      }
      // An empty name, as in "--=x", would be a prefix of every option, so it matches none.
      if (!name.empty() && candidate.compare(0, name.size(), name) == 0) matches.push_back(k);
    }
    if (matches.empty()) {
      unrecognized.push_back(arg);
      continue;
    }
    if (matches.size() > 1) {
      std::string list;
      for (size_t k : matches) {
        if (!list.empty()) list += ", ";
        list += "--" + (k == help_index ? std::string("help") : options[k].name);
      }
      return fail("ambiguous option: --" + name + " could match " + list);
    }
    size_t k = matches.front();
    if (k == help_index) {
      if (eq != std::string::npos)
        return fail("argument -h/--help: ignored explicit argument '" + arg.substr(eq + 1) + "'");
      result.outcome = CliParseResult::Outcome::Help;
      result.text = _help_text(prog, description, options);
      return result;
    }
    // After "=" any value is accepted, even an empty one or one with a leading dash. A separate
    // argument that starts with "-" is refused unless it is "-" alone, so a value of -5 has to be
    // written "--name=-5".
    if (eq != std::string::npos) {
      result.values[k] = arg.substr(eq + 1);
    } else if (i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-' || args[i + 1] == "-")) {
      result.values[k] = args[++i];
    } else {
      return fail("argument --" + options[k].name + ": expected one argument");
    }
  }
  // Reported together once the loop is done; an ambiguous option or a missing value returns
  // earlier and hides them.
  if (!unrecognized.empty()) {
    std::string list;
    for (const auto& a : unrecognized) list += (list.empty() ? "" : " ") + a;
    return fail("unrecognized arguments: " + list);
  }
  return result;
}

std::vector<std::optional<std::string>> parse_command_line(int argc, char** argv, const std::string& prog,
                                                           const std::string& description,
                                                           const std::vector<CliOption>& options) {
  std::vector<std::string> args(argv + 1, argv + argc);
  CliParseResult parsed = parse_cli(args, prog, description, options);
  switch (parsed.outcome) {
    case CliParseResult::Outcome::Help:
      std::fwrite(parsed.text.data(), 1, parsed.text.size(), stdout);
      std::fflush(stdout);
      std::exit(0);
    case CliParseResult::Outcome::Error:
      std::fwrite(parsed.text.data(), 1, parsed.text.size(), stderr);
      std::exit(2);
    case CliParseResult::Outcome::Ok:
      break;
  }
  return parsed.values;
}

std::string join_path(const std::string& dir, const std::string& name) {
  // With "models", the name "a.bin" gives "models/a.bin"; with an empty directory the name stays
  // relative to the working directory.
  if (!name.empty() && name.front() == '/') return name;
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  // st is filled only when stat succeeds, so the order of the two tests matters.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace sidecar
