// Deterministic filler text for the engine benchmarks: words drawn from a list by a linear
// congruential generator, a full stop after every twelfth word; and filler of about a number of
// tokens as the model counts them. bench/serving/text.py draws its filler the same way.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "shared/engine/llama/llama_chat_model.h"

namespace bench {

// `count` words from `words`, the same for the same seed.
inline std::string filler_text(std::span<const char* const> words, size_t count, unsigned seed) {
  std::string text;
  unsigned state = seed * 2654435761u + 1;
  for (size_t i = 0; i < count; ++i) {
    state = state * 1664525u + 1013904223u;
    text += words[(state >> 16) % words.size()];
    text += (i % 12 == 11) ? ". " : " ";
  }
  return text;
}

// Filler of about `tokens` tokens as the model counts them: measured once, then scaled.
inline std::string filler_of_tokens(sidecar::LlamaChatModel& model, std::span<const char* const> words, size_t tokens,
                                    unsigned seed) {
  if (tokens == 0) return "";
  auto count = [&](const std::string& text) {
    const int64_t with = model.view_prompt({sidecar::ChatMessage{"user", sidecar::JsonValue(text)}}).tokens;
    const int64_t without = model.view_prompt({sidecar::ChatMessage{"user", sidecar::JsonValue("")}}).tokens;
    return static_cast<double>(with - without);
  };
  const double measured = count(filler_text(words, tokens, seed));
  return filler_text(words, static_cast<size_t>(static_cast<double>(tokens) * static_cast<double>(tokens) / measured),
                     seed);
}

}  // namespace bench
