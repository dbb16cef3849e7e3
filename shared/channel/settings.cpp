// The SIDECARS_* settings, read once (shared/channel/settings.h).
#include "shared/channel/settings.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "shared/text/render.h"

namespace sidecar {

namespace {

// The variable's text, or nothing where it is unset.
std::optional<std::string> _variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// "on" or "off", or nothing (unset or any other text: the default).
std::optional<bool> _switch(const char* name) {
  const std::optional<std::string> text = _variable(name);
  if (text == "on") return true;
  if (text == "off") return false;
  return std::nullopt;
}

// A whole number from `min` to `max`, or nothing where the variable is unset or empty. Any other
// text, and a number outside those bounds, is a fault added to `faults` rather than read as
// something else.
std::optional<size_t> _whole_number(const char* name, const std::string& unit, size_t min, size_t max,
                                    std::vector<std::string>& faults) {
  const std::optional<std::string> text = _variable(name);
  if (!text || text->empty()) return std::nullopt;
  bool valid = text->size() <= 7;  // no overflow below
  size_t value = 0;
  for (char c : *text) {
    valid = valid && c >= '0' && c <= '9';
    if (valid) value = value * 10 + static_cast<size_t>(c - '0');
  }
  if (!valid || value < min || value > max) {
    faults.push_back(std::string(name) + " must be a whole number of " + unit + " from " + std::to_string(min) +
                     " to " + std::to_string(max) + ", got " + _shown(JsonValue(*text)));
    return std::nullopt;
  }
  return value;
}

}  // namespace

Settings read_settings() {
  Settings settings;
  EngineSettings& engine = settings.engine;
  // SIDECARS_DRAFT=on or off: prompt-lookup drafting of greedy answers; otherwise on a GPU only.
  engine.draft = _switch("SIDECARS_DRAFT");
  // SIDECARS_FLASH_ATTENTION=on or off overrides the device's choice for the language model (the
  // image encoder keeps it either way), to compare the two and to rule it out when looking into
  // an answer or a back end's fault.
  if (const std::optional<bool> on = _switch("SIDECARS_FLASH_ATTENTION")) {
    engine.flash_attention = *on ? FlashAttention::ON : FlashAttention::OFF;
  }
  // SIDECARS_LOG_PROMPT=1: what each prompt reused and evaluated, and at load where the model runs
  // with the settings taken by device, for benchmarks, tests and diagnosis.
  engine.log_prompt = _variable("SIDECARS_LOG_PROMPT") == "1";
  // SIDECARS_KEPT_PROMPTS_MIB: the MiB the kept prompts may take (0: none kept).
  engine.kept_prompt_mib = _whole_number("SIDECARS_KEPT_PROMPTS_MIB", "MiB", 0, MAX_KEPT_PROMPTS_MIB, engine.faults);
  // SIDECARS_THREADS: the engine's threads (and the image encoder's).
  if (const std::optional<size_t> threads =
          _whole_number("SIDECARS_THREADS", "threads", 1, MAX_THREADS, engine.faults)) {
    engine.threads = static_cast<int>(*threads);
  }
  settings.non_finite = _variable("SIDECARS_NON_FINITE") == "null" ? NonFinite::Null : NonFinite::Words;
  return settings;
}

const Settings& settings() {
  static const Settings read = read_settings();
  return read;
}

}  // namespace sidecar
