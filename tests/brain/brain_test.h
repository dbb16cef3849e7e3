// The fixture of the brain handler tests: the stand-in model installed as brain::model, and
// the log read as lines.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "brain/server.h"
#include "shared/text/json.h"
#include "support/fake_model.h"

namespace brain_test {

using testsupport::answer;
using testsupport::failure;
using testsupport::RecordedCall;
using testsupport::Reply;

class BrainTest : public testsupport::HandlerTest {
 protected:
  BrainTest() : HandlerTest(brain::model, brain::MODEL_LOADED) {}

  // The log lines written so far (capture then restarts), each without the "[sidecar] "
  // prefix and its line feed; the seconds of a timing line are replaced by "<t>" so that lines
  // compare exactly. A line that lacks the prefix is kept whole, so that it shows.
  std::vector<std::string> log_lines() {
    const std::string captured = log_.take();
    static const std::regex TIMING(
        "^((?:Brain inference|Score inference|CV analysis|Brain run_prompt): )[0-9]+\\.[0-9]{2}s");
    static const std::string PREFIX = "[sidecar] ";
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < captured.size()) {
      size_t end = captured.find('\n', start);
      if (end == std::string::npos) end = captured.size();
      std::string line = captured.substr(start, end - start);
      if (line.rfind(PREFIX, 0) == 0) line.erase(0, PREFIX.size());
      lines.push_back(std::regex_replace(line, TIMING, "$1<t>s"));
      start = end + 1;
    }
    return lines;
  }
};

inline sidecar::JsonObject object(std::string_view json) { return sidecar::parse_json(json).as_object(); }
inline sidecar::JsonValue value(std::string_view json) { return sidecar::parse_json(json); }

// The message of the failure that fn raises, or "" when it raises none.
template <typename Failure, typename Fn>
std::string failure_message(Fn&& fn) {
  try {
    fn();
  } catch (const Failure& e) {
    return e.what();
  }
  return "";
}

}  // namespace brain_test
