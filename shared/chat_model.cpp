// The chat model on llama.cpp: loading, prompt formatting, evaluation with prefix reuse,
// sampling and stop handling. See shared/chat_model_llama.h for the evaluation scheme.
#include "shared/chat_model.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "llama.h"
#include "mtmd-helper.h"
#include "mtmd.h"
#include "shared/chat_model_input.h"
#include "shared/chat_model_llama.h"
#include "shared/failure.h"
#include "shared/process.h"

namespace sidecar {

namespace {

// Turns a list of chat messages into an answer with a GGUF model, and with a projector file for
// images. State::pieces() formats the messages, State::units() tokenizes and cuts the result, and
// complete() evaluates the units that the KV cache cannot supply and then samples token by token.
// State owns the llama.cpp handles and `cached`, the record of which prompt units the KV cache
// holds. The two must change together, so a failed evaluation empties both through forget_cache().
// load() must have filled the State before a request is made, and the image chunks made by units()
// must outlive the evaluation that reads them.
void _silent_log(ggml_log_level, const char*, void*) {}

// llama.cpp's back ends are set up once per process, with its diagnostic output off.
void _init_backend() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Both logs are silenced before the back end starts, so that what it prints while starting is
    // dropped too.
    llama_log_set(_silent_log, nullptr);
    mtmd_helper_log_set(_silent_log, nullptr);
    llama_backend_init();
  });
}

// One piece of a formatted prompt: text with the model's control tokens in it (the chat
// template's framing), plain text (never read as control tokens, whatever it holds), or an
// image.
struct Piece {
  enum Kind { SPECIAL, TEXT, IMAGE } kind;
  std::string text;
  // Read for IMAGE pieces; the other kinds leave it at 0, which then means nothing.
  size_t image = 0;  // index into the request's images
};

// One evaluation unit of a prompt: a run of text tokens inside one MICRO_BATCH-aligned
// stretch of KV cells, or one whole image.
struct Unit {
  bool image = false;
  std::vector<llama_token> tokens;
  std::string image_id;  // SHA-256 of the image file; empty: never equal to anything
  int64_t n_tokens = 0;  // KV cells
  llama_pos n_pos = 0;   // positions (an M-RoPE image spans fewer positions than cells)
  // Cells decide where text is cut and whether the context is full, while positions are what the
  // model is given and what cache removal goes by. The two run apart after an image whose n_pos
  // differs from its n_tokens.
  int64_t cell_start = 0;
  llama_pos pos_start = 0;
  const mtmd_input_chunk* chunk = nullptr;  // the request's image chunk, never kept

  // Place counts as much as content: the same tokens at another cell or position are a different
  // unit, because the cached results were computed for their old place. An image without an id
  // matches nothing, not even itself, so it is evaluated again in each request.
  bool same_as(const Unit& other) const {
    if (image != other.image || n_tokens != other.n_tokens || n_pos != other.n_pos ||
        cell_start != other.cell_start || pos_start != other.pos_start) {
      return false;
    }
    return image ? !image_id.empty() && image_id == other.image_id : tokens == other.tokens;
  }
};

struct ChunksDeleter {
  void operator()(mtmd_input_chunks* chunks) const { mtmd_input_chunks_free(chunks); }
};
struct SamplerDeleter {
  void operator()(llama_sampler* sampler) const { llama_sampler_free(sampler); }
};
struct BatchDeleter {
  void operator()(llama_batch_ext* batch) const { llama_batch_ext_free(batch); }
};

// Tokenizes without adding BOS, which pieces() puts in itself. With parse_special false, text that
// spells a control token comes out as ordinary tokens.
std::vector<llama_token> _tokenize(const llama_vocab* vocab, const std::string& text, bool parse_special) {
  if (text.size() > static_cast<size_t>(INT32_MAX / 2)) throw InternalError("prompt text is too long");
  const auto length = static_cast<int32_t>(text.size());
  // A first guess at the size: 100 bytes of text get 58 slots. If the text needs 70,
  // llama_tokenize answers -70, and the second call runs with exactly 70.
  std::vector<llama_token> tokens(text.size() / 2 + 8);
  int32_t n = llama_tokenize(vocab, text.data(), length, tokens.data(), static_cast<int32_t>(tokens.size()), false,
                             parse_special);
  // Tested before the negation below, since INT32_MIN has no positive counterpart in 32 bits.
  if (n == INT32_MIN) throw InternalError("prompt text is too long");
  if (n < 0) {
    tokens.resize(static_cast<size_t>(-n));
    n = llama_tokenize(vocab, text.data(), length, tokens.data(), static_cast<int32_t>(tokens.size()), false,
                       parse_special);
    if (n < 0) throw InternalError("prompt could not be tokenized");
  }
  tokens.resize(static_cast<size_t>(n));
  return tokens;
}

