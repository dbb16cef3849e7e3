// The ChatModel on llama.cpp (and mtmd for images), with what tests and benchmarks need to
// see of it. The sidecars only use ChatModel::open.
//
// Prompt evaluation and prefix reuse. Every prompt is evaluated in units cut at absolute
// KV positions that are multiples of MICRO_BATCH (and around each image), one llama_decode
// per text unit, so the units of a prompt depend on the prompt alone. Before a completion
// the longest run of leading units equal to the units the cache already holds (same tokens
// at the same place; an image by the SHA-256 of its file) is kept, everything after it is
// removed from the cache, and the rest is evaluated. The last unit is always evaluated
// again. A warm completion therefore runs exactly the computations of a cold one, batch
// shapes included, and gives byte-identical answers; reuse only skips work.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/chat_model.h"

namespace sidecar {

// Tokens per evaluation unit (and llama.cpp's batch and micro-batch size).
inline constexpr int MICRO_BATCH = 256;
// Context size of every model.
inline constexpr int CONTEXT_TOKENS = 8192;

struct LlamaOptions {
  int threads = 0;             // 0: the machine's physical cores
  bool prefix_reuse = true;    // off: every completion starts from an empty cache
  uint32_t seed = 0xFFFFFFFF;  // sampling seed above temperature 0; 0xFFFFFFFF: random
};

// What the last completion did.
struct LlamaStats {
  int64_t prompt_tokens = 0;     // prompt positions, image tokens included
  int64_t reused_tokens = 0;     // taken from the cache as they were
  int64_t evaluated_tokens = 0;  // prompt tokens computed
  int units = 0;                 // evaluation units of the prompt
  int reused_units = 0;
  uint64_t logits_digest = 0;     // FNV-1a of the bits of the logits the first token is sampled from
  double prompt_seconds = 0;      // evaluating the prompt (after tokenizing and image decoding)
  double generation_seconds = 0;  // sampling and evaluating the answer
};

class LlamaChatModel : public ChatModel {
 public:
  // Throws InternalError when the model, the projector or the chat template cannot be used.
  static std::unique_ptr<LlamaChatModel> load(const std::string& model_file,
                                              const std::optional<std::string>& projector_file,
                                              const LlamaOptions& options = {});
  ~LlamaChatModel() override;

  ChatCompletion complete(const std::vector<ChatMessage>& messages, const JsonValue& max_tokens, double temperature,
                          const std::vector<std::string>& stop) override;

  // The prompt as text, images shown as "<image>", and (text models only) its token count.
  struct PromptView {
    std::string text;
    int64_t tokens = 0;
  };
  PromptView view_prompt(const std::vector<ChatMessage>& messages);

  const LlamaStats& last_stats() const;
  bool has_projector() const;
  int threads() const;

  struct State;

 private:
  explicit LlamaChatModel(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace sidecar
