// The two kinds in which a handler fails. The request loop maps InvalidParams to
// INVALID_PARAMS (-32602) and everything else (InternalError, any std::exception) to
// INTERNAL_ERROR (-32603).
#pragma once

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

// A prompt longer than the model's context, found before the model did any work on it.
class PromptTooLong : public InternalError {
 public:
  using InternalError::InternalError;
};

}  // namespace sidecar