// The text of one token. With `special` false a control token gives empty text, as wanted for
// answers; with true it is spelled out, as wanted for framing.
std::string _piece(const llama_vocab* vocab, llama_token token, bool special) {
  char buf[256];
  int32_t n = llama_token_to_piece(vocab, token, buf, sizeof buf, 0, special);
  if (n >= 0) return std::string(buf, static_cast<size_t>(n));
  // A negative result is the size needed, negated: -300 means the piece takes 300 bytes and did
  // not fit the 256 of buf.
  std::string out(static_cast<size_t>(-n), '\0');
  n = llama_token_to_piece(vocab, token, out.data(), static_cast<int32_t>(out.size()), 0, special);
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

// Merges neighbouring text into one piece, because tokenizing two halves apart can give other
// tokens than tokenizing them joined. Empty text adds no piece.
void _append_text(std::vector<Piece>& pieces, const std::string& text) {
  if (text.empty()) return;
  if (!pieces.empty() && pieces.back().kind == Piece::TEXT) {
    pieces.back().text += text;
  } else {
    pieces.push_back({Piece::TEXT, text});
  }
}

// Splits template framing into control tokens and plain text, so that the plain text can
// join the message text next to it and be tokenized together, exactly as llama.cpp would
// tokenize the whole formatted prompt had the messages held no control-token text.
void _append_framing(std::vector<Piece>& pieces, const llama_vocab* vocab, const std::string& framing) {
  if (framing.empty()) return;
  std::vector<Piece> split;
  std::string rebuilt;
  // In a ChatML vocabulary "<|im_end|>\n<|im_start|>user\n" becomes four pieces: SPECIAL, TEXT
  // "\n", SPECIAL, TEXT "user\n". A message "hi" that follows then joins the last one as
  // "user\nhi".
  for (llama_token token : _tokenize(vocab, framing, true)) {
    const std::string piece = _piece(vocab, token, true);
    rebuilt += piece;
    // These are the two kinds of token that llama.cpp matches only when parse_special is on. Other
    // tokens, user-defined ones included, are found in plain text too, so they can go into TEXT
    // pieces.
    if (llama_vocab_get_attr(vocab, token) & (LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_UNKNOWN)) {
      split.push_back({Piece::SPECIAL, piece});
    } else {
      _append_text(split, piece);
    }
  }
  // `split` is built apart from `pieces` so that it can be dropped here without having touched the
  // prompt.
  if (rebuilt != framing) {
    // A vocabulary whose pieces do not spell the text back: keep the framing whole.
    pieces.push_back({Piece::SPECIAL, framing});
    return;
  }
  // TEXT goes through _append_text again so that it also merges with the message text that ends
  // `pieces`.
  for (Piece& piece : split) {
    if (piece.kind == Piece::TEXT) {
      _append_text(pieces, piece.text);
    } else {
      pieces.push_back(std::move(piece));
    }
  }
}

}  // namespace

struct LlamaChatModel::State {
  LlamaOptions options;
  llama_model* model = nullptr;
  llama_context* ctx = nullptr;
  mtmd_context* mctx = nullptr;
  const llama_vocab* vocab = nullptr;
  std::string chat_template;  // the model's own, or ChatML for the Qwen3-VL format
  int threads = 1;
  int64_t n_ctx = 0;
  // Lists prompt units alone. After an answer the KV cache also holds the answer's cells, which
  // the next complete() removes from the end of the units it keeps.
  std::vector<Unit> cached;  // units whose results the KV cache holds, in order
  LlamaStats stats;
  std::unique_ptr<llama_batch_ext, BatchDeleter> batch;

  ~State() {
    // Members are destroyed after this body has run, so the batch is released by hand first,
    // before the context it was made from. The model goes last because the context and the
    // projector were built on it. The null tests cover a load() that threw halfway.
    batch.reset();
    if (mctx) mtmd_free(mctx);
    if (ctx) llama_free(ctx);
    if (model) llama_model_free(model);
  }

