// The chat model on llama.cpp: loading, and completions in the steps of llama.cpp's
// simple-chat example: format the messages, cut the prompt into units, keep the units the
// cache already holds, evaluate the rest, sample the answer token by token, stop. The rooms it
// stands on, in shared/engine/llama/: prompt formatting and units (prompt_units), the live units
// and the kept prompts (prompt_cache), the image encoder (image_encoder), the back end and the
// choices by device (placement), the answer loop (generate); llama_chat_model.h has the
// evaluation scheme.
#include "shared/engine/llama/llama_chat_model.h"

#include <cmath>

#include "llama-cpp.h"
#include "mtmd-helper.h"
#include "mtmd.h"
#include "shared/engine/chat_model.h"
#include "shared/engine/chat_model_input.h"
#include "shared/engine/llama/chat_template.h"
#include "shared/engine/llama/checks/model_check.h"
#include "shared/engine/llama/core_share.h"
#include "shared/engine/llama/engine_failure.h"
#include "shared/engine/llama/generate.h"
#include "shared/engine/llama/image_encoder.h"
#include "shared/engine/llama/placement.h"
#include "shared/engine/llama/prompt_cache.h"
#include "shared/engine/llama/prompt_units.h"
#include "shared/engine/llama/work_progress.h"
#include "shared/platform/platform.h"
#include "shared/text/render.h"

namespace sidecar {

namespace {

// The free pages of the heap go back to the system after loading and after preparing a
// screenshot (release_free_memory). glibc keeps memory freed inside its heap resident for reuse,
// and after large blocks have been freed it serves blocks of up to 32 MiB from the heap too: the
// temporaries of loading (about 50 MB with a real-size projector) and of preparing a screenshot
// (its decoded pixels and their copy, 15 MB for a phone screenshot) would otherwise stay
// resident beside the buffers the image encoder then fills.

void _check_temperature(double temperature) {
  if (!std::isfinite(temperature) || temperature < 0.0) {
    throw InternalError("temperature must be a finite number of at least 0, got " + _shown(JsonValue(temperature)));
  }
}

// Greedy at temperature 0. Above it the answer is sampled from the 40 most likely tokens,
// cut to the smallest set holding 95% of the probability (top-p) and to tokens at least 5%
// as likely as the best one (min-p), then scaled by the temperature.
llama_sampler_ptr _make_sampler(double temperature, uint32_t seed) {
  llama_sampler_ptr sampler(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  if (temperature == 0.0) {
    llama_sampler_chain_add(sampler.get(), llama_sampler_init_greedy());
  } else {
    llama_sampler_chain_add(sampler.get(), llama_sampler_init_top_k(40));
    llama_sampler_chain_add(sampler.get(), llama_sampler_init_top_p(0.95f, 1));
    llama_sampler_chain_add(sampler.get(), llama_sampler_init_min_p(0.05f, 1));
    llama_sampler_chain_add(sampler.get(), llama_sampler_init_temp(static_cast<float>(temperature)));
    llama_sampler_chain_add(sampler.get(), llama_sampler_init_dist(seed));
  }
  return sampler;
}

// A call whose work says stop (the host cancelled the request, or is gone) stops at once:
// between tokens, and inside a long evaluation through llama.cpp's abort callback (asked
// between graph nodes; the stop check is cheap). The callback also gives the call's progress
// reports inside a long evaluation; its data is the model's WorkProgress.
bool _abort_evaluation(void* data) {
  WorkProgress& progress = *static_cast<WorkProgress*>(data);
  progress.tick();
  return progress.work().check() != Stop::NONE;
}

// A non-zero result of an evaluation: the abort callback's stop for a gone host or a cancel,
// or a fault of the model, described by `what`.
void _check_evaluated(int32_t result, const char* what, const Work& work) {
  if (result == 0) return;
  _check_stop(work);
  throw InternalError(std::string(what) + " (code " + std::to_string(result) + ")");
}

std::string _hex(uint64_t value) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) text[static_cast<size_t>(i)] = DIGITS[value & 15];
  return text;
}

std::string _on_off(bool on) { return on ? "on" : "off"; }

}  // namespace

