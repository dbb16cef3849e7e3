// The engine benchmarks' prompts and filler words, from bench/prompts.json (built in; the Python
// drivers read the same file, bench/serving/prompts.py), and deterministic filler text: words
// drawn from a list by a linear congruential generator, a full stop after every twelfth word; and
// filler of about a number of tokens as the model counts them. bench/serving/prompts.py draws its
// filler the same way, for the Python drivers that run without this header; each is a few lines,
// and tests/bench/filler_test.cpp holds the two to the same texts.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "bench_prompts.h"
#include "shared/engine/llama/llama_chat_model.h"
#include "shared/text/json.h"

namespace bench {

inline const sidecar::JsonObject& _prompts() {
  static const sidecar::JsonValue prompts = sidecar::parse_json(PROMPTS_JSON);
  return prompts.as_object();
}

// A list of words of the file (filler_words, depth_filler_words).
inline std::vector<std::string> prompt_words(const char* list) {
  std::vector<std::string> words;
  for (const sidecar::JsonValue& word : _prompts().find(list)->as_array()) words.push_back(word.as_string());
  return words;
}

// A text of the file (its lines joined by line feeds).
inline std::string prompt_text(const char* name) {
  const sidecar::JsonArray& lines = _prompts().find("texts")->as_object().find(name)->as_array();
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i].as_string();
  }
  return text;
}

// `count` words from `words`, the same for the same seed.
inline std::string filler_text(const std::vector<std::string>& words, size_t count, unsigned seed) {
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
inline std::string filler_of_tokens(sidecar::LlamaChatModel& model, const std::vector<std::string>& words, size_t tokens,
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

// Filler drawn from one list of words of bench/prompts.json (filler_words, depth_filler_words).
class Filler {
 public:
  explicit Filler(const char* list) : words_(prompt_words(list)) {}
  // `words` words, and about `tokens` tokens as the model counts them.
  std::string text(size_t words, unsigned seed) const { return filler_text(words_, words, seed); }
  std::string of_tokens(sidecar::LlamaChatModel& model, size_t tokens, unsigned seed) const {
    return filler_of_tokens(model, words_, tokens, seed);
  }

 private:
  std::vector<std::string> words_;
};

// The messages an engine benchmark settles a model with first (its allocations and graphs), unrelated
// to what it measures.
inline std::vector<sidecar::ChatMessage> warm_up_messages(const Filler& filler) {
  return {sidecar::ChatMessage{"system", sidecar::JsonValue(prompt_text("warm_up_system"))},
          sidecar::ChatMessage{"user", sidecar::JsonValue(filler.text(300, 99))}};
}

}  // namespace bench