  // Empties the KV cache and its record together; clearing one alone would let a later request
  // reuse results that are not there. The false leaves the data buffers as they are and clears the
  // bookkeeping, which is enough to make the cells free.
  void forget_cache() {
    llama_memory_clear(llama_get_memory(ctx), false);
    cached.clear();
  }

  std::vector<Piece> pieces(const std::vector<ChatMessage>& messages, std::vector<std::string>& images) const;
  std::vector<Unit> units(const std::vector<Piece>& pieces, const std::vector<std::string>& images,
                          std::unique_ptr<mtmd_input_chunks, ChunksDeleter>& chunks) const;
  void evaluate(const Unit& unit, bool logits);
  void decode_token(llama_token token, llama_pos pos);
};

// The messages as pieces: the chat template applied around placeholders that are then
// replaced by the message parts, so no message text is ever read as template syntax or
// control tokens.
std::vector<Piece> LlamaChatModel::State::pieces(const std::vector<ChatMessage>& messages,
                                                 std::vector<std::string>& images) const {
  std::vector<std::vector<ContentPart>> contents;
  for (const ChatMessage& message : messages) {
    if (message.role != "system" && message.role != "user" && message.role != "assistant") {
      throw InternalError("unknown message role " + _shown(JsonValue(message.role)));
    }
    const std::string where = message.role + " message";
    // Checked ahead of _content_parts() so that a text model names the real reason, the missing
    // projector.
    if (mctx == nullptr && message.content.is_array()) {
      for (const JsonValue& item : message.content.as_array()) {
        const JsonValue* type = item.get("type");
        if (type != nullptr && *type == JsonValue("image_url")) {
          throw InternalError(where + " holds an image, but this model has no image projector");
        }
      }
    }
    contents.push_back(_content_parts(message.content, where));
  }
  // Every image is decoded before the prompt is built: the pixel limit holds for all of
  // them together, so many small files cannot add up to what one is refused for.
  uint64_t pixels = 0;
  for (const auto& parts : contents) {
    for (const ContentPart& part : parts) {
      if (!part.is_image) continue;
      const ImageSize size = _jpeg_size(part.text);
      // Widened to 64 bits before the multiplication, so that the product is not formed in a
      // narrower type.
      pixels += static_cast<uint64_t>(size.width) * size.height;
    }
  }
  if (pixels > MAX_IMAGE_PIXELS) {
    throw InternalError("the images of one request hold " + std::to_string(pixels) + " pixels, more than the limit of " +
                        std::to_string(MAX_IMAGE_PIXELS));
  }

  // Placeholders that occur in no message text and not in the template.
  std::string stem;
  // Starts at "[[sidecar-message-0-" and raises the number until the stem is found nowhere. The
  // loop ends because finite text can hold only finitely many of the stems.
  for (int salt = 0;; ++salt) {
    stem = "[[sidecar-message-" + std::to_string(salt) + "-";
    bool clash = chat_template.find(stem) != std::string::npos;
    for (const auto& parts : contents) {
      for (const ContentPart& part : parts) clash = clash || (!part.is_image && part.text.find(stem) != std::string::npos);
    }
    if (!clash) break;
  }
  std::vector<std::string> placeholders;
  std::vector<llama_chat_message> chat;
  // The closing "]]" keeps message 1 from matching the start of message 10: "...-1]]" is no prefix
  // of "...-10]]". All placeholders are made before the next loop takes their c_str(), since a
  // growing vector may move its strings and leave those pointers dangling.
  for (size_t i = 0; i < messages.size(); ++i) placeholders.push_back(stem + std::to_string(i) + "]]");
  for (size_t i = 0; i < messages.size(); ++i) chat.push_back({messages[i].role.c_str(), placeholders[i].c_str()});

  // Two messages get 1152 bytes, which suits short framing because the placeholders stand in for
  // the real text. A longer result is reported by its full length, and the template is then
  // applied again with that much room.
  std::string formatted(1024 + 64 * messages.size(), '\0');
  // The true asks for the opening of the assistant's turn, so that the model goes on with an
  // answer.
  int32_t n = llama_chat_apply_template(chat_template.c_str(), chat.data(), chat.size(), true, formatted.data(),
                                        static_cast<int32_t>(formatted.size()));
  if (n > static_cast<int32_t>(formatted.size())) {
    formatted.resize(static_cast<size_t>(n));
    n = llama_chat_apply_template(chat_template.c_str(), chat.data(), chat.size(), true, formatted.data(),
                                  static_cast<int32_t>(formatted.size()));
  }
  if (n < 0) throw InternalError("the model's chat template is not supported");
  formatted.resize(static_cast<size_t>(n));

  std::vector<Piece> pieces;
  if (llama_vocab_get_add_bos(vocab)) {
    const llama_token bos = llama_vocab_bos(vocab);
    const std::string bos_text = _piece(vocab, bos, true);
    // A template that writes BOS itself must not get a second one, hence the comparison with the
    // start of the formatted text.
    if (bos != LLAMA_TOKEN_NULL && formatted.compare(0, bos_text.size(), bos_text) != 0) {
      pieces.push_back({Piece::SPECIAL, bos_text});
    }
  }
  size_t pos = 0;
  // Runs once more than there are messages: the extra round takes the framing after the last
  // placeholder, up to the end of the text. With two messages that makes three stretches of
  // framing.
  for (size_t i = 0; i <= messages.size(); ++i) {
    size_t at = formatted.size();
    if (i < messages.size()) {
      at = formatted.find(placeholders[i], pos);
      if (at == std::string::npos) throw InternalError("the model's chat template leaves out a message");
    }
    const std::string framing = formatted.substr(pos, at - pos);
    // A stem in the framing means that a placeholder stands where none is expected. If the
    // template put message 1 before message 0, the search for 0 would skip over 1 and leave it in
    // this stretch. A repeated placeholder shows up in a later stretch in the same way.
    if (framing.find(stem) != std::string::npos) {
      throw InternalError("the model's chat template repeats or reorders the messages");
    }
    _append_framing(pieces, vocab, framing);
    if (i == messages.size()) break;
    for (ContentPart& part : contents[i]) {
      if (part.is_image) {
        // The index is taken before the push below, so it is the place that this image is about to
        // get; `images` ends up in prompt order.
        pieces.push_back({Piece::IMAGE, "", images.size()});
        images.push_back(std::move(part.text));
      } else {
        _append_text(pieces, part.text);
      }
    }
    pos = at + placeholders[i].size();
  }
  return pieces;
}

