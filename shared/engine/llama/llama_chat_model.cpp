// The chat model on llama.cpp: loading, and completions in the steps of llama.cpp's
// simple-chat example: format the messages, cut the prompt into units, keep the units the
// cache already holds, evaluate the rest, sample the answer token by token, stop. Prompt
// formatting is in shared/engine/llama/prompt_units.cpp; shared/engine/llama/llama_chat_model.h has the evaluation
// scheme.
#include "shared/engine/llama/llama_chat_model.h"

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ggml-backend.h"
#include "llama-cpp.h"
#include "mtmd-helper.h"
#include "mtmd.h"
#include "shared/engine/chat_model.h"
#include "shared/engine/chat_model_input.h"
#include "shared/engine/llama/engine_failure.h"
#include "shared/engine/llama/generate.h"
#include "shared/engine/llama/image_store.h"
#include "shared/engine/llama/checks/model_check.h"
#include "shared/engine/llama/checks/projector_check.h"
#include "shared/engine/llama/prompt_store.h"
#include "shared/engine/llama/prompt_units.h"
#include "shared/engine/llama/work_progress.h"
#include "shared/platform/platform.h"
#include "shared/text/render.h"

namespace sidecar {

namespace {

void _silent_log(ggml_log_level, const char*, void*) {}

// The free pages of the heap go back to the system after loading and after preparing a
// screenshot (release_free_memory). glibc keeps memory freed inside its heap resident for reuse,
// and after large blocks have been freed it serves blocks of up to 32 MiB from the heap too: the
// temporaries of loading (about 50 MB with a real-size projector) and of preparing a screenshot
// (its decoded pixels and their copy, 15 MB for a phone screenshot) would otherwise stay
// resident beside the buffers the image encoder then fills.

// llama.cpp's back ends are set up once per process, with its diagnostic output off. Where
// they are modules loaded at run time (the portable build), they are taken from the
// executable's own folder only, never from the working directory, which the host chooses
// and which may hold anything.
void _init_backend() {
  static std::once_flag once;
  std::call_once(once, [] {
    llama_log_set(_silent_log, nullptr);
    mtmd_helper_log_set(_silent_log, nullptr);
#if defined(GGML_BACKEND_DL)
    const std::string dir = executable_dir();
    if (!dir.empty()) ggml_backend_load_all_from_path(dir.c_str());
#endif
    llama_backend_init();
  });
}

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

// Stops between two steps of a completion when the work says so: a gone host ends the call as
// a response that cannot be written would, a cancel as RequestCancelled.
void _check_stop(const Work& work) {
  switch (work.check()) {
    case Stop::HOST_GONE:
      throw HostGone("stopped generating: the host is gone (standard output closed or parent process ended)");
    case Stop::CANCELLED:
      throw RequestCancelled();
    case Stop::NONE:
      break;
  }
}

// A non-zero result of an evaluation: the abort callback's stop for a gone host or a cancel,
// or a fault of the model, described by `what`.
void _check_evaluated(int32_t result, const char* what, const Work& work) {
  if (result == 0) return;
  _check_stop(work);
  throw InternalError(std::string(what) + " (code " + std::to_string(result) + ")");
}

// Whether greedy answers are drafted: EngineSettings::draft (SIDECARS_DRAFT) decides where set;
// otherwise only where the model runs on a GPU. There a batch of a few tokens costs about one step, so every
// accepted draft is time saved; on CPU cores a batch costs nearly as much per token as single
// tokens do, and drafting measured no faster on copying answers and about 10% slower on
// answers that copy little (docs/engine-benchmark.md).
bool _gpu_present() {
  _init_backend();
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    const enum ggml_backend_dev_type type = ggml_backend_dev_type(ggml_backend_dev_get(i));
    if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU) return true;
  }
  return false;
}

bool _drafting_pays(std::optional<bool> setting) { return setting ? *setting : _gpu_present(); }