// Everything the model holds. The handles are released in reverse order: the batch, the
// projector, the context, then the model they were made from.
struct LlamaChatModel::State {
  LlamaOptions options;
  llama_model_ptr model;
  llama_context_ptr ctx;
  ImageEncoder encoder;  // no projector for a text model
  llama_batch_ext_ptr batch;
  const llama_vocab* vocab = nullptr;  // owned by the model
  ChatTemplate chat_template;          // the model's own (shared/engine/llama/chat_template.h)
  int threads = 1;     // the most; the context's at load
  CoreShare share{1, 1};  // the threads of each evaluation (shared/engine/llama/core_share.h)
  int applied_threads = 1;
  int64_t n_ctx = 0;
  PromptCache cache;      // the live units and the prompts kept for the host to come back to
  WorkProgress progress;  // the call under way's work and progress
  LlamaPlacement placement;
  LlamaStats stats;

  int64_t check_prompt(const std::vector<Unit>& units) const;
  void evaluate_prompt(const std::vector<Unit>& units, size_t reused);
  void evaluate(const Unit& unit, bool logits);
  void warm_up();
  int32_t decode_tokens(const std::vector<llama_token>& tokens, llama_pos pos, size_t logits_from,
                        const char* batching_failure);
  void share_cores(bool settled = false);
  uint64_t logits_digest() const;
  ChatCompletion generate(llama_sampler* sampler, const std::vector<Unit>& units, int64_t prompt_tokens, int64_t limit,
                          const std::vector<std::string>& stop, bool greedy, const Work& work);
};

// The prompt's token count, after checking that it fits the context and ends with text.
int64_t LlamaChatModel::State::check_prompt(const std::vector<Unit>& units) const {
  int64_t prompt_tokens = 0;
  for (const Unit& unit : units) prompt_tokens += unit.n_tokens;
  if (prompt_tokens > n_ctx) {
    throw PromptTooLong("prompt has " + std::to_string(prompt_tokens) + " tokens, the context holds " +
                        std::to_string(n_ctx));
  }
  if (units.empty() || units.back().image) throw InternalError("the prompt must end with text");
  return prompt_tokens;
}

// Evaluates the units after the kept ones, logits for the last; the cache then holds them all.
// A cancel keeps the units evaluated whole and drops the one it stopped in, so that the cache
// is what it would be had the request asked for only those units.
void LlamaChatModel::State::evaluate_prompt(const std::vector<Unit>& units, size_t reused) {
  size_t i = reused;
  try {
    for (; i < units.size(); ++i) {
      progress.unit(units[i], units[i].image && !_holds_image(encoder.store(), units[i]));
      evaluate(units[i], i + 1 == units.size());
      progress.unit_done();
      stats.evaluated_tokens += units[i].n_tokens;
      Unit kept = units[i];
      kept.chunk = nullptr;
      cache.add(std::move(kept));
    }
  } catch (RequestCancelled& cancelled) {
    cache.drop_from(units[i].pos_start);
    cancelled.prompt_tokens = stats.reused_tokens + stats.evaluated_tokens;
    throw;
  } catch (...) {
    cache.forget();
    throw;
  }
}

void LlamaChatModel::State::evaluate(const Unit& unit, bool logits) {
  int32_t result = 0;
  if (unit.image) {
    if (logits) throw InternalError("a prompt cannot end with an image");
    // An image seen lately is not encoded again (shared/engine/llama/image_encoder.h).
    float* embeddings = encoder.embeddings(unit, stats);
    // The image's tokens are evaluated in batches of the unit size, like text: on CPU cores a
    // larger batch was no faster at the depths of a screenshot's tokens (docs/engine-benchmark.md),
    // and LlamaOptions::unit_tokens sets both where a back end wants larger batches.
    const double decode_start = monotonic_seconds();
    share_cores();
    llama_pos end = 0;
    result = mtmd_helper_decode_image_chunk(encoder.context(), ctx.get(), unit.chunk, embeddings,
                                            unit.pos_start, 0, options.unit_tokens, &end, nullptr, nullptr);
    stats.image_decode_seconds += seconds_since(decode_start);
    if (result == 0 && end != unit.pos_start + unit.n_pos) result = -100;
  } else {
    const size_t n = unit.tokens.size();
    result = decode_tokens(unit.tokens, unit.pos_start, logits ? n - 1 : n, "prompt token could not be batched");
  }
  _check_evaluated(result, "the model failed to evaluate the prompt", progress.work());
}

