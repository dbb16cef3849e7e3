// "$/progress" notifications as a host reads them: waiting for a phase of a running request
// (instead of sleeping until it has probably begun), and the order a request's notifications
// must keep.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/text/json.h"
#include "support/subprocess.h"

namespace testsupport {

// The notification's value ({"kind": ...}), or null for a line that is no "$/progress".
inline sidecar::JsonValue progress_value(const std::string& line) {
  sidecar::JsonValue parsed;
  try {
    parsed = sidecar::parse_json(line);
  } catch (const std::exception&) {
    return {};
  }
  const sidecar::JsonValue* method = parsed.get("method");
  const sidecar::JsonValue* params = parsed.get("params");
  if (method == nullptr || *method != sidecar::JsonValue("$/progress") || params == nullptr) return {};
  const sidecar::JsonValue* value = params->get("value");
  return value != nullptr ? *value : sidecar::JsonValue();
}

inline bool is_progress(const std::string& line) { return !progress_value(line).is_null(); }

// Reads lines until a report of the phase `message` comes (true); false when another line that
// is no notification, or nothing, comes first. Every line read is added to `seen`.
inline bool wait_for_report(LiveProcess& process, const std::string& message, int timeout_ms,
                            std::vector<std::string>* seen = nullptr) {
  for (;;) {
    const std::string line = process.read_line(timeout_ms);
    if (seen != nullptr) seen->push_back(line);
    const sidecar::JsonValue value = progress_value(line);
    if (value.is_null()) {
      ADD_FAILURE() << "waiting for a report of \"" << message << "\", got: " << line.substr(0, 300);
      return false;
    }
    const sidecar::JsonValue* kind = value.get("kind");
    const sidecar::JsonValue* text = value.get("message");
    if (kind != nullptr && *kind == sidecar::JsonValue("report") && text != nullptr &&
        *text == sidecar::JsonValue(message)) {
      return true;
    }
  }
}

// The next line that is no "$/progress" notification; the notifications read on the way are
// added to `seen`.
inline std::string next_response(LiveProcess& process, int timeout_ms, std::vector<std::string>* seen = nullptr) {
  for (;;) {
    const std::string line = process.read_line(timeout_ms);
    if (!is_progress(line)) return line;
    if (seen != nullptr) seen->push_back(line);
  }
}

// The lines of one request with a token, its response last: "begin" (title, cancellable,
// percentage 0), reports whose percentages (0 to 100) never go back, each naming a phase,
// the last of them at 100, then "end" just before the response. Answers the reports' phases
// in order, repeats dropped.
inline std::vector<std::string> expect_progress_sequence(const std::vector<std::string>& lines,
                                                         const sidecar::JsonValue& token, const std::string& title) {
  std::vector<std::string> phases;
  EXPECT_GE(lines.size(), 3u);
  if (lines.size() < 3) return phases;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const sidecar::JsonValue parsed = sidecar::parse_json(lines[i]);
    EXPECT_EQ(*parsed.get("params")->get("token"), token) << lines[i];
  }
  EXPECT_EQ(lines[0], R"({"jsonrpc": "2.0", "method": "$/progress", "params": {"token": )" + sidecar::write_json(token) +
                          R"(, "value": {"kind": "begin", "title": ")" + title +
                          R"(", "cancellable": true, "percentage": 0}}})");
  EXPECT_EQ(progress_value(lines[lines.size() - 2]), sidecar::parse_json(R"({"kind": "end"})"));
  EXPECT_FALSE(is_progress(lines.back())) << lines.back();
  int64_t last = 0;
  for (size_t i = 1; i + 2 < lines.size(); ++i) {
    const sidecar::JsonValue value = progress_value(lines[i]);
    EXPECT_EQ(*value.get("kind"), sidecar::JsonValue("report")) << lines[i];
    const sidecar::JsonValue* percentage = value.get("percentage");
    const sidecar::JsonValue* message = value.get("message");
    if (percentage == nullptr || !percentage->is_int() || message == nullptr || !message->is_string()) {
      ADD_FAILURE() << lines[i];
      continue;
    }
    EXPECT_GE(percentage->as_int(), last) << lines[i];
    EXPECT_LE(percentage->as_int(), 100) << lines[i];
    last = percentage->as_int();
    if (phases.empty() || phases.back() != message->as_string()) phases.push_back(message->as_string());
  }
  EXPECT_EQ(last, 100) << "the report before \"end\": " << lines[lines.size() - 3];
  return phases;
}

}  // namespace testsupport
