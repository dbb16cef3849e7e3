// The prompt cache of the chat model on llama.cpp: the live units, whose results the context's KV
// cache holds, and the prompts kept for the host to come back to (shared/engine/llama/prompt_store.h),
// one class, so that the live prompt and the kept ones change together. Before a completion it keeps
// the leading units the live cache already holds, or brings back a kept prompt that matches further,
// and keeps the live prompt first when the request would drop most of it. Used by
// shared/engine/llama/llama_chat_model.cpp only, which evaluates the rest of each prompt and adds
// its units here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "llama.h"
#include "shared/engine/llama/llama_stats.h"
#include "shared/engine/llama/prompt_store.h"
#include "shared/engine/llama/prompt_units.h"

namespace sidecar {

class PromptCache {
 public:
  // The cache of `ctx` (its one sequence), the kept prompts' states taking at most `kept_bytes`.
  void attach(llama_context* ctx, size_t kept_bytes);

  // Keeps the leading units of `units` the cache can give (none without `prefix_reuse`), removes
  // everything after them from the cache, and answers how many were kept; the copies it made and
  // brought back are counted in `stats`.
  size_t keep(const std::vector<Unit>& units, bool prefix_reuse, LlamaStats& stats);
  // The unit was evaluated whole after the units the cache holds (without its image chunk).
  void add(Unit unit) { live_.push_back(std::move(unit)); }
  // Drops the cells from `pos` on, which belong to no unit the cache holds (the unit a cancel
  // stopped in, an answer); empties the cache when the engine cannot.
  void drop_from(llama_pos pos);
  // Empties the live cache (the kept prompts stay).
  void forget();

 private:
  std::unique_ptr<uint8_t[]> copy(size_t keep_units, const std::vector<Unit>& live, const KeptPrompt* except,
                                  size_t& bytes, size_t& capacity);
  bool restore(const KeptPrompt& kept);

  llama_context* ctx_ = nullptr;
  std::vector<Unit> live_;  // units whose results the KV cache holds, in order
  PromptStore kept_;        // the prompts kept for the host to come back to
};

}  // namespace sidecar
