// The llama.cpp engine's options in an in-process test or an engine benchmark: LlamaOptions' defaults, on the threads
// SIDECARS_THREADS names (scripts/test.sh gives each test its share of the cores), as a sidecar
// would take them (shared/channel/settings.h); unset, one a physical core.
#pragma once

#include "shared/channel/settings.h"
#include "shared/engine/llama/llama_chat_model.h"

namespace testsupport {

inline sidecar::LlamaOptions engine_options() {
  sidecar::LlamaOptions options;
  options.threads = sidecar::read_settings().engine.threads;
  return options;
}

}  // namespace testsupport