// One evaluation before the first request, as llama.cpp's own tools make at start-up: the
// weights are mapped from the file, and the first evaluation would otherwise read them in and
// set up the back end while the host waits for an answer. The cache is emptied again, so
// nothing of it reaches a request.
void LlamaChatModel::State::warm_up() {
  std::vector<llama_token> tokens;
  for (llama_token token : {llama_vocab_bos(vocab), llama_vocab_eos(vocab)}) {
    if (token != LLAMA_TOKEN_NULL) tokens.push_back(token);
  }
  if (tokens.empty()) tokens.push_back(0);
  share_cores(/*settled=*/true);
  const int32_t result = decode_tokens(tokens, 0, tokens.size() - 1, "the warm-up could not be batched");
  llama_synchronize(ctx.get());
  llama_memory_clear(llama_get_memory(ctx.get()), true);
  _check_evaluated(result, "the model failed its first evaluation", progress.work());
}

// The threads of the next evaluation, as the cores free of other work allow.
void LlamaChatModel::State::share_cores(bool settled) {
  const int wanted = settled ? share.settled_threads() : share.threads();
  stats.threads = wanted;
  if (wanted == applied_threads) return;
  llama_set_n_threads(ctx.get(), wanted, wanted);
  applied_threads = wanted;
}

// Evaluates the tokens in one batch at consecutive positions from `pos`, with logits for those
// from index logits_from on; answers llama.cpp's result.
int32_t LlamaChatModel::State::decode_tokens(const std::vector<llama_token>& tokens, llama_pos pos, size_t logits_from,
                                             const char* batching_failure) {
  share_cores();
  llama_batch_ext_clear(batch.get());
  for (size_t i = 0; i < tokens.size(); ++i) {
    const int32_t idx = llama_batch_ext_add_token(batch.get(), 0, tokens[i]);
    if (idx < 0) throw InternalError(batching_failure);
    const llama_pos p = pos + static_cast<llama_pos>(i);
    llama_batch_ext_set_pos(batch.get(), idx, &p);
    if (i >= logits_from) llama_batch_ext_set_output_logits(batch.get(), idx, true);
  }
  return llama_process(ctx.get(), LLAMA_PROCESS_TYPE_DECODE, batch.get());
}

// FNV-1a of the bits of the logits that the first token is sampled from.
uint64_t LlamaChatModel::State::logits_digest() const {
  const float* logits = llama_get_logits_ith(ctx.get(), -1);
  if (logits == nullptr) throw InternalError("the model gave no logits for the prompt");
  const auto* bytes = reinterpret_cast<const unsigned char*>(logits);
  uint64_t digest = 14695981039346656037ull;
  for (size_t i = 0; i < sizeof(float) * static_cast<size_t>(llama_vocab_n_tokens(vocab)); ++i) {
    digest = (digest ^ bytes[i]) * 1099511628211ull;
  }
  return digest;
}

// The engine under the answer loop: evaluations in the context's one sequence, tokens chosen by
// the completion's sampler.
class LlamaTokenEngine : public TokenEngine {
 public:
  LlamaTokenEngine(LlamaChatModel::State& state, llama_sampler* sampler, llama_pos answer_pos)
      : s_(state), sampler_(sampler), answer_pos_(answer_pos) {}

  void evaluate(const std::vector<llama_token>& tokens, llama_pos pos) override {
    try {
      s_.progress.answer(pos - answer_pos_ + 1);
      _check_stop(s_.progress.work());
      _check_evaluated(s_.decode_tokens(tokens, pos, 0, "generated token could not be batched"),
                       "the model failed to generate", s_.progress.work());
    } catch (RequestCancelled& cancelled) {
      cancelled.completion_tokens = pos - answer_pos_ + 1;  // the token chosen last counts
      throw;
    }
  }
  llama_token choose(int32_t i) override { return llama_sampler_sample(sampler_, s_.ctx.get(), i); }
  void forget_from(llama_pos pos) override {
    if (!llama_memory_seq_rm(llama_get_memory(s_.ctx.get()), 0, pos, -1)) {
      throw InternalError("the model could not drop a rejected draft");
    }
  }
  bool is_end(llama_token token) const override { return llama_vocab_is_eog(s_.vocab, token); }
  std::string text(llama_token token) const override { return _piece(s_.vocab, token, false); }

