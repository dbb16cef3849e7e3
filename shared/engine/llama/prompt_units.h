// How the chat model on llama.cpp turns messages into what it evaluates: the chat template
// applied around the message parts gives the pieces of a prompt, and their tokens and images
// are cut into evaluation units (shared/engine/llama/llama_chat_model.h says why units are cut
// where they are). Used by the llama.cpp side: the model cuts its prompts here, and the units are
// what the prompt store, the image store and the progress (shared/engine/llama/) count in.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "llama.h"
#include "mtmd.h"
#include "shared/engine/chat_model.h"
#include "shared/engine/llama/chat_template.h"
#include "shared/engine/llama/placement.h"

namespace sidecar {

// Tokens per evaluation unit by default (LlamaOptions::unit_tokens, which also sets llama.cpp's
// batch and micro-batch size).
inline constexpr int MICRO_BATCH = 256;

// One piece of a formatted prompt: text with the model's control tokens in it (the chat
// template's framing), plain text (never read as control tokens, whatever it holds), or an
// image. A piece that opens a stretch starts a new run of units: the control token after the
// end of a message, and the one that opens the generation prompt.
struct Piece {
  enum Kind { SPECIAL, TEXT, IMAGE } kind;
  std::string text;
  size_t image = 0;  // index into the request's images
  bool opens_stretch = false;
  std::vector<size_t> unit_starts = {};  // TEXT: byte offsets where a run of units may begin
  // TEXT: byte ranges [first, second) whose line starts may begin a unit
  std::vector<std::pair<size_t, size_t>> line_ranges = {};
};

// One evaluation unit of a prompt: at most MICRO_BATCH text tokens, counted from the start of
// their stretch (see Piece) or from the last unit start a message asked for before them
// (ChatMessage::unit_starts, where a token begins there), or one whole image. Where a message
// asks for units by line (ChatMessage::line_units_from), a unit that holds at least
// `line_unit_tokens` tokens also ends where a token begins a line.
struct Unit {
  bool image = false;
  std::vector<llama_token> tokens;
  std::string image_id;  // SHA-256 of the image file; empty: never equal to anything
  int64_t n_tokens = 0;  // KV cells
  llama_pos n_pos = 0;   // positions (an M-RoPE image spans fewer positions than cells)
  int64_t cell_start = 0;
  llama_pos pos_start = 0;
  size_t stretch = 0;  // which stretch of the prompt (see Piece) it belongs to: 0 the first
  bool after_same = false;  // begins where a message said the part that stays the same ends
  const mtmd_input_chunk* chunk = nullptr;  // the request's image chunk, never kept

  bool same_as(const Unit& other) const {
    if (image != other.image || n_tokens != other.n_tokens || n_pos != other.n_pos || cell_start != other.cell_start ||
        pos_start != other.pos_start) {
      return false;
    }
    return image ? !image_id.empty() && image_id == other.image_id : tokens == other.tokens;
  }
};

std::vector<llama_token> _tokenize(const llama_vocab* vocab, const std::string& text, bool parse_special);
// The text of one token; `special` spells control tokens too.
std::string _piece(const llama_vocab* vocab, llama_token token, bool special);

// The messages as pieces; the JPEG bytes of their images are moved into `images`, which the
// image pieces index. A model without a projector (mctx nullptr) takes no images. Throws
// InternalError for a message the model cannot take, and for a template that does not keep
// each message once and in order.
std::vector<Piece> _prompt_pieces(const std::vector<ChatMessage>& messages, const llama_vocab* vocab,
                                  const mtmd_context* mctx, const ChatTemplate& chat_template,
                                  std::vector<std::string>& images);

// Tokenizes the pieces and cuts the prompt into evaluation units. The image units point into
// `chunks`, which must outlive them. Throws InternalError for an image that cannot be decoded
// or prepared.
std::vector<Unit> _prompt_units(const std::vector<Piece>& pieces, const std::vector<std::string>& images,
                                const llama_vocab* vocab, const mtmd_context* mctx,
                                std::vector<mtmd::input_chunks_ptr>& chunks, int unit_tokens = MICRO_BATCH,
                                int line_unit_tokens = LINE_UNIT_TOKENS);

}  // namespace sidecar
