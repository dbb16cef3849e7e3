// The request loop of both sidecars: dispatch by method name, the mapping of handler
// failures to error responses, and the parameter checks of the handlers.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/text/json.h"

namespace sidecar {

using Handler = std::function<JsonValue(const JsonObject& params)>;
struct Method {
  std::string name;
  Handler handler;
};

// Serves requests until read_request yields nothing. Invalid-parameter failures become
// INVALID_PARAMS, every other failure is logged as "Error: ..." and becomes INTERNAL_ERROR.
// A response that cannot be written ends the loop with ChannelWriteError, and a handler that
// fails with HostGone (a generation stopped because the host is gone) ends it too.
void run_request_loop(const std::vector<Method>& methods);
// Runs the request loop; a failure that escapes it (a response that could not be written)
// is reported and false returned.
bool serve(const std::string& prog, const std::vector<Method>& methods);

// The member, or nullptr when absent.
const JsonValue* param(const JsonObject& params, std::string_view name);
// Throws InvalidParams("Missing '{name}' parameter") when the member is absent or false.
const JsonValue& require_param(const JsonObject& params, std::string_view name);

}  // namespace sidecar
