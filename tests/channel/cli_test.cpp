// The command-line parser: long options, "=" values, prefixes, repeats, help and errors.
#include <gtest/gtest.h>

#include "shared/channel/cli.h"

namespace {

using sidecar::CliParseResult;
using sidecar::parse_cli;
using Outcome = CliParseResult::Outcome;

// Parses argument lists in memory and compares outcome, values and complete text. This table is
// shared by the parser tests, and its order fixes the index of each value in a result: 0 path, 1
// file, 2 projector. Usage and help texts are built from it as well, so renaming or reordering an
// entry changes the expected strings below. The last test stands apart and checks how a directory
// and a file name are joined.
const std::vector<sidecar::CliOption> OPTIONS = {
    {"model-path", "Path help"}, {"model-file", "File help"}, {"mmproj-file", "Projector help"}};

CliParseResult parse(std::vector<std::string> args) { return parse_cli(args, "prog", "Description", OPTIONS); }

TEST(Cli, ValuesPrefixesAndRepeats) {
  struct Case {
    std::vector<std::string> args;
    // An option that was not given is nullopt, which differs from one given as an empty text.
    std::optional<std::string> path, file, mmproj;
  };
  // "--model-file=a=b.gguf" is split at its first "=", a prefix is enough when one option fits it,
  // the last repeat wins, and a lone "-" is a value.
  const std::vector<Case> cases = {
      {{}, std::nullopt, std::nullopt, std::nullopt},
      {{"--model-path", "/m", "--model-file", "a.gguf"}, "/m", "a.gguf", std::nullopt},
      {{"--model-path=/m", "--model-file=a=b.gguf"}, "/m", "a=b.gguf", std::nullopt},
      {{"--model-path="}, "", std::nullopt, std::nullopt},
      {{"--model-p", "/m", "--model-f", "x", "--mm", "p"}, "/m", "x", "p"},
      {{"--model-path", "a", "--model-path", "b"}, "b", std::nullopt, std::nullopt},
      {{"--model-path", "-"}, "-", std::nullopt, std::nullopt},
      {{"--model-path", ""}, "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_EQ(r.outcome, Outcome::Ok) << r.text;
    EXPECT_EQ(r.values[0], c.path);
    EXPECT_EQ(r.values[1], c.file);
    EXPECT_EQ(r.values[2], c.mmproj);
  }
}

TEST(Cli, HelpWinsWhereverItStands) {
  // "--h" is accepted as a prefix of "--help", and help beats the error that "--bogus" alone would
  // give.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"--h"}, {"--bogus", "--help"}}) {
    auto r = parse(args);
    EXPECT_EQ(r.outcome, Outcome::Help);
    // Help text starts at column 24. "  -h, --help" fits before it, but "  --model-path
    // MODEL_PATH" takes 25 characters, so its help moves to the next line.
    EXPECT_EQ(r.text,
              "usage: prog [-h] [--model-path MODEL_PATH] [--model-file MODEL_FILE] [--mmproj-file MMPROJ_FILE]\n\n"
              "Description\n\noptions:\n"
              "  -h, --help            show this help message and exit\n"
              "  --model-path MODEL_PATH\n                        Path help\n"
              "  --model-file MODEL_FILE\n                        File help\n"
              "  --mmproj-file MMPROJ_FILE\n                        Projector help\n");
  }
}

TEST(Cli, UsageErrors) {
  // "--model" fits two of the three options and the message names just those. An option name is
  // not taken as the value of the option before it, and stray words are gathered into one message.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--model", "x"}, "ambiguous option: --model could match --model-path, --model-file"},
      {{"--nope"}, "unrecognized arguments: --nope"},
      {{"a", "b"}, "unrecognized arguments: a b"},
      {{"-x"}, "unrecognized arguments: -x"},
      {{"--model-path"}, "argument --model-path: expected one argument"},
      {{"--model-path", "--model-file", "f"}, "argument --model-path: expected one argument"},
      {{"--help=1"}, "argument -h/--help: ignored explicit argument '1'"},
      {{"--"}, "unrecognized arguments: --"},
  };
  for (const auto& [args, message] : cases) {
    auto r = parse(args);
    EXPECT_EQ(r.outcome, Outcome::Error);
    EXPECT_EQ(r.text,
              "usage: prog [-h] [--model-path MODEL_PATH] [--model-file MODEL_FILE] [--mmproj-file MMPROJ_FILE]\n"
              "prog: error: " +
                  message + "\n");
  }
}

TEST(Paths, JoinKeepsTheDirectoryText) {
  // A slash is added when the directory lacks one, an absolute file name replaces the directory,
  // and ".." is left unresolved.
  EXPECT_EQ(sidecar::join_path("/models/", "m.gguf"), "/models/m.gguf");
  EXPECT_EQ(sidecar::join_path("/models", "m.gguf"), "/models/m.gguf");
  EXPECT_EQ(sidecar::join_path("/models", "/elsewhere/m.gguf"), "/elsewhere/m.gguf");
  EXPECT_EQ(sidecar::join_path("rel/../dir", "m.gguf"), "rel/../dir/m.gguf");
}

}  // namespace