// Tokenizes the pieces and cuts the prompt into evaluation units.
std::vector<Unit> LlamaChatModel::State::units(const std::vector<Piece>& pieces,
                                               const std::vector<std::string>& images,
                                               std::unique_ptr<mtmd_input_chunks, ChunksDeleter>& chunks) const {
  std::vector<Unit> units;
  int64_t cell = 0;
  llama_pos pos = 0;
  // Appends text from the current cell on, cut at multiples of MICRO_BATCH. 600 tokens from cell 0
  // become units of 256, 256 and 88. It carries on from where the last unit ended, so a call can
  // begin in the middle of a stretch.
  auto add_text = [&](const llama_token* tokens, size_t n) {
    size_t i = 0;
    while (i < n) {
      // After an image that ends at cell 400, 400 % 256 is 144 and the next text unit has room for
      // 112 tokens, which brings the cut back to cell 512.
      const size_t room = static_cast<size_t>(MICRO_BATCH - cell % MICRO_BATCH);
      const size_t take = std::min(room, n - i);
      Unit unit;
      unit.tokens.assign(tokens + i, tokens + i + take);
      unit.n_tokens = static_cast<int64_t>(take);
      unit.n_pos = static_cast<llama_pos>(take);
      unit.cell_start = cell;
      unit.pos_start = pos;
      units.push_back(std::move(unit));
      cell += static_cast<int64_t>(take);
      pos += static_cast<llama_pos>(take);
      i += take;
    }
  };

  if (mctx == nullptr) {
    // The tokens of the pieces are joined before cutting, so that where a piece ends has no
    // influence on where a unit ends.
    std::vector<llama_token> tokens;
    for (const Piece& piece : pieces) {
      const std::vector<llama_token> part = _tokenize(vocab, piece.text, piece.kind == Piece::SPECIAL);
      tokens.insert(tokens.end(), part.begin(), part.end());
    }
    add_text(tokens.data(), tokens.size());
    return units;
  }

  // Owns the decoded images until this function returns; `parts` only points at them.
  std::vector<mtmd::bitmap> bitmaps;
  for (size_t i = 0; i < images.size(); ++i) {
    const auto& data = images[i];
    mtmd_helper_bitmap_wrapper decoded = mtmd_helper_bitmap_init_from_buf(
        mctx, reinterpret_cast<const unsigned char*>(data.data()), data.size(), false, mtmd_helper_init_opt_default());
    if (decoded.video_ctx) mtmd_helper_video_free(decoded.video_ctx);
    if (decoded.bitmap == nullptr) {
      throw InternalError("image " + std::to_string(i) + " could not be decoded as a JPEG image");
    }
    bitmaps.emplace_back(decoded.bitmap);
  }
  // Both vectors get their full size here and must not grow afterwards: `parts` points into
  // `texts`, and `part_ptrs` points into `parts`.
  std::vector<mtmd_input_text> texts(pieces.size());
  std::vector<mtmd_input_part> parts(pieces.size());
  std::vector<const mtmd_input_part*> part_ptrs;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].kind == Piece::IMAGE) {
      parts[i] = {nullptr, bitmaps[pieces[i].image].ptr.get()};
    } else {
      // The false keeps a BOS from being added for each part. The last value lets control tokens
      // be read in SPECIAL pieces and not in message text.
      texts[i] = {pieces[i].text.data(), pieces[i].text.size(), false, pieces[i].kind == Piece::SPECIAL};
      parts[i] = {&texts[i], nullptr};
    }
    part_ptrs.push_back(&parts[i]);
  }
  // Handed to the caller because the image units keep bare pointers into these chunks, which
  // evaluate() follows later.
  chunks.reset(mtmd_input_chunks_init());
  const int32_t result = mtmd_tokenize_from_parts(mctx, chunks.get(), part_ptrs.data(), part_ptrs.size(), false);
  if (result != 0) {
    throw InternalError("the prompt's images could not be prepared for the model (code " + std::to_string(result) + ")");
  }
  for (size_t i = 0; i < mtmd_input_chunks_size(chunks.get()); ++i) {
    const mtmd_input_chunk* chunk = mtmd_input_chunks_get(chunks.get(), i);
    const auto type = mtmd_input_chunk_get_type(chunk);
    if (type == MTMD_INPUT_CHUNK_TYPE_TEXT) {
      size_t n = 0;
      const llama_token* tokens = mtmd_input_chunk_get_tokens_text(chunk, &n);
      add_text(tokens, n);
    } else if (type == MTMD_INPUT_CHUNK_TYPE_IMAGE) {
      Unit unit;
      unit.image = true;
      unit.chunk = chunk;
      const char* id = mtmd_input_chunk_get_id(chunk);
      // An absent id becomes the empty string, which same_as() never accepts as a match.
      unit.image_id = id ? id : "";
      unit.n_tokens = static_cast<int64_t>(mtmd_input_chunk_get_n_tokens(chunk));
      unit.n_pos = mtmd_input_chunk_get_n_pos(chunk);
      unit.cell_start = cell;
      unit.pos_start = pos;
      // Cells and positions advance by different amounts. An image of 300 cells and 20 positions
      // that starts at cell 100, position 100 puts the next unit at cell 400, position 120.
      cell += unit.n_tokens;
      pos += unit.n_pos;
      units.push_back(std::move(unit));
    } else {
      throw InternalError("the prompt holds media this model cannot take");
    }
  }
  return units;
}

