// The kept prompts' bookkeeping on made-up units and states: which kept prompt a request finds,
// which one a new prompt replaces, and what the bound drops. That a kept prompt comes back as a
// cold run leaves it is tested on the real engine (chat_model_test.cpp, the process tests).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "shared/engine/llama/prompt_store.h"

namespace sidecar {
namespace {

// Units of 10 cells each, one per letter: "abc" is three units, and "abd" shares two with it. A
// '|' ends a stretch: "sys|A1" is a system prompt of three units and a message of two. A '^'
// marks where a message said the part that stays the same ends: "sys|pq^A1".
std::vector<Unit> _units(const std::string& letters) {
  std::vector<Unit> units;
  size_t stretch = 0;
  bool after_same = false;
  for (char letter : letters) {
    if (letter == '|') {
      ++stretch;
      continue;
    }
    if (letter == '^') {
      after_same = true;
      continue;
    }
    const size_t i = units.size();
    Unit unit;
    unit.tokens.assign(10, static_cast<llama_token>(letter));
    unit.n_tokens = 10;
    unit.n_pos = 10;
    unit.cell_start = static_cast<int64_t>(10 * i);
    unit.pos_start = static_cast<llama_pos>(10 * i);
    unit.stretch = stretch;
    unit.after_same = std::exchange(after_same, false);
    units.push_back(std::move(unit));
  }
  return units;
}

// A state of `bytes` whose first byte names the prompt, so that a test sees which one it got;
// kept whole, or its first `count` units of it.
void _keep_named(PromptStore& store, const std::string& letters, size_t bytes = 100, size_t count = 99) {
  std::unique_ptr<uint8_t[]> state(new uint8_t[bytes]);
  std::memset(state.get(), letters[0], bytes);
  std::vector<Unit> seen = _units(letters);
  std::vector<Unit> units(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(std::min(count, seen.size())));
  _keep(store, std::move(units), std::move(seen), std::move(state), bytes);
}

std::vector<std::string> _kept(const PromptStore& store) {
  std::vector<std::string> names;
  for (const KeptPrompt& prompt : store.prompts) {
    std::string name;
    for (const Unit& unit : prompt.units) name += static_cast<char>(unit.tokens[0]);
    names.push_back(name);
  }
  return names;
}

std::string _found(PromptStore& store, const std::string& letters, size_t limit, size_t& matched,
                   size_t beyond = 0) {
  const KeptPrompt* found = _find_kept(store, _units(letters), limit, beyond, matched);
  if (found == nullptr) return "";
  std::string name;
  for (const Unit& unit : found->units) name += static_cast<char>(unit.tokens[0]);
  return name;
}

TEST(PromptStore, FindsThePromptThatMatchesFurthest) {
  PromptStore store;
  _keep_named(store, "abcd");
  _keep_named(store, "xyz");
  struct Case {
    std::string request;
    size_t limit;
    size_t beyond;  // the units the live cache matches
    std::string found;
    size_t matched;
  };
  const std::vector<Case> cases = {
      {"abce", 9, 0, "abcd", 3}, {"xyq", 9, 0, "xyz", 2}, {"abcd", 3, 0, "abcd", 3},  // the last unit is evaluated
      {"abce", 9, 2, "abcd", 3}, {"abce", 9, 3, "", 0},   {"qrs", 9, 0, "", 0},
      {"bcd", 9, 0, "", 0},      {"abcd", 0, 0, "", 0},
  };
  for (const Case& c : cases) {
    size_t matched = 99;
    EXPECT_EQ(_found(store, c.request, c.limit, matched, c.beyond), c.found) << c.request << " " << c.beyond;
    EXPECT_EQ(matched, c.matched) << c.request << " " << c.beyond;
  }
  // A unit at another place is another unit, whatever its tokens.
  std::vector<Unit> shifted = _units("abcd");
  for (Unit& unit : shifted) ++unit.pos_start;
  size_t matched = 99;
  EXPECT_EQ(_find_kept(store, shifted, 9, 0, matched), nullptr);
}

TEST(PromptStore, ANewPromptReplacesTheOneOfItsMethod) {
  PromptStore store;
  _keep_named(store, "sysA1");  // a system prompt of three units, a page of two
  _keep_named(store, "xyz");
  _keep_named(store, "sysB2");  // the same method on the next page: three of five units shared
  EXPECT_EQ(_kept(store), (std::vector<std::string>{"xyz", "sysB2"}));
  _keep_named(store, "sq");  // shares one unit of five with sysB2: another method
  EXPECT_EQ(_kept(store), (std::vector<std::string>{"xyz", "sysB2", "sq"}));
}

TEST(PromptStore, TheLeastRecentlyUsedGoFirstWithinTheBound) {
  PromptStore store;
  store.max_bytes = 300;
  _keep_named(store, "aaa");
  _keep_named(store, "bbb");
  _keep_named(store, "ccc");
  EXPECT_EQ(_kept_bytes(store), 300u);
  size_t matched = 0;
  EXPECT_EQ(_found(store, "aaa", 2, matched), "aaa");  // used: now the most recent
  _keep_named(store, "ddd");
  EXPECT_EQ(_kept(store), (std::vector<std::string>{"ccc", "aaa", "ddd"}));
  _keep_named(store, "eee", 250);  // makes room for itself
  EXPECT_EQ(_kept(store), (std::vector<std::string>{"eee"}));
  EXPECT_EQ(_kept_bytes(store), 250u);
  // The state is the one kept with the prompt.
  const KeptPrompt* found = _find_kept(store, _units("eee"), 2, 0, matched);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->state[0], 'e');
  EXPECT_EQ(found->state[249], 'e');
}

TEST(PromptStore, APromptBeyondTheBoundIsNotKeptAndABoundOfZeroKeepsNothing) {
  for (size_t bound : {size_t{0}, size_t{99}}) {
    PromptStore store;
    store.max_bytes = bound;
    EXPECT_FALSE(_fits(store, 100));
    _keep_named(store, "aaa");
    EXPECT_TRUE(store.prompts.empty()) << bound;
  }
  PromptStore store;
  store.max_bytes = 100;
  _keep_named(store, "aaa");
  _keep_named(store, "bbb", 101);  // too large: the kept one stays
  EXPECT_EQ(_kept(store), (std::vector<std::string>{"aaa"}));
}

// What of the live prompt is copied: its first stretch when no prompt of its method was kept
// before, then what it shares with that one's prompt; nothing when that much stays live anyway.
TEST(PromptStore, APromptIsKeptAsFarAsItRecurs) {
  PromptStore store;
  _keep_named(store, "sys|A1", 100, 3);  // kept as its system prompt
  _keep_named(store, "xyz");
  struct Case {
    std::string live;
    size_t kept_live;  // the units the request keeps live
    size_t worth;
  };
  const std::vector<Case> cases = {
      {"sys|B2", 0, 3},   // the next page of the method: what it shares with the page before
      {"sysA|B", 0, 4},   // the method's requests repeat more than the system prompt
      {"sys|B2", 3, 0},   // what is worth keeping stays live
      {"xyq", 0, 2},      // shares two units of three with xyz
      {"qr|st", 0, 2},    // no method kept: the first stretch
      {"qrst", 1, 4},     {"qr|st", 2, 0},
      {"qr|t^uv^w", 0, 5},  // and what the message says stays the same
      {"q^r|tu", 0, 2},     // a mark inside the first stretch adds nothing
      {"s|qrst", 0, 1},   // shares one unit of five with sysA1: another method
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_units_worth_keeping(store, _units(c.live), c.kept_live), c.worth) << c.live << " " << c.kept_live;
  }
  // A screenshot past what is shared stays out.
  std::vector<Unit> with_screen = _units("sys|B2");
  with_screen[4].image = true;
  EXPECT_EQ(_units_worth_keeping(store, with_screen, 0), 3u);
}