// Flash attention. On a GPU llama.cpp's own choice ("auto": on where the back end supports it).
// On CPU cores it is off: ggml's CPU flash-attention kernel is faster only over a short cache,
// and our prompts start deep (a host's system prompt alone is ~1,500 tokens). Measured through
// our engine on a Qwen3-0.6B-shaped Q4_K_M model, 2 threads (bench/depth_bench.cpp,
// docs/engine-benchmark.md): with it on, generation at a depth of 2,000 tokens ran at 0.68 times
// the rate with it off (18.1 against 26.5 tokens/s) and prompt evaluation there at 0.87 times;
// its lead at depth 0 (1.18 times for the prompt) is gone by depth 500. Either way the KV cache
// stays F16, so answers do not change.
llama_flash_attn_type _flash_attention(FlashAttention choice) {
  switch (choice) {
    case FlashAttention::ON:
      return LLAMA_FLASH_ATTN_TYPE_ENABLED;
    case FlashAttention::OFF:
      return LLAMA_FLASH_ATTN_TYPE_DISABLED;
    case FlashAttention::BY_DEVICE:
      break;
  }
  return _gpu_present() ? LLAMA_FLASH_ATTN_TYPE_AUTO : LLAMA_FLASH_ATTN_TYPE_DISABLED;
}

// Units by line. A unit of a page that changes partway ends at the first line start once it
// holds this many tokens, so that a warm step evaluates what changed plus at most one such
// unit. Smaller units reuse more and cost more per token: on CPU cores the batch hardly
// matters above a few dozen tokens (ggml's quantized matrix products are computed a row at a
// time), so the CPU takes LINE_UNIT_TOKENS, chosen from bench/depth_bench.cpp's batch table
// (docs/engine-benchmark.md). A GPU is another matter: a batch of 64 leaves most of its cores
// idle and each evaluation has a fixed launch cost, so there a unit takes 128 tokens before a
// line may end it.
int _line_unit_tokens(int asked) {
  if (asked != 0) return asked;
  return _gpu_present() ? 128 : LINE_UNIT_TOKENS;
}

// llama.cpp's log while the model and its context load and warm up, read for where the work
// runs: the device each layer is given, the weights not put where their layer's device would
// have them first (the token embeddings, which stay in the CPU's memory, and any weight the
// device cannot take), and flash attention where llama.cpp decides it ("auto").
void _load_log(ggml_log_level, const char* text, void* placement_data) {
  LlamaPlacement& placement = *static_cast<LlamaPlacement*>(placement_data);
  int layer = 0;
  char device[128];
  if (std::sscanf(text, "load_tensors: layer %d assigned to device %127[^,]", &layer, device) == 2) {
    placement.layer_devices.emplace_back(layer, device);
  } else if (const char* others = std::strstr(text, ") (and "); others != nullptr &&
                                                              std::strstr(text, "cannot be used with preferred buffer type")) {
    placement.weights_moved += 1 + static_cast<int>(std::strtol(others + 7, nullptr, 10));
    char name[128];
    if (const char* quote = std::strchr(text, '\''); quote != nullptr && std::sscanf(quote, "'%127[^']'", name) == 1) {
      placement.first_weight_moved = name;
    }
  } else if (std::strstr(text, "Flash Attention enabled") != nullptr) {
    placement.flash_attention = true;
  } else if (std::strstr(text, "Flash Attention not supported") != nullptr) {
    placement.flash_attention = false;
  }
}

std::string _hex(uint64_t value) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) text[static_cast<size_t>(i)] = DIGITS[value & 15];
  return text;
}

// mtmd's log while the projector loads, read for the encoder's back end and for whether its
// attention runs as flash attention (its warm-up says).
void _encoder_log(ggml_log_level, const char* text, void* placement_data) {
  LlamaPlacement& placement = *static_cast<LlamaPlacement*>(placement_data);
  char backend[128];
  if (std::strstr(text, "flash attention is enabled") != nullptr) placement.encoder_flash_attention = true;
  if (std::strstr(text, "flash attention is disabled") != nullptr) placement.encoder_flash_attention = false;
  if (const char* at = std::strstr(text, "CLIP using "); at != nullptr && std::sscanf(at, "CLIP using %127s", backend) == 1) {
    placement.encoder_device = backend;
  }
}

// The device most layers were given, and how many, from the load log's assignments (layer
// n_layer is the output layer, which llama.cpp assigns with the last).
void _settle_placement(LlamaPlacement& placement, int n_layer) {
  placement.layers = n_layer;
  std::vector<std::pair<std::string, int>> counts;
  for (const auto& assigned : placement.layer_devices) {
    if (assigned.first >= n_layer) continue;
    const std::string& device = assigned.second;
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == device; });
    if (it == counts.end()) counts.emplace_back(device, 1);
    else ++it->second;
  }
  placement.device = "CPU";
  placement.layers_on_device = 0;
  for (const auto& [device, count] : counts) {
    if (count <= placement.layers_on_device) continue;
    placement.device = device;
    placement.layers_on_device = count;
  }
  ggml_backend_dev_t dev = ggml_backend_dev_by_name(placement.device.c_str());
  placement.description = dev != nullptr ? ggml_backend_dev_description(dev) : "";
}

