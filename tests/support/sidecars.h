// The sidecars as the process tests start them: their programs in the build's folder of
// binaries, and the arguments that load a model written by make-test-models; and their log
// lines made comparable.
#pragma once

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "shared/text/render.h"
#include "shared/text/unicode.h"
#include "support/subprocess.h"

namespace testsupport {

inline const std::string BRAIN = std::string(SIDECARS_BIN_DIR) + "/brain-sidecar";
inline const std::string VISION = std::string(SIDECARS_BIN_DIR) + "/vision-sidecar";

// brain-sidecar's arguments for a model file: its folder and its name.
inline std::vector<std::string> brain_args(const std::string& model_file) {
  const std::filesystem::path path(model_file);
  return {"--model-path", path.parent_path().string(), "--model-file", path.filename().string()};
}

// vision-sidecar's arguments for a folder of make-test-models' vision models (a language model
// and its projector).
inline std::vector<std::string> vision_args(const std::string& folder) {
  return {"--model-path", folder, "--model-file", "qwen3vl-test.gguf", "--mmproj-file", "mmproj-qwen3vl-test.gguf"};
}

// What a timing log line's seconds and token counts are matched by, for the lines that begin
// "[sidecar] LABEL: " with a LABEL of `labels` (a regular expression's alternatives).
inline std::regex timing_line(const std::string& labels) {
  return std::regex("^(\\[sidecar\\] (?:" + labels + "): )[0-9]+\\.[0-9]{2}s( \\| tokens: )[0-9]+p\\+[0-9]+c");
}

// The log line with the seconds and token counts of a timing line `timing` matches replaced
// ("<t>s", "<n>p+<n>c"), so that it compares exactly.
inline std::string untimed(const std::string& line, const std::regex& timing) {
  return std::regex_replace(line, timing, "$1<t>s$2<n>p+<n>c");
}

// A model's answer as a response log line shows it: quoted, cut at 200 code points.
inline std::string cut200(const std::string& text) {
  if (sidecar::cp_length(text) > 200) return sidecar::quote_text(sidecar::first_chars(text, 200)) + "...";
  return sidecar::quote_text(text);
}

// A sidecar's log lines without the start-up line about its threads, which a model mode writes only
// where SIDECARS_THREADS is unset (scripts/test.sh sets it; a bare ctest run may not): the lines
// the tests compare are the same either way.
inline std::vector<std::string> log_lines_of(const std::string& err) {
  std::vector<std::string> lines;
  for (std::string& line : lines_of(err)) {
    if (!line.starts_with("[sidecar] Threads: up to ")) lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace testsupport