// Computes one unit into the KV cache behind the units before it, so units have to be evaluated in
// prompt order. It throws on failure and may leave some of the unit's cells written; complete()
// clears the cache in that case.
void LlamaChatModel::State::evaluate(const Unit& unit, bool logits) {
  int32_t result = 0;
  if (unit.image) {
    if (logits) throw InternalError("a prompt cannot end with an image");
    // The encoder's output stays in mctx, and the decoding call below reads it from there, so no
    // other image may be encoded between the two.
    result = mtmd_encode_chunk(mctx, unit.chunk);
    if (result != 0) throw InternalError("the image could not be encoded (code " + std::to_string(result) + ")");
    llama_pos end = 0;
    result = mtmd_helper_decode_image_chunk(mctx, ctx, unit.chunk, mtmd_get_output_embd(mctx), unit.pos_start, 0,
                                            MICRO_BATCH, &end, nullptr, nullptr);
    // The following units already have their positions, counted with n_pos. An image that ended
    // elsewhere would leave a gap or an overlap, so it is turned into a failure with a code of its
    // own.
    if (result == 0 && end != unit.pos_start + unit.n_pos) result = -100;
  } else {
    llama_batch_ext_clear(batch.get());
    for (size_t i = 0; i < unit.tokens.size(); ++i) {
      const int32_t idx = llama_batch_ext_add_token(batch.get(), 0, unit.tokens[i]);
      if (idx < 0) throw InternalError("prompt token could not be batched");
      // Positions are set by hand because after an image they no longer equal the cell count:
      // token 2 of a unit with pos_start 120 gets 122.
      const llama_pos p = unit.pos_start + static_cast<llama_pos>(i);
      llama_batch_ext_set_pos(batch.get(), idx, &p);
      // Logits are asked for at the last token alone, the one that the first answer token is
      // sampled from.
      if (logits && i + 1 == unit.tokens.size()) llama_batch_ext_set_output_logits(batch.get(), idx, true);
    }
    result = llama_process(ctx, LLAMA_PROCESS_TYPE_DECODE, batch.get());
  }
  if (result != 0) throw InternalError("the model failed to evaluate the prompt (code " + std::to_string(result) + ")");
}

