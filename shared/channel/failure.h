// The two kinds in which a handler fails. The request loop maps InvalidParams to
// INVALID_PARAMS (-32602) and everything else (InternalError, any std::exception) to
// INTERNAL_ERROR (-32603).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace sidecar {

class InvalidParams : public std::runtime_error {
 public:
  explicit InvalidParams(const std::string& message) : std::runtime_error(message) {}
};

class InternalError : public std::runtime_error {
 public:
  explicit InternalError(const std::string& message) : std::runtime_error(message) {}
};

// The running request was cancelled by the host (a "$/cancelRequest" line): not a fault.
// The request loop answers it with REQUEST_CANCELLED. The counts say how far the model call
// had got: prompt tokens in the cache (reused or evaluated) and answer tokens generated.
class RequestCancelled : public std::runtime_error {
 public:
  RequestCancelled() : std::runtime_error("request cancelled") {}
  int64_t prompt_tokens = 0;
  int64_t prompt_total = 0;
  int64_t completion_tokens = 0;
};

// A prompt longer than the model's context, found before the model did any work on it.
class PromptTooLong : public InternalError {
 public:
  using InternalError::InternalError;
};

}  // namespace sidecar
