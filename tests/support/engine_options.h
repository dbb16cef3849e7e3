// The llama.cpp engine's options in an in-process test or an engine benchmark: LlamaOptions' defaults, on the threads
// SIDECARS_THREADS names (scripts/test.sh gives each test its share of the cores), as a sidecar
// would take them (shared/channel/settings.h); unset, one a physical core.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "shared/channel/settings.h"
#include "shared/engine/llama/llama_chat_model.h"

namespace testsupport {

inline sidecar::LlamaOptions engine_options() {
  sidecar::LlamaOptions options;
  options.threads = sidecar::read_settings().engine.threads;
  return options;
}

// The same model twice, for answers that must not depend on the cache: one that reuses its cache
// with `options`, and one that always starts from an empty cache, otherwise alike.
struct WarmAndCold {
  std::unique_ptr<sidecar::LlamaChatModel> warm;
  std::unique_ptr<sidecar::LlamaChatModel> cold;
};
inline WarmAndCold warm_and_cold(const std::string& model_file, const std::optional<std::string>& projector_file,
                                 const sidecar::LlamaOptions& options) {
  sidecar::LlamaOptions cold_options = options;
  cold_options.prefix_reuse = false;
  return {sidecar::LlamaChatModel::load(model_file, projector_file, options),
          sidecar::LlamaChatModel::load(model_file, projector_file, cold_options)};
}

}  // namespace testsupport
