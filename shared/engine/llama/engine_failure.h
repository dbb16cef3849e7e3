// What becomes of the engine's fatal errors in a sidecar process (guard_engine_failures and
// ENGINE_FAILURE_STATUS are on the engine's face, shared/engine/chat_model.h; the model's loading
// marks its files with EngineLoading). llama.cpp (ggml, mtmd)
// stops the process on a failed assertion, and its default is to print a backtrace first:
// it forks a debugger where one is installed, and the debugger writes to standard output,
// the protocol's channel. Here every such stop ends the process in a way the host can read:
//
// - while a model file is loading (the language model, the projector, the warm-up
//   evaluations): the load-failure report "{prog}: failed to load the model: the engine
//   stopped on {file}: {message}" on standard error and exit status 1, as for every other
//   load failure;
// - after loading (inside a request): the log line "Error: the engine failed: {message}" and
//   exit status ENGINE_FAILURE_STATUS. The engine's state cannot be trusted after a failed
//   assertion, so the process does not go on serving.
//
// The same holds for std::terminate (an exception that nothing caught). A fault signal while a
// file loads is a load failure too: "the engine crashed on {file}: {fault}", status 1. Nothing
// is ever written to standard output, and no backtrace is printed.
#pragma once

#include <string>

#include "shared/engine/chat_model.h"

namespace sidecar {

// While one lives, an engine stop is a load failure of `file` (the innermost one counts).
// Without guard_engine_failures (in-process tests) it changes nothing.
class EngineLoading {
 public:
  explicit EngineLoading(const std::string& file);
  ~EngineLoading();
  EngineLoading(const EngineLoading&) = delete;
  EngineLoading& operator=(const EngineLoading&) = delete;

 private:
  std::string previous_;
};

// The texts the handlers write, for tests.
std::string _engine_load_failure(const std::string& prog, const std::string& file, const std::string& message);
std::string _engine_failure_line(const std::string& message);

}  // namespace sidecar
