// The answer loop and its prompt-lookup drafting, over a stand-in engine whose greedy answer
// is a script: drafted answers must equal one-token-at-a-time answers (text, finish reason,
// token count), evaluate nothing one at a time would not, and take fewer evaluations where the
// answer copies the prompt.
#include "shared/engine/llama/generate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using sidecar::AnswerRequest;
using sidecar::ChatCompletion;
using sidecar::DraftLength;
using sidecar::DraftStats;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr llama_token END = 0;
constexpr llama_token IMAGE = LLAMA_TOKEN_NULL;

// Token t spells TEXTS[t]; 0 ends the answer.
const std::map<llama_token, std::string> TEXTS = {
    {1, "The"},    {2, " job"}, {3, " is"},    {4, " remote"}, {5, " in"},    {6, " Berlin"}, {7, "."},   {8, " Apply"},
    {9, " now"},   {10, " at"}, {11, " Acme"}, {12, "<stop>"}, {13, "x\xC3"}, {14, "\xA9"},   {15, " {"}, {16, "\""},
    {17, "title"}, {18, "\":"}, {19, " \""},   {20, "\","},    {21, " }"},    {22, " other"}};

// Greedy answer: the script, token by token, as long as the answer so far is the script's
// beginning; after any other answer, token 22. The engine keeps its cells the way the KV
// cache does and fails the test on an evaluation out of place.
class ScriptedEngine : public sidecar::TokenEngine {
 public:
  ScriptedEngine(std::vector<llama_token> prompt, std::vector<llama_token> script)
      : cells_(std::move(prompt)), prompt_size_(cells_.size()), script_(std::move(script)) {}

  void evaluate(const std::vector<llama_token>& tokens, llama_pos pos) override {
    EXPECT_EQ(static_cast<size_t>(pos), cells_.size()) << "evaluation out of place";
    cells_.insert(cells_.end(), tokens.begin(), tokens.end());
    batches.push_back(tokens.size());
    most_cells = std::max(most_cells, cells_.size());
    batch_start_ = static_cast<size_t>(pos);
  }
  llama_token choose(int32_t i) override {
    const size_t upto = i < 0 ? cells_.size() : batch_start_ + static_cast<size_t>(i) + 1;
    EXPECT_LE(upto, cells_.size());
    const size_t answered = upto - prompt_size_;
    if (answered >= script_.size()) return 22;
    for (size_t k = 0; k < answered; ++k) {
      if (cells_[prompt_size_ + k] != script_[k]) return 22;
    }
    return script_[answered];
  }
  void forget_from(llama_pos pos) override {
    ASSERT_LE(static_cast<size_t>(pos), cells_.size());
    cells_.resize(static_cast<size_t>(pos));
  }
  bool is_end(llama_token token) const override { return token == END; }
  std::string text(llama_token token) const override { return TEXTS.at(token); }

  std::vector<size_t> batches;  // tokens of each evaluation
  size_t most_cells = 0;

 private:
  std::vector<llama_token> cells_;
  size_t prompt_size_;
  std::vector<llama_token> script_;
  size_t batch_start_ = 0;
};

struct Outcome {
  ChatCompletion completion;
  std::vector<size_t> batches;
  size_t most_cells = 0;
  DraftStats stats;
};

struct Case {
  const char* name;
  std::vector<llama_token> prompt;
  std::vector<llama_token> script;
  int64_t limit = 100;
  int64_t n_ctx = 1000;
  std::vector<std::string> stop = {};
};

Outcome answer_of(const Case& c, bool draft) {
  ScriptedEngine engine(c.prompt, c.script);
  AnswerRequest request;
  request.prompt = c.prompt;
  request.prompt_cells = static_cast<int64_t>(c.prompt.size());
  request.pos = static_cast<llama_pos>(c.prompt.size());
  request.n_ctx = c.n_ctx;
  request.limit = c.limit;
  request.stop = c.stop;
  request.draft = draft;
  Outcome result;
  result.completion = sidecar::generate_answer(engine, request, result.stats);
  result.batches = engine.batches;
  result.most_cells = engine.most_cells;
  return result;
}