// Feeds one chosen token back at `pos`, with logits on, so that the next sampling step has
// something to read. The caller advances the position.
void LlamaChatModel::State::decode_token(llama_token token, llama_pos pos) {
  llama_batch_ext_clear(batch.get());
  const int32_t idx = llama_batch_ext_add_token(batch.get(), 0, token);
  if (idx < 0) throw InternalError("generated token could not be batched");
  llama_batch_ext_set_pos(batch.get(), idx, &pos);
  llama_batch_ext_set_output_logits(batch.get(), idx, true);
  const int32_t result = llama_process(ctx, LLAMA_PROCESS_TYPE_DECODE, batch.get());
  if (result != 0) throw InternalError("the model failed to generate (code " + std::to_string(result) + ")");
}

LlamaChatModel::LlamaChatModel(std::unique_ptr<State> state) : state_(std::move(state)) {}
LlamaChatModel::~LlamaChatModel() = default;

// Builds the State step by step. A throw at any point releases what was already made through
// ~State().
std::unique_ptr<LlamaChatModel> LlamaChatModel::load(const std::string& model_file,
                                                     const std::optional<std::string>& projector_file,
                                                     const LlamaOptions& options) {
  _init_backend();
  auto state = std::make_unique<State>();
  state->options = options;
  state->threads = options.threads > 0 ? options.threads : _physical_cores();

  llama_model_params model_params = llama_model_default_params();
  model_params.n_gpu_layers = -1;  // every layer on the GPU where one is built in
  state->model = llama_model_load_from_file(model_file.c_str(), model_params);
  if (state->model == nullptr) throw InternalError("Failed to load model from " + model_file);
  state->vocab = llama_model_get_vocab(state->model);

  llama_context_params context_params = llama_context_default_params();
  context_params.n_ctx = CONTEXT_TOKENS;
  // The batch is as large as the largest text unit, so a text unit goes through in one call.
  context_params.n_batch = MICRO_BATCH;
  context_params.n_ubatch = MICRO_BATCH;
  context_params.n_seq_max = 1;
  context_params.n_threads = state->threads;
  context_params.n_threads_batch = state->threads;
  context_params.no_perf = true;
  state->ctx = llama_init_from_model(state->model, context_params);
  if (state->ctx == nullptr) throw InternalError("Failed to create a context of " + std::to_string(CONTEXT_TOKENS) +
                                                 " tokens for " + model_file);
  // Read back from the context rather than taken from CONTEXT_TOKENS, so the later limits follow
  // the size llama.cpp really made.
  state->n_ctx = llama_n_ctx(state->ctx);
  state->batch.reset(llama_batch_ext_init(state->ctx));

  if (projector_file) {
    mtmd_context_params mtmd_params = mtmd_context_params_default();
    mtmd_params.use_gpu = true;
    mtmd_params.print_timings = false;
    mtmd_params.n_threads = state->threads;
    state->mctx = mtmd_init_from_file(projector_file->c_str(), state->model, mtmd_params);
    if (state->mctx == nullptr) throw InternalError("Failed to load mmproj from " + *projector_file);
    if (!mtmd_support_vision(state->mctx)) throw InternalError("mmproj file takes no images: " + *projector_file);
    // The Qwen3-VL chat format is ChatML; mtmd wraps each image in the vision tokens.
    state->chat_template = "chatml";
  } else {
    const char* tmpl = llama_model_chat_template(state->model, nullptr);
    if (tmpl == nullptr) throw InternalError("Model file has no chat template: " + model_file);
    state->chat_template = tmpl;
  }
  llama_chat_message probe[2] = {{"system", "s"}, {"user", "u"}};
  char probe_out[256];
  // A trial run, so that an unsupported template fails at load and not at the first request. Only
  // the sign counts: a result longer than probe_out is reported as a positive length and passes.
  if (llama_chat_apply_template(state->chat_template.c_str(), probe, 2, true, probe_out, sizeof probe_out) < 0) {
    throw InternalError("Model's chat template is not supported: " + model_file);
  }
  // The constructor is private, which std::make_unique could not call.
  return std::unique_ptr<LlamaChatModel>(new LlamaChatModel(std::move(state)));
}

