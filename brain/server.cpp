// The brain sidecar process: command line, model loading, request loop, shutdown.
#include "brain/server.h"

#include <csignal>
#include <cstdio>
#include <string>

#include "brain/handlers.h"
#include "shared/failure.h"
#include "shared/jsonrpc.h"
#include "shared/sidecar.h"

namespace brain {

using sidecar::JsonObject;
using sidecar::JsonValue;
using sidecar::log;

std::optional<std::string> MODEL_PATH;
bool MODEL_LOADED = false;
std::unique_ptr<sidecar::ChatModel> model;

void load_model(const std::string& model_path, const std::string& model_file_name) {
  MODEL_PATH = model_path;
  log("Model path set to: " + model_path);
  std::string model_file = sidecar::join_path(model_path, model_file_name);
  if (!sidecar::is_regular_file(model_file)) throw sidecar::InternalError("Model file not found: " + model_file);
  model = sidecar::ChatModel::open(model_file, std::nullopt);
  MODEL_LOADED = true;
  log("Brain model loaded successfully");
}

JsonValue handle_health() {
  JsonObject result;
  result.append("status", "ok");
  result.append("model", MODEL_LOADED ? "brain" : "brain (stubbed)");
  result.append("model_path", MODEL_LOADED && MODEL_PATH ? JsonValue(*MODEL_PATH) : JsonValue());
  return result;
}

namespace {

void _report(const std::string& message) {
  std::string line = "brain-sidecar: " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

int server_main(int argc, char** argv) {
  // A host that closes the pipe must surface as a failed write, not as a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  sidecar::tune_allocator();
  auto values = sidecar::parse_command_line(
      argc, argv, "brain-sidecar", "Brain sidecar server",
      {{"model-path", "Path to the directory containing the GGUF model file"},
       {"model-file", "GGUF model file name (passed from Rust config)"}});
  const auto& model_path = values[0];
  const auto& model_file = values[1];

  log("Brain sidecar starting (stdio JSON-RPC)...");
  if (sidecar::option_present(model_path) && sidecar::option_present(model_file)) {
    try {
      load_model(*model_path, *model_file);
    } catch (const std::exception& e) {
      _report(std::string("failed to load the model: ") + e.what());
      return 1;
    }
  } else if (sidecar::option_present(model_path)) {
    log("WARNING: --model-path provided without --model-file, running in stub mode");
  } else {
    log("No --model-path provided, running in stub mode");
  }
  log("Waiting for requests...");

  const std::vector<sidecar::Method> methods = {
      {"decide_action", handle_decide_action},
      {"score_job", handle_score_job},
      {"analyze_cv", handle_analyze_cv},
      {"run_prompt", handle_run_prompt},
      {"health", [](const JsonObject&) { return handle_health(); }},
  };
  try {
    sidecar::run_request_loop(methods);
  } catch (const std::exception& e) {
    _report(e.what());
    return 1;
  }
  log("Brain sidecar shutting down.");
  return 0;
}

}  // namespace brain