 private:
  LlamaChatModel::State& s_;
  llama_sampler* sampler_;
  llama_pos answer_pos_;  // where the answer begins
};

// Generates the answer after the prompt's units; drafting only where the answer is greedy.
ChatCompletion LlamaChatModel::State::generate(llama_sampler* sampler, const std::vector<Unit>& units,
                                               int64_t prompt_tokens, int64_t limit,
                                               const std::vector<std::string>& stop, bool greedy, const Work& work) {
  AnswerRequest request;
  for (const Unit& unit : units) {
    if (unit.image) {
      request.prompt.push_back(LLAMA_TOKEN_NULL);
    } else {
      request.prompt.insert(request.prompt.end(), unit.tokens.begin(), unit.tokens.end());
    }
  }
  request.prompt_cells = prompt_tokens;
  request.pos = units.back().pos_start + units.back().n_pos;
  request.n_ctx = n_ctx;
  request.limit = limit;
  request.stop = stop;
  request.draft = greedy && options.draft;
  request.enough = work.enough;
  LlamaTokenEngine engine(*this, sampler, request.pos);
  DraftStats draft_stats;
  progress.answer_begins(limit);
  try {
    ChatCompletion completion = generate_answer(engine, request, draft_stats);
    stats.drafts = draft_stats.drafts;
    stats.drafted_tokens = draft_stats.drafted;
    stats.accepted_tokens = draft_stats.accepted;
    return completion;
  } catch (RequestCancelled& cancelled) {
    // The prompt stays cached; the answer's cells are dropped as the next request would.
    cache.drop_from(request.pos);
    cancelled.prompt_tokens = prompt_tokens;
    throw;
  } catch (...) {
    cache.forget();
    throw;
  }
}

LlamaChatModel::LlamaChatModel(std::unique_ptr<State> state) : state_(std::move(state)) {}
LlamaChatModel::~LlamaChatModel() = default;

std::unique_ptr<LlamaChatModel> LlamaChatModel::load(const std::string& model_file,
                                                     const std::optional<std::string>& projector_file,
                                                     const LlamaOptions& options) {
  _init_backend();
  // An engine assertion from here on is a load failure of the file being loaded.
  const EngineLoading loading(model_file);
  auto state = std::make_unique<State>();
  state->options = options;
  state->options.line_unit_tokens = _line_unit_tokens(options.line_unit_tokens);
  // One thread a physical core of the CPUs the process may run on unless the caller names them
  // (SIDECARS_THREADS). ggml's threads wait for one another at every step of a computation by
  // spinning, so threads beyond the cores that are free do not just share them: each step waits
  // out a thread that lost its core. Two engines with a thread a core each, on the same cores at
  // once, measured more than 100 times slower than one alone; a host that runs both sidecars'
  // models at once, or beside other heavy work, gives each its share.
  // Where the caller names none, the count follows the cores that other work leaves free
  // (shared/engine/llama/core_share.h), from evaluation to evaluation.
  state->threads = options.threads > 0 ? options.threads : _physical_cores();
  state->share = CoreShare(options.threads, state->threads,
                           options.cpu_times_hook ? options.cpu_times_hook : std::function(cpu_times));  // first reading: now
  state->applied_threads = state->threads;

  // llama.cpp's log is read while the model loads (see _load_log), and silent again after.
  llama_log_set(_load_log, &state->placement);
  struct SilentAgain {
    ~SilentAgain() { llama_log_set(_silent_log, nullptr); }
  } silent_again;

  llama_model_params model_params = llama_model_default_params();
  model_params.n_gpu_layers = -1;  // every layer on the GPU where one is built in
  _check_model_file(model_file);
  state->model.reset(llama_model_load_from_file(model_file.c_str(), model_params));
  if (state->model == nullptr) throw InternalError("Failed to load model from " + model_file);
  state->vocab = llama_model_get_vocab(state->model.get());

  llama_context_params context_params = llama_context_default_params();
  context_params.n_ctx = CONTEXT_TOKENS;
  if (options.unit_tokens < 1) throw InternalError("evaluation units must hold at least one token");
  context_params.n_batch = static_cast<uint32_t>(options.unit_tokens);
  context_params.n_ubatch = static_cast<uint32_t>(options.unit_tokens);
  context_params.flash_attn_type = _flash_attention(options.flash_attention);
  state->placement.flash_attention = context_params.flash_attn_type == LLAMA_FLASH_ATTN_TYPE_ENABLED;
  context_params.n_seq_max = 1;
  context_params.n_threads = state->threads;
  context_params.n_threads_batch = state->threads;
  context_params.no_perf = true;
  context_params.abort_callback = _abort_evaluation;
  context_params.abort_callback_data = &state->progress;
  state->ctx.reset(llama_init_from_model(state->model.get(), context_params));
  if (state->ctx == nullptr)
    throw InternalError("Failed to create a context of " + std::to_string(CONTEXT_TOKENS) + " tokens for " +
                        model_file);
  state->n_ctx = llama_n_ctx(state->ctx.get());
  state->batch.reset(llama_batch_ext_init(state->ctx.get()));
  state->cache.attach(state->ctx.get(), options.kept_prompt_bytes);

  if (projector_file) {
    const EngineLoading loading_projector(*projector_file);
    state->encoder.load(*projector_file, state->model.get(), state->threads, state->progress, options.encoder_node_hook,
                        state->placement);
    if (state->share.follows()) state->encoder.follow(&state->share);
  }
  // The model's own template, rendered as llama.cpp's server renders it; mtmd puts each image's
  // tokens (and the wraps its format has) where the image stands in the messages.
  state->chat_template = ChatTemplate::for_model(state->model.get(), options.thinking);
  state->warm_up();
  _settle_placement(state->placement, llama_model_n_layer(state->model.get()));
  if (state->share.follows() && options.log) {
    options.log("Threads: up to " + std::to_string(state->threads) +
                " (a physical core each), fewer while other work takes cores; SIDECARS_THREADS fixes the count");
  }
  if (options.log_prompt && options.log) {
    options.log("Engine: " + describe_placement(state->placement, state->options) + " | template " +
                state->chat_template.description());
  }
  release_free_memory();
  return std::unique_ptr<LlamaChatModel>(new LlamaChatModel(std::move(state)));
}

