// The log of the code under test, read through the shared log sink instead of standard error.
#pragma once

#include <string>
#include <string_view>

#include "shared/channel/jsonrpc.h"

namespace testsupport {

// Collects every log line written while it lives (whole lines, "[sidecar] " prefix and line
// feed included, exactly as they would reach standard error); standard error again after.
class LogCapture {
 public:
  LogCapture() {
    sidecar::set_log_sink([this](std::string_view line) { text_.append(line); });
  }
  ~LogCapture() { sidecar::set_log_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The log written since the last take, and a fresh start.
  std::string take() {
    std::string text = std::move(text_);
    text_.clear();
    return text;
  }

 private:
  std::string text_;
};

}  // namespace testsupport
