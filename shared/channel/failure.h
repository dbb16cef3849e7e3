// The kinds in which a handler fails. The request loop maps InvalidParams to INVALID_PARAMS
// (-32602), RequestCancelled to REQUEST_CANCELLED, ends on HostGone, and maps everything else
// (InternalError, any std::exception) to INTERNAL_ERROR (-32603). The kinds a model call fails
// in (InternalError, PromptTooLong, RequestCancelled, HostGone) are the engine's
// (shared/engine/chat_model.h); InvalidParams is the handlers' own.
#pragma once

#include <stdexcept>
#include <string>

#include "shared/engine/chat_model.h"

namespace sidecar {

class InvalidParams : public std::runtime_error {
 public:
  explicit InvalidParams(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace sidecar
