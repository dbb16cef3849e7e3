// The vision sidecar process: command line, model loading, request loop, immediate exit.
#include "vision/server.h"

#include <unistd.h>

#include <string>

#include "shared/channel/jsonrpc.h"
#include "shared/channel/process.h"
#include "shared/channel/request_loop.h"
#include "vision/predict.h"

namespace vision {

using sidecar::JsonObject;
using sidecar::JsonValue;
using sidecar::log;

std::optional<std::string> MODEL_PATH;
bool MODEL_LOADED = false;
std::unique_ptr<sidecar::ChatModel> model;

namespace {
const char* const PROG = "vision-sidecar";
}

void load_model(const std::string& model_path, const std::string& model_file_name,
                const std::string& mmproj_file_name) {
  MODEL_PATH = model_path;
  log("Model path set to: " + model_path);
  // The model file is tested first: when both are missing, only it is reported.
  std::string model_file = sidecar::existing_model_file(model_path, model_file_name, "Model file");
  std::string mmproj_file = sidecar::existing_model_file(model_path, mmproj_file_name, "mmproj file");
  model = sidecar::open_chat_model(model_file, mmproj_file);
  MODEL_LOADED = true;
  log("Model loaded successfully");
}

JsonValue handle_health() { return sidecar::health_result("vision", MODEL_LOADED, MODEL_PATH); }

void server_main(int argc, char** argv) {
  sidecar::guard_engine_failures(PROG, sidecar::write_log_stream, sidecar::flush_log_at_exit);
  auto values = sidecar::start_process(argc, argv, PROG, "Vision sidecar server",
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
      sidecar::report_failure(PROG, std::string("failed to load the model: ") + e.what());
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
  if (!sidecar::serve(PROG, methods)) ::_exit(1);
  log("Vision sidecar shutting down.");
  // Why this sidecar ends with _exit while the brain returns from main: every response and
  // log line is already out (each went through write(2); nothing waits in a stdio buffer), so
  // returning would only add the release of what the vision model holds (the weights and the
  // projector with its image encoder, on the GPU where there is one) and the engine's
  // back-end teardown after it: work the system does anyway when the process ends, done
  // while the host that closed the sidecar waits for it. The brain holds a text model and
  // no projector; it returns from main and releases the model through the ordinary
  // destructors, where a leak checker sees every release. Failures end the same two ways,
  // with status 1.
  ::_exit(0);
}

}  // namespace vision
