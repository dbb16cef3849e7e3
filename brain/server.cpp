// The brain sidecar process: command line, model loading, request loop, shutdown.
#include "brain/server.h"

#include <string>

#include "brain/handlers.h"
#include "shared/channel/jsonrpc.h"
#include "shared/channel/process.h"
#include "shared/channel/request_loop.h"

namespace brain {

using sidecar::JsonObject;
using sidecar::JsonValue;
using sidecar::log;

std::optional<std::string> MODEL_PATH;
bool MODEL_LOADED = false;
std::unique_ptr<sidecar::ChatModel> model;

namespace {
const char* const PROG = "brain-sidecar";
}

void load_model(const std::string& model_path, const std::string& model_file_name) {
  MODEL_PATH = model_path;
  log("Model path set to: " + model_path);
  std::string model_file = sidecar::existing_model_file(model_path, model_file_name, "Model file");
  // Every brain call ends its user message with "/no_think"; a template that reads a thinking
  // switch (enable_thinking) has it off too.
  model = sidecar::open_chat_model(model_file, std::nullopt, false);
  MODEL_LOADED = true;
  log("Brain model loaded successfully");
}

JsonValue handle_health() { return sidecar::health_result("brain", MODEL_LOADED, MODEL_PATH); }

int server_main(int argc, char** argv) {
  sidecar::guard_engine_failures(PROG, sidecar::write_log_stream, sidecar::flush_log_at_exit);
  auto values = sidecar::start_process(argc, argv, PROG, "Brain sidecar server",
                                       {{"model-path", "Path to the directory containing the GGUF model file"},
                                        {"model-file", "GGUF model file name (passed from Rust config)"}});
  const auto& model_path = values[0];
  const auto& model_file = values[1];

  log("Brain sidecar starting (stdio JSON-RPC)...");
  if (sidecar::option_present(model_path) && sidecar::option_present(model_file)) {
    try {
      load_model(*model_path, *model_file);
    } catch (const std::exception& e) {
      sidecar::report_failure(PROG, std::string("failed to load the model: ") + e.what());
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
  const bool served = sidecar::serve(PROG, methods);
  // The model is released here, while llama.cpp's back ends still stand: a GPU back end's own
  // state (ggml-vulkan's map of pinned host memory) may be destroyed before this global is, and
  // releasing the model's buffers after it corrupted the heap on the way out.
  model.reset();
  if (!served) return 1;
  log("Brain sidecar shutting down.");
  return 0;
}

}  // namespace brain
