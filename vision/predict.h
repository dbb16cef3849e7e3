// The prediction methods of the vision sidecar.
#pragma once

#include "shared/json.h"

namespace vision {

sidecar::JsonValue handle_predict_action(const sidecar::JsonObject& params);
sidecar::JsonValue handle_predict_action_stateless(const sidecar::JsonObject& params);
sidecar::JsonValue handle_reset();
sidecar::JsonValue handle_ground(const sidecar::JsonObject& params);

}  // namespace vision
