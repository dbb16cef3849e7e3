// The prompts the host comes back to (shared/engine/llama/prompt_store.h says why).
#include "shared/engine/llama/prompt_store.h"

#include <algorithm>

namespace sidecar {

// Counts the common leading run only: the first unit that differs ends it, even if later ones
// agree again.
size_t _matching_units(const std::vector<Unit>& units, const std::vector<Unit>& held) {
  size_t n = 0;
  while (n < units.size() && n < held.size() && units[n].same_as(held[n])) ++n;
  return n;
}

int64_t _cells_of(const std::vector<Unit>& units, size_t count) {
  int64_t cells = 0;
  for (size_t i = 0; i < count && i < units.size(); ++i) cells += units[i].n_tokens;
  return cells;
}

// Strictly less than half: of 100 live cells, keeping 49 counts as dropping most, keeping 50 does
// not.
bool _drops_most_of(const std::vector<Unit>& live, size_t kept) {
  return 2 * _cells_of(live, kept) < _cells_of(live, live.size());
}

// `beyond` is the count the live cache already gives. A null result sets `matched` to 0, so the
// caller must hold on to its own count.
KeptPrompt* _find_kept(PromptStore& store, const std::vector<Unit>& units, size_t limit, size_t beyond,
                       size_t& matched) {
  KeptPrompt* best = nullptr;
  matched = beyond;
  for (KeptPrompt& prompt : store.prompts) {
    const size_t n = std::min(_matching_units(units, prompt.units), limit);
    // Strict, so on a tie the live cache wins and no state has to be copied back.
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
  return best;
}

// Whether the kept prompt `kept` serves the same method as the prompt `units`: the prompt it was
// taken from shares at least half of its cells with it.
static bool _same_method(const KeptPrompt& kept, const std::vector<Unit>& units) {
  // Measured against the cells of `seen`, not of `units`: with 1,000 cells seen, 500 must match,
  // however long the new prompt is.
  return 2 * _cells_of(kept.seen, _matching_units(kept.seen, units)) >= _cells_of(kept.seen, kept.seen.size());
}

size_t _units_worth_keeping(const PromptStore& store, const std::vector<Unit>& live, size_t kept_live) {
  size_t worth = 0;
  bool known = false;
  for (const KeptPrompt& kept : store.prompts) {
    if (!_same_method(kept, live)) continue;
    known = true;
    // Compared with `seen`, the whole earlier prompt, so the result can reach past the units whose
    // state was stored.
    worth = std::max(worth, _matching_units(live, kept.seen));
  }
  if (!known) {
    // the first stretch, and what the messages say stays the same from one request to the next
    while (worth < live.size() && live[worth].stretch == 0) ++worth;
    for (size_t i = worth; i < live.size(); ++i) {
      // The last flagged unit wins and is itself left out: a flag on unit 4 gives 4, units 0 to 3.
      if (live[i].after_same) worth = i;
    }
  }
  return worth > kept_live ? worth : 0;
}

// Erases the method's prompts even when no buffer fits. `except` is passed over because the caller
// still restores from that pointer.
std::unique_ptr<uint8_t[]> _take_buffer(PromptStore& store, const std::vector<Unit>& live, const KeptPrompt* except,
                                        size_t bytes, size_t& capacity) {
  std::unique_ptr<uint8_t[]> buffer;
  capacity = 0;
  for (auto it = store.prompts.begin(); it != store.prompts.end();) {
    if (&*it == except || !_same_method(*it, live)) {
      ++it;
      continue;
    }
    // At most a quarter may go unused: a buffer of 1,000 bytes serves 750 to 1,000. Testing the
    // capacity first keeps the unsigned subtraction from wrapping.
    if (buffer == nullptr && it->capacity >= bytes && it->capacity - bytes <= it->capacity / 4) {
      buffer = std::move(it->state);
      capacity = it->capacity;
    }
    it = store.prompts.erase(it);
  }
  return buffer;
}

bool _fits(const PromptStore& store, size_t bytes) { return bytes > 0 && bytes <= store.max_bytes; }

void _keep(PromptStore& store, std::vector<Unit> units, std::vector<Unit> seen, std::unique_ptr<uint8_t[]> state,
           size_t bytes, size_t capacity) {
  if (capacity == 0) capacity = bytes;
  if (!_fits(store, capacity)) return;
  auto& prompts = store.prompts;
  std::erase_if(prompts, [&](const KeptPrompt& kept) { return _same_method(kept, seen); });
  // the least recently used first out, until the new one fits
  prompts.sort([](const KeptPrompt& a, const KeptPrompt& b) { return a.last_used < b.last_used; });
  size_t total = capacity + _kept_bytes(store);
  // With a limit of 100, prompts of 40 and 50 and a new 30 make 120; dropping the older 40 leaves
  // 80.
  while (total > store.max_bytes && !prompts.empty()) {
    total -= prompts.front().capacity;
    prompts.pop_front();
  }
  for (Unit& unit : units) unit.chunk = nullptr;
  for (Unit& unit : seen) unit.chunk = nullptr;
  prompts.push_back({std::move(units), std::move(seen), std::move(state), bytes, capacity, ++store.clock});
}

size_t _kept_bytes(const PromptStore& store) {
  size_t bytes = 0;
  for (const KeptPrompt& prompt : store.prompts) bytes += prompt.capacity;
  return bytes;
}

}  // namespace sidecar
