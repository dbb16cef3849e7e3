// The prompts the host comes back to. The host takes turns between methods (it extracts a job's
// page, scores it, takes a step on its application form, then reads the next job), and each
// method has a system prompt of its own: the live cache holds one prompt, so each change of
// method would drop the system prompt that the method after next needs again. A prompt that a
// request is about to drop most of is kept instead, as a copy of its sequence's state in host
// memory (its KV cells, exactly as they are), with the units it holds; a later request whose
// leading units match a kept prompt further than the live cache has it restored into the empty
// cache, where its cells land where a cold run puts them, and evaluates only the rest. A warm
// answer therefore stays the cold one, byte for byte. Used by shared/engine/chat_model.cpp only.
//
// Bounded by bytes: the least recently used prompts are dropped first, a prompt larger than the
// bound is not kept, and a bound of 0 keeps nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "shared/engine/prompt_units.h"

namespace sidecar {

// The state of one sequence holding exactly `units`, as llama.cpp wrote it.
struct KeptPrompt {
  std::vector<Unit> units;  // without their image chunks
  std::unique_ptr<uint8_t[]> state;
  size_t bytes = 0;
  uint64_t last_used = 0;
};

// The kept prompts, and the bytes their states may take together.
struct PromptStore {
  size_t max_bytes = KEPT_PROMPT_BYTES;
  uint64_t clock = 0;
  std::vector<KeptPrompt> prompts;
};

// How many leading units of `units` equal those of `held`.
size_t _matching_units(const std::vector<Unit>& units, const std::vector<Unit>& held);

// Cells of the first `count` units.
int64_t _cells_of(const std::vector<Unit>& units, size_t count);

// Whether a request that keeps the first `kept` of the live cache's units drops most of it: then
// the live prompt is worth keeping (a request that keeps most of it, the next page of the same
// method, leaves its beginning in the live cache and costs no copy).
bool _drops_most_of(const std::vector<Unit>& live, size_t kept);

// The kept prompt whose leading units match `units` furthest, further than `beyond` units, and
// how many of them match (at most `limit`); nullptr and 0 when none matches further. The one
// found becomes the most recently used.
KeptPrompt* _find_kept(PromptStore& store, const std::vector<Unit>& units, size_t limit, size_t beyond,
                       size_t& matched);

// Whether a prompt of `bytes` would be kept at all.
bool _fits(const PromptStore& store, size_t bytes);

// Keeps the prompt as the most recently used. A kept prompt that shares at least half of its
// cells with the new one is dropped (the new one serves the same method, and is what the host
// went on with), then the least recently used beyond the bound. Does nothing when the prompt
// does not fit the bound on its own.
void _keep(PromptStore& store, std::vector<Unit> units, std::unique_ptr<uint8_t[]> state, size_t bytes);

// The bytes of the kept states.
size_t _kept_bytes(const PromptStore& store);

}  // namespace sidecar