// The page the answers copy from, and the answer that copies it.
const std::vector<llama_token> PAGE = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 7};
const std::vector<llama_token> COPY = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 7, END};

TEST(GenerateAnswer, DraftedAnswersEqualOneAtATime) {
  const std::vector<Case> cases = {
      {"copies the page", PAGE, COPY},
      {"copies nothing", {15, 16, 17}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, END}},
      {"copies across an image", {1, 2, 3, IMAGE, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6, 7, END}},
      {"draft crosses the token limit", PAGE, COPY, 5},
      {"limit of one token", PAGE, COPY, 1},
      {"draft crosses the full context", PAGE, COPY, 100, 16},
      {"end of generation inside a draft", {1, 2, 3, END, 4, 5}, {1, 2, 3, END}},
      {"stop string inside a draft", {1, 2, 3, 12, 4, 5, 6}, {1, 2, 3, 12, 4, 5, 6, END}, 100, 1000, {"<stop>"}},
      {"stop string across tokens", PAGE, COPY, 100, 1000, {"remote in"}},
      {"UTF-8 character cut by a stop string", {13, 14, 1, 13, 12, 1}, {13, 12, 1, END}, 100, 1000, {"<stop>"}},
      {"model leaves the copy", PAGE, {1, 2, 3, 22, 22, 22, 22, END}},
      {"repeats its own answer", {15}, {8, 9, 8, 9, 8, 9, 8, 9, 8, 9, 8, 9, END}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome plain = answer_of(c, false);
    const Outcome drafted = answer_of(c, true);
    EXPECT_EQ(drafted.completion.content, plain.completion.content);
    EXPECT_EQ(drafted.completion.finish_reason, plain.completion.finish_reason);
    EXPECT_EQ(drafted.completion.completion_tokens, plain.completion.completion_tokens);
    EXPECT_EQ(drafted.completion.prompt_tokens, static_cast<int64_t>(c.prompt.size()));
    // No draft reaches past the token limit or the context.
    EXPECT_LE(drafted.most_cells, std::min<size_t>(c.n_ctx, c.prompt.size() + c.limit - 1));
    EXPECT_THAT(plain.batches, ::testing::Each(1u));
    EXPECT_LE(drafted.batches.size(), plain.batches.size());
  }
}

TEST(GenerateAnswer, CopiedAnswerTakesFewerEvaluations) {
  const Outcome plain = answer_of({"", PAGE, COPY}, false);
  const Outcome drafted = answer_of({"", PAGE, COPY}, true);
  EXPECT_EQ(plain.completion.content, "The job is remote in Berlin. Apply now at Acme.");
  EXPECT_EQ(plain.batches.size(), 12u);
  EXPECT_LE(drafted.batches.size(), 5u);
  EXPECT_EQ(drafted.stats.accepted, 7) << "drafts of 1, 2 and 4 tokens taken whole";
}

TEST(GenerateAnswer, ExactTokenCountsAtTheEdges) {
  // A stop string inside an accepted draft cuts the text where it starts.
  const Outcome stopped =
      answer_of({"", {1, 2, 3, 12, 4, 5, 6}, {1, 2, 3, 12, 4, 5, 6, END}, 100, 1000, {"<stop>"}}, true);
  EXPECT_EQ(stopped.completion.content, "The job is");
  EXPECT_EQ(stopped.completion.finish_reason, "stop");
  EXPECT_EQ(stopped.completion.completion_tokens, 4);
  // The end token inside a draft counts as a token and ends the answer.
  const Outcome ended = answer_of({"", {1, 2, 3, END, 4, 5}, {1, 2, 3, END}}, true);
  EXPECT_EQ(ended.completion.content, "The job is");
  EXPECT_EQ(ended.completion.finish_reason, "stop");
  EXPECT_EQ(ended.completion.completion_tokens, 4);
  // The limit cuts a draft: five tokens, the fifth never evaluated.
  const Outcome cut = answer_of({"", PAGE, COPY, 5}, true);
  EXPECT_EQ(cut.completion.content, "The job is remote in");
  EXPECT_EQ(cut.completion.finish_reason, "length");
  EXPECT_EQ(cut.completion.completion_tokens, 5);
  EXPECT_EQ(cut.most_cells, PAGE.size() + 4);
  // A character whose last byte comes after the stop string is dropped whole.
  const Outcome utf8 = answer_of({"", {13, 14, 1, 13, 12, 1}, {13, 12, 1, END}, 100, 1000, {"<stop>"}}, true);
  EXPECT_EQ(utf8.completion.content, "x");
}

