// The prompts the host comes back to (shared/engine/prompt_store.h says why).
#include "shared/engine/prompt_store.h"

#include <algorithm>

namespace sidecar {

size_t _matching_units(const std::vector<Unit>& units, const std::vector<Unit>& held) {
  size_t n = 0;
  while (n < units.size() && n < held.size() && units[n].same_as(held[n])) ++n;
  return n;
}

int64_t _cells_of(const std::vector<Unit>& units, size_t count) {
  int64_t cells = 0;
  // A `count` past the end sums the whole list.
  for (size_t i = 0; i < count && i < units.size(); ++i) cells += units[i].n_tokens;
  return cells;
}

bool _drops_most_of(const std::vector<Unit>& live, size_t kept) {
  // Strictly less than half: of 100 live cells, keeping 49 gives true, keeping 50 gives false.
  return 2 * _cells_of(live, kept) < _cells_of(live, live.size());
}

KeptPrompt* _find_kept(PromptStore& store, const std::vector<Unit>& units, size_t limit, size_t beyond,
                       size_t& matched) {
  KeptPrompt* best = nullptr;
  // Starting at `beyond` makes the live cache the one to beat; on a tie between kept prompts the
  // earlier stays.
  matched = beyond;
  for (KeptPrompt& prompt : store.prompts) {
    const size_t n = std::min(_matching_units(units, prompt.units), limit);
    if (n > matched) {
      best = &prompt;
      matched = n;
    }
  }
  if (best != nullptr) {
    best->last_used = ++store.clock;
  } else {
    matched = 0;
  }
  // Points into `store.prompts`, so it must not be used after a later `_keep`, which sorts, erases
  // and appends there.
  return best;
}

bool _fits(const PromptStore& store, size_t bytes) { return bytes > 0 && bytes <= store.max_bytes; }

void _keep(PromptStore& store, std::vector<Unit> units, std::unique_ptr<uint8_t[]> state, size_t bytes) {
  if (!_fits(store, bytes)) return;
  auto& prompts = store.prompts;
  // Runs before the total is taken, so the bytes freed here can spare older prompts.
  std::erase_if(prompts, [&](const KeptPrompt& kept) {
    return 2 * _cells_of(kept.units, _matching_units(kept.units, units)) >= _cells_of(kept.units, kept.units.size());
  });
  // the least recently used first out, until the new one fits
  std::sort(prompts.begin(), prompts.end(),
            [](const KeptPrompt& a, const KeptPrompt& b) { return a.last_used < b.last_used; });
  // With a bound of 100, kept states of 40 (oldest) and 50 and a new one of 30, the total is 120;
  // dropping the 40 leaves 80. `_fits` guarantees that dropping everything suffices.
  size_t total = bytes + _kept_bytes(store);
  size_t dropped = 0;
  while (total > store.max_bytes && dropped < prompts.size()) total -= prompts[dropped++].bytes;
  prompts.erase(prompts.begin(), prompts.begin() + static_cast<std::ptrdiff_t>(dropped));
  for (Unit& unit : units) unit.chunk = nullptr;
  prompts.push_back({std::move(units), std::move(state), bytes, ++store.clock});
}

size_t _kept_bytes(const PromptStore& store) {
  size_t bytes = 0;
  for (const KeptPrompt& prompt : store.prompts) bytes += prompt.bytes;
  return bytes;
}

}  // namespace sidecar
