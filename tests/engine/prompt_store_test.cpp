// The kept prompts' bookkeeping on made-up units and states: which kept prompt a request finds,
// which one a new prompt replaces, and what the bound drops. That a kept prompt comes back as a
// cold run leaves it is tested on the real engine (chat_model_test.cpp, the process tests).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared/engine/prompt_store.h"

namespace sidecar {
namespace {

// Units of 10 cells each, one per letter: "abc" is three units, and "abd" shares two with it.
std::vector<Unit> _units(const std::string& letters) {
  std::vector<Unit> units;
  for (size_t i = 0; i < letters.size(); ++i) {
    Unit unit;
    unit.tokens.assign(10, static_cast<llama_token>(letters[i]));
    unit.n_tokens = 10;
    unit.n_pos = 10;
    unit.cell_start = static_cast<int64_t>(10 * i);
    unit.pos_start = static_cast<llama_pos>(10 * i);
    units.push_back(std::move(unit));
  }
  return units;
}

// A state of `bytes` whose first byte names the prompt, so that a test sees which one it got.
void _keep_named(PromptStore& store, const std::string& letters, size_t bytes = 100) {
  std::unique_ptr<uint8_t[]> state(new uint8_t[bytes]);
  std::memset(state.get(), letters[0], bytes);
  _keep(store, _units(letters), std::move(state), bytes);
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