TEST(GenerateAnswer, NoDraftWithoutAMatch) {
  const Outcome drafted = answer_of({"", {15, 16, 17}, {1, 2, 3, 4, END}}, true);
  EXPECT_THAT(drafted.batches, ElementsAre(1u, 1u, 1u, 1u));
  EXPECT_EQ(drafted.stats.drafts, 0);
}

TEST(LookupDraft, TakesWhatFollowedTheLatestLongestMatch) {
  struct Row {
    const char* name;
    std::vector<llama_token> history;
    size_t max_tokens;
    std::vector<llama_token> draft;
  };
  const std::vector<Row> rows = {
      {"no match", {1, 2, 3, 4, 5}, 8, {}},
      {"too short to match", {1}, 8, {}},
      {"a two-token match", {1, 2, 3, 4, 1, 2}, 8, {3, 4, 1, 2}},
      {"at most max tokens", {1, 2, 3, 4, 5, 6, 1, 2}, 3, {3, 4, 5}},
      {"none when max is 0", {1, 2, 3, 1, 2}, 0, {}},
      {"the latest occurrence", {1, 2, 7, 1, 2, 8, 1, 2}, 1, {8}},
      {"the longest match first", {5, 1, 2, 7, 9, 1, 2, 8, 5, 1, 2}, 1, {7}},
      {"stops at an image", {1, 2, 3, IMAGE, 4, 1, 2}, 8, {3}},
      {"skips a match followed by an image", {1, 2, 9, 1, 2, IMAGE, 1, 2}, 8, {9, 1, 2}},
      {"never matches across an image", {IMAGE, 3, 1, IMAGE, 3}, 8, {}},
      {"single tokens never match", {4, 9, 4}, 8, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sidecar::_lookup_draft(row.history, row.max_tokens).tokens, row.draft);
  }
}

TEST(DraftLength, GrowsWhileTakenAndPausesWeakMatchesAfterMisses) {
  constexpr size_t WEAK = sidecar::DRAFT_NGRAM_MIN, STRONG = sidecar::DRAFT_NGRAM_STRONG;
  DraftLength length;
  std::vector<int> lengths;
  for (int step = 0; step < 6; ++step) {
    const int n = length.next(WEAK);
    lengths.push_back(n);
    length.record(n, n);
  }
  EXPECT_THAT(lengths, ElementsAre(1, 2, 4, 8, 16, 16));
  length.record(16, 3);  // cut: the next draft is as long as what was taken
  EXPECT_EQ(length.next(WEAK), 3);

  // Misses at the first token: weak matches pause for 1, 3, 7 tokens; the length halves.
  std::vector<int> pauses;
  for (int miss = 0; miss < 3; ++miss) {
    length.record(length.next(WEAK), 0);
    int paused = 0;
    while (length.next(WEAK) == 0) ++paused;
    pauses.push_back(paused);
  }
  EXPECT_THAT(pauses, ElementsAre(1, 3, 7));
  // A strong match is drafted even during a pause, and a hit ends the pauses.
  length.record(1, 0);
  EXPECT_EQ(length.next(WEAK), 0);
  EXPECT_EQ(length.next(STRONG), 1);
  length.record(1, 1);
  EXPECT_EQ(length.next(WEAK), 2);
  EXPECT_THAT(sidecar::_lookup_draft({}, 4).tokens, IsEmpty());
}

}  // namespace
