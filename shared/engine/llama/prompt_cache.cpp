// The prompt cache (shared/engine/llama/prompt_cache.h).
#include "shared/engine/llama/prompt_cache.h"

#include <algorithm>

#include "shared/platform/platform.h"

namespace sidecar {

void PromptCache::attach(llama_context* ctx, size_t kept_bytes) {
  ctx_ = ctx;
  kept_.max_bytes = kept_bytes;
}

void PromptCache::forget() {
  llama_memory_clear(llama_get_memory(ctx_), false);
  live_.clear();
}

void PromptCache::drop_from(llama_pos pos) {
  if (!llama_memory_seq_rm(llama_get_memory(ctx_), 0, pos, -1)) forget();
}

// Keeps the leading units the cache already holds, or those of a kept prompt that matches
// further, brought back into the cache; removes everything after them from the cache, and
// answers how many were kept. The last unit is always evaluated again. The live prompt is kept
// first when the request would drop most of it (shared/engine/llama/prompt_store.h).
size_t PromptCache::keep(const std::vector<Unit>& units, bool prefix_reuse, LlamaStats& stats) {
  size_t reused = 0;
  if (prefix_reuse) {
    const size_t limit = units.size() - 1;
    reused = std::min(_matching_units(units, live_), limit);
    size_t matched = 0;
    KeptPrompt* kept = _find_kept(kept_, units, limit, reused, matched);
    std::vector<Unit> leaving;
    std::vector<Unit> seen;
    std::unique_ptr<uint8_t[]> state;
    size_t bytes = 0;
    size_t capacity = 0;
    const size_t worth = reused < live_.size() && _drops_most_of(live_, reused)
                             ? _units_worth_keeping(kept_, live_, reused)
                             : 0;
    if (worth > 0) {
      const double start = monotonic_seconds();
      seen = live_;
      state = copy(worth, seen, kept, bytes, capacity);
      if (state != nullptr) {
        leaving = live_;
        stats.kept_tokens = _cells_of(live_, live_.size());
        stats.keep_seconds = seconds_since(start);
      }
    }
    if (kept != nullptr) {
      const double start = monotonic_seconds();
      if (restore(*kept)) {
        reused = matched;
        stats.restored_tokens = _cells_of(live_, live_.size());
        stats.restore_seconds = seconds_since(start);
      } else {
        // a state that cannot be brought back is of no use kept
        std::erase_if(kept_.prompts, [&](const KeptPrompt& p) { return &p == kept; });
        reused = 0;
      }
    }
    if (state != nullptr) _keep(kept_, std::move(leaving), std::move(seen), std::move(state), bytes, capacity);
  }
  if (reused == 0 || !llama_memory_seq_rm(llama_get_memory(ctx_), 0, units[reused].pos_start, -1)) {
    forget();
    reused = 0;
  }
  live_.resize(reused);
  return reused;
}

// A copy of the cache's state holding exactly its first `keep_units` units (the rest, and the last
// answer's cells, are dropped first: the request drops them anyway), written into the buffer of
// the kept prompt it replaces where that one fits (one of the method of `live`, the cache's whole
// prompt, other than `except`, which the request is about to bring back); its size and its
// buffer's. nullptr when the store would not keep it or the engine cannot write it.
std::unique_ptr<uint8_t[]> PromptCache::copy(size_t keep_units, const std::vector<Unit>& live, const KeptPrompt* except,
                                             size_t& bytes, size_t& capacity) {
  llama_memory_t memory = llama_get_memory(ctx_);
  keep_units = std::min(keep_units, live_.size());
  if (keep_units == 0) return nullptr;
  const Unit& last = live_[keep_units - 1];
  if (!llama_memory_seq_rm(memory, 0, last.pos_start + last.n_pos, -1)) return nullptr;
  live_.resize(keep_units);
  bytes = llama_state_seq_get_size_ext(ctx_, 0, LLAMA_STATE_SEQ_FLAGS_NONE);
  if (!_fits(kept_, bytes)) return nullptr;
  std::unique_ptr<uint8_t[]> state = _take_buffer(kept_, live, except, bytes, capacity);
  if (state == nullptr) {
    state.reset(new uint8_t[bytes]);
    capacity = bytes;
  }
  if (llama_state_seq_get_data_ext(ctx_, state.get(), bytes, 0, LLAMA_STATE_SEQ_FLAGS_NONE) != bytes) {
    return nullptr;
  }
  return state;
}

// Brings a kept prompt back into the emptied cache, where its cells land on the first cells in
// order, as a cold run puts them. On failure the cache is left empty.
bool PromptCache::restore(const KeptPrompt& kept) {
  forget();
  if (llama_state_seq_set_data_ext(ctx_, kept.state.get(), kept.bytes, 0, LLAMA_STATE_SEQ_FLAGS_NONE) !=
      kept.bytes) {
    forget();
    return false;
  }
  live_ = kept.units;
  return true;
}

}  // namespace sidecar
