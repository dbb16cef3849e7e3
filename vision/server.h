// The vision sidecar process: its state, model loading, health, and the entry point.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "shared/engine/chat_model.h"
#include "shared/text/json.h"

namespace vision {

constexpr int SCALE_FACTOR = 999;
constexpr int MAX_HISTORY = 8;

extern std::optional<std::string> MODEL_PATH;  // null in stub mode
extern bool MODEL_LOADED;
extern std::unique_ptr<sidecar::ChatModel> model;

void load_model(const std::string& model_path, const std::string& model_file_name, const std::string& mmproj_file_name);
// health: no parameters (any are ignored), never fails.
//   Result: {"status": "ok", "model": "vision", "model_path": the model directory}; in stub mode
//   {"status": "ok", "model": "vision (stubbed)", "model_path": null}.
sidecar::JsonValue handle_health();
[[noreturn]] void server_main(int argc, char** argv);

}  // namespace vision