std::string _on_off(bool on) { return on ? "on" : "off"; }

}  // namespace

// Everything the model holds. The handles are released in reverse order: the batch, the
// projector, the context, then the model they were made from.
struct LlamaChatModel::State {
  LlamaOptions options;
  llama_model_ptr model;
  llama_context_ptr ctx;
  mtmd::context_ptr mctx;  // null for a text model
  llama_batch_ext_ptr batch;
  const llama_vocab* vocab = nullptr;  // owned by the model
  std::string chat_template;           // the model's own, or ChatML for the Qwen3-VL format
  int threads = 1;
  int64_t n_ctx = 0;
  std::vector<Unit> cached;    // units whose results the KV cache holds, in order
  PromptStore prompts;         // the prompts kept for the host to come back to
  ImageStore images;  // the encoder's outputs for the last images
  WorkProgress progress;       // the call under way's work and progress
  EncoderWatch encoder_watch;  // the image encoder's evaluation callback's
  LlamaPlacement placement;
  LlamaStats stats;

  void forget_cache() {
    llama_memory_clear(llama_get_memory(ctx.get()), false);
    cached.clear();
  }

  int64_t check_prompt(const std::vector<Unit>& units) const;
  size_t keep_cached(const std::vector<Unit>& units);
  std::unique_ptr<uint8_t[]> copy_cached(size_t keep_units, const std::vector<Unit>& live, const KeptPrompt* except,
                                         size_t& bytes, size_t& capacity);
  bool restore(const KeptPrompt& kept);
  void evaluate_prompt(const std::vector<Unit>& units, size_t reused);
  void evaluate(const Unit& unit, bool logits);
  float* encode(const Unit& unit);
  void warm_up();
  int32_t decode_tokens(const std::vector<llama_token>& tokens, llama_pos pos, size_t logits_from,
                        const char* batching_failure);
  uint64_t logits_digest() const;
  ChatCompletion generate(llama_sampler* sampler, const std::vector<Unit>& units, int64_t prompt_tokens, int64_t limit,
                          const std::vector<std::string>& stop, bool greedy);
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

// Keeps the leading units the cache already holds, or those of a kept prompt that matches
// further, brought back into the cache; removes everything after them from the cache, and
// answers how many were kept. The last unit is always evaluated again. The live prompt is kept
// first when the request would drop most of it (shared/engine/llama/prompt_store.h).
size_t LlamaChatModel::State::keep_cached(const std::vector<Unit>& units) {
  size_t reused = 0;
  if (options.prefix_reuse) {
    const size_t limit = units.size() - 1;
    reused = std::min(_matching_units(units, cached), limit);
    size_t matched = 0;
    KeptPrompt* kept = _find_kept(prompts, units, limit, reused, matched);
    std::vector<Unit> leaving;
    std::vector<Unit> seen;
    std::unique_ptr<uint8_t[]> state;
    size_t bytes = 0;
    size_t capacity = 0;
    const size_t worth = reused < cached.size() && _drops_most_of(cached, reused)
                             ? _units_worth_keeping(prompts, cached, reused)
                             : 0;
    if (worth > 0) {
      const double start = monotonic_seconds();
      seen = cached;
      state = copy_cached(worth, seen, kept, bytes, capacity);
      if (state != nullptr) {
        leaving = cached;
        stats.kept_tokens = _cells_of(cached, cached.size());
        stats.keep_seconds = seconds_since(start);
      }
    }
    if (kept != nullptr) {
      const double start = monotonic_seconds();
      if (restore(*kept)) {
        reused = matched;
        stats.restored_tokens = _cells_of(cached, cached.size());
        stats.restore_seconds = seconds_since(start);
      } else {
        // a state that cannot be brought back is of no use kept
        std::erase_if(prompts.prompts, [&](const KeptPrompt& p) { return &p == kept; });
        reused = 0;
      }
    }
    if (state != nullptr) _keep(prompts, std::move(leaving), std::move(seen), std::move(state), bytes, capacity);
  }
  if (reused == 0 || !llama_memory_seq_rm(llama_get_memory(ctx.get()), 0, units[reused].pos_start, -1)) {
    forget_cache();
    reused = 0;
  }
  cached.resize(reused);
  return reused;
}

// A copy of the cache's state holding exactly its first `keep_units` units (the rest, and the last
// answer's cells, are dropped first: the request drops them anyway), written into the buffer of
// the kept prompt it replaces where that one fits (one of the method of `live`, the cache's whole
// prompt, other than `except`, which the request is about to bring back); its size and its
// buffer's. nullptr when the store would not keep it or the engine cannot write it.
std::unique_ptr<uint8_t[]> LlamaChatModel::State::copy_cached(size_t keep_units, const std::vector<Unit>& live,
                                                              const KeptPrompt* except, size_t& bytes,
                                                              size_t& capacity) {
  llama_memory_t memory = llama_get_memory(ctx.get());
  keep_units = std::min(keep_units, cached.size());
  if (keep_units == 0) return nullptr;
  const Unit& last = cached[keep_units - 1];
  if (!llama_memory_seq_rm(memory, 0, last.pos_start + last.n_pos, -1)) return nullptr;
  cached.resize(keep_units);
  bytes = llama_state_seq_get_size_ext(ctx.get(), 0, LLAMA_STATE_SEQ_FLAGS_NONE);
  if (!_fits(prompts, bytes)) return nullptr;
  std::unique_ptr<uint8_t[]> state = _take_buffer(prompts, live, except, bytes, capacity);
  if (state == nullptr) {
    state.reset(new uint8_t[bytes]);
    capacity = bytes;
  }
  if (llama_state_seq_get_data_ext(ctx.get(), state.get(), bytes, 0, LLAMA_STATE_SEQ_FLAGS_NONE) != bytes) {
    return nullptr;
  }
  return state;
}

// Brings a kept prompt back into the emptied cache, where its cells land on the first cells in
// order, as a cold run puts them. On failure the cache is left empty.
bool LlamaChatModel::State::restore(const KeptPrompt& kept) {
  forget_cache();
  if (llama_state_seq_set_data_ext(ctx.get(), kept.state.get(), kept.bytes, 0, LLAMA_STATE_SEQ_FLAGS_NONE) !=
      kept.bytes) {
    forget_cache();
    return false;
  }
  cached = kept.units;
  return true;
}

// Evaluates the units after the kept ones, logits for the last; the cache then holds them all.
// A cancel keeps the units evaluated whole and drops the one it stopped in, so that the cache
// is what it would be had the request asked for only those units.
void LlamaChatModel::State::evaluate_prompt(const std::vector<Unit>& units, size_t reused) {
  size_t i = reused;
  try {
    for (; i < units.size(); ++i) {
      progress.unit(units[i], units[i].image && !_holds_image(images, units[i]));
      evaluate(units[i], i + 1 == units.size());
      progress.unit_done();
      stats.evaluated_tokens += units[i].n_tokens;
      Unit kept = units[i];
      kept.chunk = nullptr;
      cached.push_back(std::move(kept));
    }
  } catch (RequestCancelled& cancelled) {
    if (!llama_memory_seq_rm(llama_get_memory(ctx.get()), 0, units[i].pos_start, -1)) forget_cache();
    cancelled.prompt_tokens = stats.reused_tokens + stats.evaluated_tokens;
    throw;
  } catch (...) {
    forget_cache();
    throw;
  }
}

void LlamaChatModel::State::evaluate(const Unit& unit, bool logits) {
  int32_t result = 0;
  if (unit.image) {
    if (logits) throw InternalError("a prompt cannot end with an image");
    // An image seen lately is not encoded again. Either way its embeddings are the encoder's
    // output, unchanged, so that a warm image runs exactly what a cold one does.
    float* embeddings = nullptr;
    if (StoredImage* stored = _find_image(images, unit); stored != nullptr) {
      ++stats.stored_images;
      embeddings = _embeddings(*stored, mtmd_get_output_embd(mctx.get()));
    } else {
      embeddings = encode(unit);
      // A cancel that came as the encoder finished stops here (the whole encoding stays stored).
      _check_stop(progress.work());
    }
    // The image's tokens are evaluated in batches of the unit size, like text: on CPU cores a
    // larger batch was no faster at the depths of a screenshot's tokens (docs/engine-benchmark.md),
    // and LlamaOptions::unit_tokens sets both where a back end wants larger batches.
    const double decode_start = monotonic_seconds();
    llama_pos end = 0;
    result = mtmd_helper_decode_image_chunk(mctx.get(), ctx.get(), unit.chunk, embeddings,
                                            unit.pos_start, 0, options.unit_tokens, &end, nullptr, nullptr);
    stats.image_decode_seconds += seconds_since(decode_start);
    if (result == 0 && end != unit.pos_start + unit.n_pos) result = -100;
  } else {
    const size_t n = unit.tokens.size();
    result = decode_tokens(unit.tokens, unit.pos_start, logits ? n - 1 : n, "prompt token could not be batched");
  }
  _check_evaluated(result, "the model failed to evaluate the prompt", progress.work());
}

// Runs the image encoder on the unit's image and answers its output, in mtmd's output buffer
// until the next image is encoded. The store first copies out the image that buffer held, if
// it keeps it.
float* LlamaChatModel::State::encode(const Unit& unit) {
  const size_t count = static_cast<size_t>(unit.n_tokens) * static_cast<size_t>(llama_model_n_embd_inp(model.get()));
  _before_encoding(images, unit, count, mtmd_get_output_embd(mctx.get()));
  const double start = monotonic_seconds();
  _encoder_pass_begins(encoder_watch);
  const int32_t result = mtmd_encode_chunk(mctx.get(), unit.chunk);
  const bool stopped = _encoder_pass_ends(encoder_watch);
  stats.encode_seconds += seconds_since(start);
  if (stopped) {
    // Cut short by a cancel or a gone host (the encoder answers success all the same): its
    // output is not the image's, so it is neither stored nor evaluated.
    _check_stop(progress.work());
    throw RequestCancelled();
  }
  if (result != 0) throw InternalError("the image could not be encoded (code " + std::to_string(result) + ")");
  ++stats.encoded_images;
  _encoded(images, unit, count);
  return mtmd_get_output_embd(mctx.get());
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
  const int32_t result = decode_tokens(tokens, 0, tokens.size() - 1, "the warm-up could not be batched");
  llama_synchronize(ctx.get());
  llama_memory_clear(llama_get_memory(ctx.get()), true);
  _check_evaluated(result, "the model failed its first evaluation", progress.work());
}

// Evaluates the tokens in one batch at consecutive positions from `pos`, with logits for those
// from index logits_from on; answers llama.cpp's result.
int32_t LlamaChatModel::State::decode_tokens(const std::vector<llama_token>& tokens, llama_pos pos, size_t logits_from,
                                             const char* batching_failure) {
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
                                               const std::vector<std::string>& stop, bool greedy) {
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
    if (!llama_memory_seq_rm(llama_get_memory(ctx.get()), 0, request.pos, -1)) forget_cache();
    cancelled.prompt_tokens = prompt_tokens;
    throw;
  } catch (...) {
    forget_cache();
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
  state->prompts.max_bytes = options.kept_prompt_bytes;
  state->options.line_unit_tokens = _line_unit_tokens(options.line_unit_tokens);
  // One thread a physical core of the CPUs the process may run on unless the caller names them
  // (SIDECARS_THREADS). ggml's threads wait for one another at every step of a computation by
  // spinning, so threads beyond the cores that are free do not just share them: each step waits
  // out a thread that lost its core. Two engines with a thread a core each, on the same cores at
  // once, measured more than 100 times slower than one alone; a host that runs both sidecars'
  // models at once, or beside other heavy work, gives each its share.
  state->threads = options.threads > 0 ? options.threads : _physical_cores();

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

  if (projector_file) {
    const EngineLoading loading_projector(*projector_file);
    // mtmd stops the process on an assertion for a projector its encoder cannot run.
    state->encoder_watch.layers = _check_projector_file(*projector_file, llama_model_n_embd(state->model.get()));
    state->encoder_watch.node_hook = options.encoder_node_hook;
    state->encoder_watch.progress = &state->progress;
    mtmd_context_params mtmd_params = mtmd_context_params_default();
    mtmd_params.use_gpu = true;
    mtmd_params.print_timings = false;
    // The encoder runs on the same cores as the language model (one per physical core), as
    // llama.cpp's own tools do; the two never run at once.
    mtmd_params.n_threads = state->threads;
    // The image encoder keeps flash attention, whatever the language model's context does on
    // CPU cores: a phone screenshot is about 10,000 patches, and without it the attention
    // holds its whole score matrices over them (a real-size screenshot measured 8.1 GB resident
    // against 1.5 GB with it, and encoded in 1.5 times the time). ENABLED rather than AUTO:
    // AUTO turns it off on a back end without a kernel for the encoder's shapes, while
    // ENABLED keeps it and runs that operation on the CPU there.
    mtmd_params.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_ENABLED;
    // The encoder's evaluation callback: its stop on a cancel and its progress.
    mtmd_params.cb_eval = _encoder_eval;
    mtmd_params.cb_eval_user_data = &state->encoder_watch;
    mtmd_log_set(_encoder_log, &state->placement);
    state->mctx.reset(mtmd_init_from_file(projector_file->c_str(), state->model.get(), mtmd_params));
    mtmd_log_set(_silent_log, nullptr);
    if (state->mctx == nullptr) throw InternalError("Failed to load mmproj from " + *projector_file);
    if (!mtmd_support_vision(state->mctx.get())) throw InternalError("mmproj file takes no images: " + *projector_file);
    // The Qwen3-VL chat format is ChatML; mtmd wraps each image in the vision tokens.
    state->chat_template = "chatml";
  } else {
    const char* tmpl = llama_model_chat_template(state->model.get(), nullptr);
    if (tmpl == nullptr) throw InternalError("Model file has no chat template: " + model_file);
    state->chat_template = tmpl;
  }
  llama_chat_message probe[2] = {{"system", "s"}, {"user", "u"}};
  char probe_out[256];
  if (llama_chat_apply_template(state->chat_template.c_str(), probe, 2, true, probe_out, sizeof probe_out) < 0) {
    throw InternalError("Model's chat template is not supported: " + model_file);
  }
  state->warm_up();
  _settle_placement(state->placement, llama_model_n_layer(state->model.get()));
  if (options.log_prompt && options.log) options.log("Engine: " + describe_placement(state->placement, state->options));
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
  const std::vector<Piece> pieces = _prompt_pieces(messages, s.vocab, s.mctx.get(), s.chat_template, images);

  // cut the prompt into evaluation units
  std::vector<mtmd::input_chunks_ptr> chunks;
  const std::vector<Unit> units =
      _prompt_units(pieces, images, s.vocab, s.mctx.get(), chunks, s.options.unit_tokens, s.options.line_unit_tokens);
  if (!images.empty()) release_free_memory();
  const int64_t prompt_tokens = s.check_prompt(units);

  // keep the units the cache already holds
  s.stats = {};
  const size_t reused = s.keep_cached(units);
  s.stats.prompt_tokens = prompt_tokens;
  s.stats.units = static_cast<int>(units.size());
  s.stats.reused_units = static_cast<int>(reused);
  for (size_t i = 0; i < reused; ++i) s.stats.reused_tokens += units[i].n_tokens;
  for (const Unit& unit : units) s.stats.unit_shapes.push_back({unit.n_tokens, unit.image});
  s.progress.prompt(units, reused, s.images);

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
          (s.mctx != nullptr ? ", encoder " + render_fixed(s.stats.encode_seconds, 3) + "s" : "") +
          ", kept " + std::to_string(s.stats.kept_tokens) + " in " + render_fixed(s.stats.keep_seconds, 3) + "s" +
          ", restored " + std::to_string(s.stats.restored_tokens) + " in " +
          render_fixed(s.stats.restore_seconds, 3) + "s, logits " + _hex(s.stats.logits_digest));
    }

    // sample the answer until it stops
    const double generation_start = monotonic_seconds();
    const llama_sampler_ptr sampler = _make_sampler(temperature, s.options.seed);
    ChatCompletion completion = s.generate(sampler.get(), units, prompt_tokens, limit, stop, temperature == 0.0);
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
  for (const Piece& piece : _prompt_pieces(messages, s.vocab, s.mctx.get(), s.chat_template, images)) {
    view.text += piece.kind == Piece::IMAGE ? "<image>" : piece.text;
    if (s.mctx == nullptr) {
      view.tokens += static_cast<int64_t>(_tokenize(s.vocab, piece.text, piece.kind == Piece::SPECIAL).size());
    }
  }
  return view;
}

const LlamaStats& LlamaChatModel::last_stats() const { return state_->stats; }
bool LlamaChatModel::has_projector() const { return state_->mctx != nullptr; }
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