ChatCompletion LlamaChatModel::complete(const std::vector<ChatMessage>& messages, const JsonValue& max_tokens,
                                        double temperature, const std::vector<std::string>& stop) {
  State& s = *state_;
  const int64_t limit = _max_tokens_value(max_tokens);
  if (!std::isfinite(temperature) || temperature < 0.0) {
    throw InternalError("temperature must be a finite number of at least 0, got " + _shown(JsonValue(temperature)));
  }

  std::vector<std::string> images;
  const std::vector<Piece> pieces = s.pieces(messages, images);
  // Declared here so that the chunks live until the call ends; the image units point into them
  // during evaluation.
  std::unique_ptr<mtmd_input_chunks, ChunksDeleter> chunks;
  std::vector<Unit> units = s.units(pieces, images, chunks);

  int64_t prompt_tokens = 0;
  for (const Unit& unit : units) prompt_tokens += unit.n_tokens;
  // A prompt that fills the context exactly is let through. It gets one token, sampled from the
  // prompt's own logits, and then stops with "length". Up to here nothing has touched the cache,
  // so a refused prompt leaves it usable.
  if (prompt_tokens > s.n_ctx) {
    throw InternalError("prompt has " + std::to_string(prompt_tokens) + " tokens, the context holds " +
                        std::to_string(s.n_ctx));
  }
  if (units.empty() || units.back().image) throw InternalError("the prompt must end with text");

  // Keep the leading units the cache already holds; the last unit is always evaluated.
  size_t reused = 0;
  if (s.options.prefix_reuse) {
    // The `reused + 1` holds back the last unit, whose logits are needed anew. With three units,
    // all of them cached, the loop stops at 2. It also guarantees that units[reused] below exists.
    while (reused + 1 < units.size() && reused < s.cached.size() && units[reused].same_as(s.cached[reused])) {
      ++reused;
    }
  }
  // Removes everything from the first unit not kept to the end, the previous answer included. If
  // nothing matches, or the cache cannot drop just its tail, it starts from empty.
  if (reused == 0 || !llama_memory_seq_rm(llama_get_memory(s.ctx), 0, units[reused].pos_start, -1)) {
    s.forget_cache();
    reused = 0;
  }
  s.cached.resize(reused);

  s.stats = {};
  s.stats.prompt_tokens = prompt_tokens;
  s.stats.units = static_cast<int>(units.size());
  s.stats.reused_units = static_cast<int>(reused);
  for (size_t i = 0; i < reused; ++i) s.stats.reused_tokens += units[i].n_tokens;

  const auto prompt_start = std::chrono::steady_clock::now();
  try {
    for (size_t i = reused; i < units.size(); ++i) {
      s.evaluate(units[i], i + 1 == units.size());
      s.stats.evaluated_tokens += units[i].n_tokens;
      // Recorded only after its evaluation succeeded. The chunk pointer is cleared because the
      // chunks are freed when this call returns, while `cached` lives on.
      Unit kept = units[i];
      kept.chunk = nullptr;
      s.cached.push_back(std::move(kept));
    }
  } catch (...) {
    // The failed unit may have written part of its cells, so the record could no longer be relied
    // on to match the cache.
    s.forget_cache();
    throw;
  }

  const auto generation_start = std::chrono::steady_clock::now();
  s.stats.prompt_seconds = std::chrono::duration<double>(generation_start - prompt_start).count();
  {
    const float* logits = llama_get_logits_ith(s.ctx, -1);
    if (logits == nullptr) throw InternalError("the model gave no logits for the prompt");
    // Hashes the raw bytes, so even a difference in the last bit of one logit changes the digest.
    // That makes it fit for comparing a warm run with a cold one.
    const auto* bytes = reinterpret_cast<const unsigned char*>(logits);
    uint64_t digest = 14695981039346656037ull;
    for (size_t i = 0; i < sizeof(float) * static_cast<size_t>(llama_vocab_n_tokens(s.vocab)); ++i) {
      digest = (digest ^ bytes[i]) * 1099511628211ull;
    }
    s.stats.logits_digest = digest;
  }

  // Above temperature 0 the answer is sampled from the 40 most likely tokens, cut to the
  // smallest set holding 95% of the probability (top-p) and to tokens at least 5% as likely
  // as the best one (min-p), then scaled by the temperature.
  std::unique_ptr<llama_sampler, SamplerDeleter> sampler(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  if (temperature == 0.0) {
    llama_sampler_chain_add(sampler.get(), llama_sampler_init_greedy());
  } else {
    llama_sampler_chain_add(sampler.get(), llama_sampler_init_top_k(40));
    llama_sampler_chain_add(sampler.get(), llama_sampler_init_top_p(0.95f, 1));
    llama_sampler_chain_add(sampler.get(), llama_sampler_init_min_p(0.05f, 1));
    llama_sampler_chain_add(sampler.get(), llama_sampler_init_temp(static_cast<float>(temperature)));
    llama_sampler_chain_add(sampler.get(), llama_sampler_init_dist(s.options.seed));
  }

  int64_t cells = prompt_tokens;
  // The answer starts at the position after the prompt, which is not prompt_tokens when an image
  // spans fewer positions than cells.
  llama_pos pos = units.back().pos_start + units.back().n_pos;
  std::string raw;
  ChatCompletion completion;
  completion.prompt_tokens = prompt_tokens;
  try {
    while (true) {
      const llama_token token = llama_sampler_sample(sampler.get(), s.ctx, -1);
      // Counted before the end test, so the end-of-generation token is part of completion_tokens
      // though it adds no text.
      ++completion.completion_tokens;
      if (llama_vocab_is_eog(s.vocab, token)) {
        completion.finish_reason = "stop";
        break;
      }
      const size_t before = raw.size();
      raw += _piece(s.vocab, token, false);
      // The search runs over the joined text because a stop string may be spread over several
      // tokens. The answer is cut where the match begins: a match at 3 in "abc##" leaves "abc".
      if (auto at = _find_stop(raw, stop, before)) {
        raw.resize(*at);
        completion.finish_reason = "stop";
        break;
      }
      // Tested after the stop strings, so a stop completed by the last allowed token still reports
      // "stop". With 8192 cells and a prompt of 8190, two tokens are fed back, and the third is
      // sampled and ends the answer.
      if (completion.completion_tokens >= limit || cells >= s.n_ctx) {
        completion.finish_reason = "length";
        break;
      }
      // Reached only when another token is wanted; the last token of an answer is never evaluated.
      s.decode_token(token, pos);
      ++pos;
      ++cells;
    }
  } catch (...) {
    s.forget_cache();
    throw;
  }
  s.stats.generation_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - generation_start).count();
  // Done once on the whole answer, because a single token may hold only part of a multi-byte
  // character.
  completion.content = _clean_utf8(raw);
  return completion;
}

