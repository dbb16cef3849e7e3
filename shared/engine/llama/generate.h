// The answer loop of a completion: choose a token, stop or go on, evaluate it, choose the
// next. At temperature 0 it drafts from the request's own tokens ("prompt lookup"): after each
// token it looks for the latest earlier place where the last few tokens stood (in the prompt or
// the answer so far), takes the tokens that followed there as a draft, evaluates the token and
// the draft in one batch, and keeps the drafted tokens that greedy decoding agrees with, plus
// the model's own token after them. What the host copies into prompts (page text, CVs, the
// format the system prompt shows) comes back in answers, and a batch of a few tokens costs
// little more than one. Drafts depend on the request alone, so a request gives the same
// answer whatever ran before it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "llama.h"
#include "shared/engine/chat_model.h"

namespace sidecar {

// What the loop needs of the engine.
class TokenEngine {
 public:
  virtual ~TokenEngine() = default;
  // Evaluates the tokens at consecutive positions from `pos`, with logits for each.
  virtual void evaluate(const std::vector<llama_token>& tokens, llama_pos pos) = 0;
  // The token chosen after the i-th token of the last evaluation; -1: after the prompt.
  virtual llama_token choose(int32_t i) = 0;
  // Drops the evaluated tokens at `pos` and after.
  virtual void forget_from(llama_pos pos) = 0;
  virtual bool is_end(llama_token token) const = 0;       // end of generation
  virtual std::string text(llama_token token) const = 0;  // the token's text in the answer
};

struct AnswerRequest {
  // The prompt's tokens, LLAMA_TOKEN_NULL where an image stands: where drafts are looked up.
  std::vector<llama_token> prompt;
  int64_t prompt_cells = 0;  // KV cells the prompt fills
  llama_pos pos = 0;         // position of the first answer token
  int64_t n_ctx = 0;         // KV cells of the context
  int64_t limit = 0;         // answer tokens at most
  std::vector<std::string> stop;
  bool draft = false;  // only where the answer is greedy
  // The answer so far holds all the caller reads (Work::enough): the answer ends, "stop".
  std::function<bool(std::string_view answer)> enough;
};

struct DraftStats {
  int64_t drafts = 0;    // batches that carried a draft
  int64_t drafted = 0;   // tokens drafted
  int64_t accepted = 0;  // drafted tokens that greedy decoding agreed with
};

// Answers until an end-of-generation token, a stop string (cut off), the token limit, a full
// context or an answer the caller has read enough of (request.enough), exactly as one token at
// a time would: an accepted drafted token is checked as if it had been chosen alone, and no
// token is drafted that one-at-a-time decoding would not have evaluated. The answer's text is
// cleaned of broken UTF-8.
ChatCompletion generate_answer(TokenEngine& engine, const AnswerRequest& request, DraftStats& stats);

// Smallest and largest number of trailing tokens looked up; a match of DRAFT_NGRAM_STRONG tokens
// or more is drafted even while weak matches pause. Drafts start at one token and double while
// they are taken whole: on a CPU a batch of two costs about 1.4 single steps and one of
// seventeen about 7, so long drafts are only worth what has been earned.
inline constexpr size_t DRAFT_NGRAM_MIN = 2;
inline constexpr size_t DRAFT_NGRAM_STRONG = 3;
inline constexpr size_t DRAFT_NGRAM_MAX = 4;
inline constexpr int DRAFT_LENGTH_START = 1;
inline constexpr int DRAFT_LENGTH_MAX = 16;

struct Draft {
  std::vector<llama_token> tokens;
  size_t matched = 0;  // trailing tokens the lookup matched
};

// The draft after `history`: the tokens (at most max_tokens, none of them LLAMA_TOKEN_NULL) that
// followed the latest earlier occurrence of its last n tokens, trying n from DRAFT_NGRAM_MAX
// down to DRAFT_NGRAM_MIN. Empty when nothing matches.
Draft _lookup_draft(const std::vector<llama_token>& history, size_t max_tokens);

// How long the next draft may be, from how the last ones did: longer while drafts are taken
// whole, shorter when they are cut, and after drafts rejected at their first token a pause that
// doubles with each one (1, 3, 7, ... 31 tokens) for drafts from weak (two-token) matches, so an
// answer that copies nothing pays for drafts rarely, while a span copied from the prompt is
// still found at its third token.
class DraftLength {
 public:
  // Tokens to draft for this token, given the length of the lookup's match (called once a
  // token); 0 while weak matches pause.
  int next(size_t matched);
  void record(int drafted, int accepted);

 private:
  int length_ = DRAFT_LENGTH_START;
  int pause_ = 0;
  int misses_ = 0;
};

}  // namespace sidecar