ChatCompletion LlamaChatModel::complete(const std::vector<ChatMessage>& messages, const JsonValue& max_tokens,
                                        double temperature, const std::vector<std::string>& stop,
                                        const Work& work) {
  State& s = *state_;
  s.progress.begin(work);
  // The work is the caller's for this call only.
  struct WorkEnds {
    WorkProgress& progress;
    ~WorkEnds() { progress.end(); }
  } work_ends{s.progress};
  const int64_t limit = _max_tokens_value(max_tokens);
  _check_temperature(temperature);

  // format the messages with the chat template
  std::vector<std::string> images;
  const std::vector<Piece> pieces = _prompt_pieces(messages, s.vocab, s.encoder.context(), s.chat_template, images);

  // cut the prompt into evaluation units
  std::vector<mtmd::input_chunks_ptr> chunks;
  const std::vector<Unit> units =
      _prompt_units(pieces, images, s.vocab, s.encoder.context(), chunks, s.options.unit_tokens, s.options.line_unit_tokens);
  if (!images.empty()) release_free_memory();
  const int64_t prompt_tokens = s.check_prompt(units);

  // keep the units the cache already holds
  s.stats = {};
  const size_t reused = s.cache.keep(units, s.options.prefix_reuse, s.stats);
  s.stats.prompt_tokens = prompt_tokens;
  s.stats.units = static_cast<int>(units.size());
  s.stats.reused_units = static_cast<int>(reused);
  for (size_t i = 0; i < reused; ++i) s.stats.reused_tokens += units[i].n_tokens;
  for (const Unit& unit : units) s.stats.unit_shapes.push_back({unit.n_tokens, unit.image});
  s.progress.prompt(units, reused, s.encoder.store());

  try {
    // evaluate the rest of the prompt
    const double prompt_start = monotonic_seconds();
    s.evaluate_prompt(units, reused);
    s.stats.prompt_seconds = seconds_since(prompt_start);
    s.stats.logits_digest = s.logits_digest();
    if (s.options.log_prompt && s.options.log) {
      s.options.log("Prompt: " + std::to_string(prompt_tokens) + " tokens, " + std::to_string(s.stats.reused_tokens) +
          " reused, " + std::to_string(s.stats.evaluated_tokens) + " evaluated in " +
          render_fixed(s.stats.prompt_seconds, 3) + "s" +
          (s.encoder.context() != nullptr ? ", encoder " + render_fixed(s.stats.encode_seconds, 3) + "s" : "") +
          ", kept " + std::to_string(s.stats.kept_tokens) + " in " + render_fixed(s.stats.keep_seconds, 3) + "s" +
          ", restored " + std::to_string(s.stats.restored_tokens) + " in " +
          render_fixed(s.stats.restore_seconds, 3) + "s, logits " + _hex(s.stats.logits_digest));
    }

    // sample the answer until it stops
    const double generation_start = monotonic_seconds();
    const llama_sampler_ptr sampler =
        s.options.sampler_hook ? llama_sampler_ptr(s.options.sampler_hook()) : _make_sampler(temperature, s.options.seed);
    ChatCompletion completion = s.generate(sampler.get(), units, prompt_tokens, limit, stop, temperature == 0.0, work);
    s.stats.generation_seconds = seconds_since(generation_start);
    return completion;
  } catch (RequestCancelled& cancelled) {
    cancelled.prompt_total = prompt_tokens;
    throw;
  }
}

