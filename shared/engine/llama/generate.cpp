// The answer loop, with prompt-lookup drafting at temperature 0.
#include "shared/engine/llama/generate.h"

#include <algorithm>

#include "shared/engine/chat_model_input.h"

namespace sidecar {

Draft _lookup_draft(const std::vector<llama_token>& history, size_t max_tokens) {
  if (max_tokens == 0) return {};
  const size_t size = history.size();
  // Capping n at size - 1 leaves at least one start before the tail; a history of two tokens or
  // fewer never enters the loop.
  for (size_t n = std::min(DRAFT_NGRAM_MAX, size > 0 ? size - 1 : 0); n >= DRAFT_NGRAM_MIN; --n) {
    const llama_token* tail = history.data() + size - n;
    // A tail holding an image's placeholder is skipped, but a shorter one may lie wholly after the
    // image.
    if (std::find(tail, tail + n, LLAMA_TOKEN_NULL) != tail + n) continue;
    // Latest first; an occurrence must leave at least one token after it before the tail.
    for (size_t start = size - n; start-- > 0;) {
      // The occurrence may overlap the tail: for A B A B A, n = 3 matches at start 0 and the draft
      // is B A, read from the tail itself.
      if (!std::equal(tail, tail + n, history.data() + start)) continue;
      Draft draft;
      draft.matched = n;
      for (size_t i = start + n; i < size && draft.tokens.size() < max_tokens && history[i] != LLAMA_TOKEN_NULL; ++i) {
        draft.tokens.push_back(history[i]);
      }
      // An occurrence followed directly by an image gives no tokens, so the search goes on to
      // earlier ones.
      if (!draft.tokens.empty()) return draft;
    }
  }
  return {};
}

int DraftLength::next(size_t matched) {
  // Strong matches use up the pause too, though they are drafted through it.
  if (pause_ > 0) {
    --pause_;
    if (matched < DRAFT_NGRAM_STRONG) return 0;
  }
  return length_;
}

void DraftLength::record(int drafted, int accepted) {
  if (drafted <= 0) return;
  if (accepted == 0) {
    misses_ = std::min(misses_ + 1, 5);
    pause_ = (1 << misses_) - 1;
    length_ = std::max(1, length_ / 2);
    return;
  }
  misses_ = 0;
  pause_ = 0;
  // Eight drafted and three accepted makes the next length 3; a draft taken whole doubles length_
  // even if the lookup gave fewer tokens than length_.
  length_ = accepted == drafted ? std::min(length_ * 2, DRAFT_LENGTH_MAX) : std::max(1, accepted);
}

ChatCompletion generate_answer(TokenEngine& engine, const AnswerRequest& request, DraftStats& stats) {
  ChatCompletion completion;
  completion.prompt_tokens = request.prompt_cells;
  std::string raw;
  std::vector<llama_token> history = request.prompt;
  DraftLength length;

  // Takes the next token of the answer; true when the answer ends with it. A token that does
  // not end the answer is evaluated next, in cell prompt_cells + completion_tokens - 1.
  auto ends_with = [&](llama_token token) {
    ++completion.completion_tokens;
    // The end token counts in completion_tokens but adds no text.
    if (engine.is_end(token)) {
      completion.finish_reason = "stop";
      return true;
    }
    const size_t before = raw.size();
    raw += engine.text(token);
    if (auto at = _find_stop(raw, request.stop, before)) {
      raw.resize(*at);
      completion.finish_reason = "stop";
      return true;
    }
    // The last token needs no cell, as it is never evaluated: 10 prompt cells in a context of 12
    // allow three answer tokens.
    if (completion.completion_tokens >= request.limit ||
        request.prompt_cells + completion.completion_tokens - 1 >= request.n_ctx) {
      completion.finish_reason = "length";
      return true;
    }
    if (request.enough && request.enough(_clean_utf8(raw))) {
      completion.finish_reason = "stop";
      return true;
    }
    history.push_back(token);
    return false;
  };

  llama_pos pos = request.pos;
  llama_token token = engine.choose(-1);
  while (!ends_with(token)) {
    std::vector<llama_token> batch = {token};
    if (request.draft) {
      // Drafted token j would be answer token completion_tokens + j, evaluated in cell
      // prompt_cells + completion_tokens + j - 1: only where one at a time would evaluate it.
      const int64_t room = std::min(request.limit - completion.completion_tokens - 1,
                                    request.n_ctx - request.prompt_cells - completion.completion_tokens);
      // With a limit of 10 and 4 tokens taken, room is at most 5: drafts can be tokens 5 to 9, and
      // the tenth is only chosen.
      if (room > 0) {
        Draft draft = _lookup_draft(history, static_cast<size_t>(std::min<int64_t>(room, DRAFT_LENGTH_MAX)));
        // Called even for an empty draft, so that a pause runs down.
        const size_t take = std::min(draft.tokens.size(), static_cast<size_t>(length.next(draft.matched)));
        batch.insert(batch.end(), draft.tokens.begin(), draft.tokens.begin() + static_cast<long>(take));
      }
    }
    engine.evaluate(batch, pos);
    const int drafted = static_cast<int>(batch.size()) - 1;
    int accepted = 0;
    bool ended = false;
    llama_token next = engine.choose(0);
    // For a batch T A B C where the choices are A, B, X, two are accepted, pos moves by 3, C is
    // forgotten and X starts the next batch.
    while (accepted < drafted && next == batch[static_cast<size_t>(accepted) + 1]) {
      ++accepted;
      if (ends_with(next)) {
        ended = true;
        break;
      }
      next = engine.choose(accepted);
    }
    if (drafted > 0) {
      ++stats.drafts;
      stats.drafted += drafted;
      stats.accepted += accepted;
      length.record(drafted, accepted);
    }
    if (ended) break;
    pos += 1 + accepted;
    if (accepted < drafted) engine.forget_from(pos);
    token = next;
  }
  completion.content = _clean_utf8(raw);
  return completion;
}

}  // namespace sidecar