// Formats as complete() does but evaluates nothing, so the cache and last_stats() stay as they
// were. The same errors for bad roles, images or templates can come out of it.
LlamaChatModel::PromptView LlamaChatModel::view_prompt(const std::vector<ChatMessage>& messages) {
  State& s = *state_;
  std::vector<std::string> images;
  PromptView view;
  for (const Piece& piece : s.pieces(messages, images)) {
    view.text += piece.kind == Piece::IMAGE ? "<image>" : piece.text;
    if (s.mctx == nullptr) {
      // Counts piece by piece, just as units() tokenizes for a text model, so the sum equals the
      // prompt_tokens of a completion. With a projector the count stays 0.
      view.tokens += static_cast<int64_t>(_tokenize(s.vocab, piece.text, piece.kind == Piece::SPECIAL).size());
    }
  }
  return view;
}

// Refers to the live record, which the next completion overwrites; copy it to compare two runs. A
// request refused before evaluation leaves the earlier figures in place.
const LlamaStats& LlamaChatModel::last_stats() const { return state_->stats; }
bool LlamaChatModel::has_projector() const { return state_->mctx != nullptr; }
int LlamaChatModel::threads() const { return state_->threads; }

// Uses the default options: one thread per physical core, prefix reuse on and a random sampling
// seed.
std::unique_ptr<ChatModel> ChatModel::open(const std::string& model_file,
                                           const std::optional<std::string>& projector_file) {
  return LlamaChatModel::load(model_file, projector_file);
}

}  // namespace sidecar