LlamaChatModel::PromptView LlamaChatModel::view_prompt(const std::vector<ChatMessage>& messages) {
  State& s = *state_;
  std::vector<std::string> images;
  PromptView view;
  for (const Piece& piece : _prompt_pieces(messages, s.vocab, s.encoder.context(), s.chat_template, images)) {
    view.text += piece.kind == Piece::IMAGE ? "<image>" : piece.text;
    if (s.encoder.context() == nullptr) {
      view.tokens += static_cast<int64_t>(_tokenize(s.vocab, piece.text, piece.kind == Piece::SPECIAL).size());
    }
  }
  return view;
}

const LlamaStats& LlamaChatModel::last_stats() const { return state_->stats; }
bool LlamaChatModel::has_projector() const { return state_->encoder.context() != nullptr; }
bool LlamaChatModel::encoder_flash_attention() const { return state_->placement.encoder_flash_attention; }
const LlamaPlacement& LlamaChatModel::placement() const { return state_->placement; }
const LlamaOptions& LlamaChatModel::options() const { return state_->options; }

std::string describe_placement(const LlamaPlacement& placement, const LlamaOptions& options) {
  std::string text = placement.device;
  if (!placement.description.empty() && placement.description != placement.device) {
    text += " (" + placement.description + ")";
  }
  text += " | layers " + std::to_string(placement.layers_on_device) + "/" + std::to_string(placement.layers);
  if (placement.weights_moved > 0) {
    text += ", " + std::to_string(placement.weights_moved) + " weights elsewhere (" + placement.first_weight_moved +
            (placement.weights_moved > 1 ? ", ..." : "") + ")";
  }
  text += " | flash attention " + _on_off(placement.flash_attention) + " | drafting " + _on_off(options.draft) +
          " | line units " + std::to_string(options.line_unit_tokens);
  if (!placement.encoder_device.empty()) {
    text += " | encoder " + placement.encoder_device + ", flash attention " +
            _on_off(placement.encoder_flash_attention);
  }
  return text;
}
int LlamaChatModel::threads() const { return state_->threads; }

LlamaOptions llama_options(const EngineSettings& settings, bool images) {
  if (!settings.faults.empty()) throw InternalError(settings.faults.front());
  LlamaOptions options;
  options.draft = _drafting_pays(settings.draft);
  options.flash_attention = settings.flash_attention;
  options.log_prompt = settings.log_prompt;
  options.threads = settings.threads;
  options.thinking = settings.thinking;
  if (settings.kept_prompt_mib) {
    options.kept_prompt_bytes = *settings.kept_prompt_mib << 20;
  } else {
    options.kept_prompt_bytes = images ? KEPT_PROMPT_BYTES_WITH_IMAGES : KEPT_PROMPT_BYTES;
  }
  return options;
}

std::unique_ptr<ChatModel> ChatModel::open(const std::string& model_file,
                                           const std::optional<std::string>& projector_file,
                                           const EngineSettings& settings, EngineLog log) {
  LlamaOptions options = llama_options(settings, projector_file.has_value());
  options.log = std::move(log);
  return LlamaChatModel::load(model_file, projector_file, options);
}

}  // namespace sidecar
