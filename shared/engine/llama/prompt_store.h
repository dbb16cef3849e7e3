// The prompts the host comes back to. The host takes turns between methods (it extracts a job's
// page, scores it, takes a step on its application form, then reads the next job), and each
// method has a system prompt of its own: the live cache holds one prompt, so each change of
// method would drop the system prompt that the method after next needs again. A prompt that a
// request is about to drop most of is kept instead, as a copy of its sequence's state in host
// memory (its KV cells, exactly as they are), with the units it holds; a later request whose
// leading units match a kept prompt further than the live cache has it restored into the empty
// cache, where its cells land where a cold run puts them, and evaluates only the rest. A warm
// answer therefore stays the cold one, byte for byte. Used by
// shared/engine/llama/prompt_cache.cpp only.
//
// A prompt is kept as far as it recurs. The first time a method's prompt is kept, only its first
// stretch (its system prompt) and what its messages say stays the same from one request to the
// next (a task and a profile before the page): the part the method's next request begins with,
// as far as anything can tell yet. After that, the leading units it shares with the prompt of
// its method that was kept before (the system prompt and whatever else the method's requests
// repeat). A screenshot past those is not kept: at the size of a real one (an 8B model's 2,900
// cells are 420 MB) a copy would cost more memory than the cache itself holds for the rest, and
// the image store keeps its encoding anyway. Where what is worth keeping is what the request
// keeps live anyway (the next page of an extraction, with its short system prompt) no copy is
// made. The new copy is written into the buffer of the one it replaces, so that it never stands
// beside it and its pages are already in memory.
//
// Bounded by bytes: the least recently used prompts are dropped first, a prompt larger than the
// bound is not kept, and a bound of 0 keeps nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "shared/engine/llama/prompt_units.h"

namespace sidecar {

// The bytes the prompts kept for the host to come back to take at most, by default (set by
// EngineSettings::kept_prompt_mib, SIDECARS_KEPT_PROMPTS_MIB). A text model: three prompts of the brain's methods with Qwen3-4B
// (144 KiB of cache a token, a method's prompt 1,500-2,500 tokens), the host's usual round of
// extraction, scoring and a step on a form. A model with a projector: one screenshot step of an
// 8B vision model (2,500-3,000 tokens), the prompt of the method the host used before. The two
// sidecars share a 16 GB desktop with a browser; docs/serving-benchmark.md, "Kept prompts", says
// what a host plans for.
inline constexpr size_t KEPT_PROMPT_BYTES = size_t{1024} << 20;
inline constexpr size_t KEPT_PROMPT_BYTES_WITH_IMAGES = size_t{512} << 20;

// The state of one sequence holding exactly `units`, as llama.cpp wrote it.
struct KeptPrompt {
  std::vector<Unit> units;  // without their image chunks
  std::vector<Unit> seen;   // the whole prompt the copy was taken from, whose method it serves
  std::unique_ptr<uint8_t[]> state;
  size_t bytes = 0;     // of the state
  size_t capacity = 0;  // of its buffer, which the bound counts
  uint64_t last_used = 0;
};

// The kept prompts, and the bytes their states may take together.
struct PromptStore {
  size_t max_bytes = KEPT_PROMPT_BYTES;
  uint64_t clock = 0;
  std::list<KeptPrompt> prompts;  // a kept prompt stays where it is while others come and go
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

// How many leading units of the live prompt are worth copying when a request keeps its first
// `kept_live` units live: those it shares with the prompt of its method kept before (one whose
// prompt shares at least half of its cells with it); when there is none, its first stretch and
// the units before the last point where a message said the part that stays the same ends; 0 when
// that is no more than the request keeps live.
size_t _units_worth_keeping(const PromptStore& store, const std::vector<Unit>& live, size_t kept_live);

// Makes room for a copy of `bytes` of the live prompt `live`: the kept prompts it replaces (those
// of its method: their prompt shares at least half of its cells with it), other than `except`,
// leave the store. The buffer of one of them is handed back when it holds the copy without
// wasting more than a quarter of itself, with its size in `capacity`; the others are freed at
// once. nullptr when none is.
std::unique_ptr<uint8_t[]> _take_buffer(PromptStore& store, const std::vector<Unit>& live, const KeptPrompt* except,
                                        size_t bytes, size_t& capacity);

// Whether a prompt of `bytes` would be kept at all.
bool _fits(const PromptStore& store, size_t bytes);

// Keeps the state of the first units of the prompt `seen` as the most recently used. A kept
// prompt of the same method (its prompt shares at least half of its cells with `seen`) is dropped:
// the new one is what the host went on with; then the least recently used beyond the bound. Does
// nothing when the prompt does not fit the bound on its own. `capacity`: the size of the state's
// buffer (0: `bytes`).
void _keep(PromptStore& store, std::vector<Unit> units, std::vector<Unit> seen, std::unique_ptr<uint8_t[]> state,
           size_t bytes, size_t capacity = 0);

// The bytes of the kept states' buffers.
size_t _kept_bytes(const PromptStore& store);

}  // namespace sidecar
