// The vision sidecar process: command line, model loading, request loop, immediate exit.
#include "vision/server.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "shared/failure.h"
#include "shared/jsonrpc.h"
#include "shared/sidecar.h"
#include "vision/predict.h"

namespace vision {

using sidecar::JsonObject;
using sidecar::JsonValue;
using sidecar::log;

std::optional<std::string> MODEL_PATH;
bool MODEL_LOADED = false;
std::unique_ptr<sidecar::ChatModel> model;

void load_model(const std::string& model_path, const std::string& model_file_name,
                const std::string& mmproj_file_name) {
  MODEL_PATH = model_path;
  log("Model path set to: " + model_path);
  std::string model_file = sidecar::join_path(model_path, model_file_name);
  std::string mmproj_file = sidecar::join_path(model_path, mmproj_file_name);
  if (!sidecar::is_regular_file(model_file)) throw sidecar::InternalError("Model file not found: " + model_file);
  if (!sidecar::is_regular_file(mmproj_file)) throw sidecar::InternalError("mmproj file not found: " + mmproj_file);
  model = sidecar::ChatModel::open(model_file, mmproj_file);
  MODEL_LOADED = true;
  log("Model loaded successfully");
}

JsonValue handle_health() {
  JsonObject result;
  result.append("status", "ok");
  result.append("model", MODEL_LOADED ? "vision" : "vision (stubbed)");
  result.append("model_path", MODEL_LOADED && MODEL_PATH ? JsonValue(*MODEL_PATH) : JsonValue());
  return result;
}

namespace {

void _report(const std::string& message) {
  std::string line = "vision-sidecar: " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void server_main(int argc, char** argv) {
  // A host that closes the pipe must surface as a failed write, not as a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  sidecar::tune_allocator();
  auto values = sidecar::parse_command_line(
      argc, argv, "vision-sidecar", "Vision sidecar server",
      {{"model-path", "Path to the directory containing GGUF model files"},
       {"model-file", "GGUF model file name (passed from Rust config)"},
       {"mmproj-file", "mmproj GGUF file name (passed from Rust config)"}});
  const auto& model_path = values[0];
  const auto& model_file = values[1];
  const auto& mmproj_file = values[2];

  log("Vision sidecar starting (stdio JSON-RPC)...");
  if (sidecar::option_present(model_path) && sidecar::option_present(model_file) &&
      sidecar::option_present(mmproj_file)) {
    try {
      load_model(*model_path, *model_file, *mmproj_file);
    } catch (const std::exception& e) {
      _report(std::string("failed to load the model: ") + e.what());
      ::_exit(1);
    }
  } else if (sidecar::option_present(model_path)) {
    log("WARNING: --model-path provided without --model-file/--mmproj-file, running in stub mode");
  } else {
    log("No --model-path provided, running in stub mode");
  }
  log("Waiting for requests...");

  const std::vector<sidecar::Method> methods = {
      {"predict_action", handle_predict_action},
      {"predict_action_stateless", handle_predict_action_stateless},
      {"reset", [](const JsonObject&) { return handle_reset(); }},
      {"ground", handle_ground},
      {"health", [](const JsonObject&) { return handle_health(); }},
  };
  try {
    sidecar::run_request_loop(methods);
  } catch (const std::exception& e) {
    _report(e.what());
    ::_exit(1);
  }
  log("Vision sidecar shutting down.");
  // Every line is already out (each went through write(2)); end without clean-up.
  ::_exit(0);
}

}  // namespace vision
