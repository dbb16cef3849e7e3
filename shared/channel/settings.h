// The process's settings from the environment: every SIDECARS_* variable the sidecars read, read
// once at start (start_process) and checked here, and handed on as plain values (the engine's in
// EngineSettings, shared/engine/chat_model.h). docs/protocol.md, "Settings", lists them.
//
// A text that is not a value of a switch (SIDECARS_DRAFT, SIDECARS_FLASH_ATTENTION,
// SIDECARS_LOG_PROMPT, SIDECARS_NON_FINITE) leaves the default. A whole-number setting (SIDECARS_THREADS,
// SIDECARS_KEPT_PROMPTS_MIB) outside its bounds, or not a number, is a fault: the model does not
// load, with "{name} must be a whole number of {unit} from {min} to {max}, got {text}".
#pragma once

#include <cstddef>

#include "shared/engine/chat_model.h"
#include "shared/text/json.h"

namespace sidecar {

// The most threads SIDECARS_THREADS may ask for.
inline constexpr size_t MAX_THREADS = 1024;
// The most MiB SIDECARS_KEPT_PROMPTS_MIB may ask for (1 TiB).
inline constexpr size_t MAX_KEPT_PROMPTS_MIB = size_t{1} << 20;

struct Settings {
  EngineSettings engine;
  // SIDECARS_NON_FINITE=null: not-a-number and the infinities written as null in every line on
  // standard output, for hosts whose JSON parser refuses the bare words; otherwise (unset, or
  // any other text) as NaN, Infinity and -Infinity.
  NonFinite non_finite = NonFinite::Words;
};

// The settings as the environment holds them now.
Settings read_settings();
// The settings read once, at the first call (start_process makes it).
const Settings& settings();

}  // namespace sidecar