// The copy of the live prompt takes the buffer of the kept prompt of its method, where it fits
// that one without wasting more than a quarter of it, and the prompts it replaces leave the store
// before the copy is written; the prompt the request brings back stays.
TEST(PromptStore, ACopyTakesTheBufferOfThePromptItReplaces) {
  struct Case {
    size_t kept_bytes;
    size_t copy_bytes;
    bool taken;
  };
  for (const Case& c : {Case{100, 100, true}, Case{100, 80, true}, Case{100, 74, false}, Case{100, 101, false}}) {
    PromptStore store;
    _keep_named(store, "sysA1", c.kept_bytes);
    _keep_named(store, "xyz");
    size_t capacity = 0;
    std::unique_ptr<uint8_t[]> buffer = _take_buffer(store, _units("sysB2"), nullptr, c.copy_bytes, capacity);
    EXPECT_EQ(buffer != nullptr, c.taken) << c.copy_bytes;
    EXPECT_EQ(capacity, c.taken ? c.kept_bytes : 0) << c.copy_bytes;
    if (c.taken) {
      EXPECT_EQ(buffer[0], 's');
    }
    EXPECT_EQ(_kept(store), (std::vector<std::string>{"xyz"})) << c.copy_bytes;
    _keep(store, _units("sys"), _units("sysB2"), std::move(buffer), c.copy_bytes, capacity);
    if (c.taken) {
      EXPECT_EQ(_kept(store), (std::vector<std::string>{"xyz", "sys"}));
      EXPECT_EQ(_kept_bytes(store), 100u + c.kept_bytes) << "the bound counts the buffer";
    }
  }
  PromptStore store;
  _keep_named(store, "sysA1");
  size_t matched = 0;
  const KeptPrompt* coming_back = _find_kept(store, _units("sysA2"), 4, 0, matched);
  size_t capacity = 0;
  EXPECT_EQ(_take_buffer(store, _units("sysB2"), coming_back, 100, capacity), nullptr);
  EXPECT_EQ(_kept(store), (std::vector<std::string>{"sysA1"}));
}

TEST(PromptStore, ARequestThatDropsMostOfTheLivePromptKeepsIt) {
  const std::vector<Unit> live = _units("abcd");
  EXPECT_TRUE(_drops_most_of(live, 0));
  EXPECT_TRUE(_drops_most_of(live, 1));
  EXPECT_FALSE(_drops_most_of(live, 2));  // half stays live
  EXPECT_FALSE(_drops_most_of(live, 3));
  EXPECT_FALSE(_drops_most_of({}, 0));
}

}  // namespace
}  // namespace sidecar
