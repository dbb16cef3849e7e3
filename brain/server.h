// The brain sidecar process: its state, model loading, health, and the entry point.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "shared/engine/chat_model.h"
#include "shared/text/json.h"

namespace brain {

extern std::optional<std::string> MODEL_PATH;  // null in stub mode
extern bool MODEL_LOADED;
extern std::unique_ptr<sidecar::ChatModel> model;

void load_model(const std::string& model_path, const std::string& model_file_name);
// health: no parameters (any are ignored), never fails.
//   Result: {"status": "ok", "model": "brain", "model_path": the model directory}; in stub mode
//   {"status": "ok", "model": "brain (stubbed)", "model_path": null}.
sidecar::JsonValue handle_health();
int server_main(int argc, char** argv);

}  // namespace brain
