// The image encoder (shared/engine/llama/image_encoder.h).
#include "shared/engine/llama/image_encoder.h"

#include <algorithm>
#include <cstring>

#include "shared/engine/chat_model.h"
#include "shared/engine/llama/checks/projector_check.h"
#include "shared/platform/platform.h"

namespace sidecar {

namespace {

// The layer index at the end of a node's name ("ffn_out-12"), or -1.
int64_t _layer_of(const char* name) {
  const char* dash = std::strrchr(name, '-');
  if (dash == nullptr || dash == name || dash[1] == '\0') return -1;
  int64_t layer = 0;
  for (const char* p = dash + 1; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || layer > 100000) return -1;
    layer = layer * 10 + (*p - '0');
  }
  return layer;
}

}  // namespace

void ImageEncoder::load(const std::string& projector_file, const llama_model* model, int threads,
                        WorkProgress& progress, const std::function<void(int64_t nodes)>& node_hook,
                        LlamaPlacement& placement) {
  model_ = model;
  // mtmd stops the process on an assertion for a projector its encoder cannot run.
  watch_.layers = _check_projector_file(projector_file, llama_model_n_embd(model));
  watch_.node_hook = node_hook;
  watch_.progress = &progress;
  projector_file_ = projector_file;
  placement_ = &placement;
  mctx_.reset(open(threads));
  if (mctx_ == nullptr) throw InternalError("Failed to load mmproj from " + projector_file);
  if (!mtmd_support_vision(mctx_.get())) throw InternalError("mmproj file takes no images: " + projector_file);
}

// The encoder on `threads` threads; null when mtmd cannot load the projector.
mtmd_context* ImageEncoder::open(int threads) {
  mtmd_context_params mtmd_params = mtmd_context_params_default();
  mtmd_params.use_gpu = true;
  mtmd_params.print_timings = false;
  // The encoder runs on the same cores as the language model (one per physical core), as
  // llama.cpp's own tools do; the two never run at once.
  mtmd_params.n_threads = threads;
  // The image encoder keeps flash attention, whatever the language model's context does on
  // CPU cores: a phone screenshot is about 10,000 patches, and without it the attention
  // holds its whole score matrices over them (a real-size screenshot measured 8.1 GB resident
  // against 1.5 GB with it, and encoded in 1.5 times the time). ENABLED rather than AUTO:
  // AUTO turns it off on a back end without a kernel for the encoder's shapes, while
  // ENABLED keeps it and runs that operation on the CPU there.
  mtmd_params.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_ENABLED;
  // The encoder's evaluation callback: its stop on a cancel and its progress.
  mtmd_params.cb_eval = _encoder_eval;
  mtmd_params.cb_eval_user_data = &watch_;
  mtmd_log_set(_encoder_log, placement_);
  mtmd_context* context = mtmd_init_from_file(projector_file_.c_str(), model_, mtmd_params);
  mtmd_log_set(_silent_log, nullptr);
  if (context != nullptr) threads_ = threads;
  return context;
}

void ImageEncoder::share_cores() {
  if (share_ == nullptr) return;
  const int wanted = share_->threads();
  if (wanted == threads_) return;
  const int before = threads_;
  if (mtmd_context* context = open(wanted); context != nullptr) {
    mctx_.reset(context);
  } else {
    threads_ = before;  // the old one stays
  }
}

float* ImageEncoder::embeddings(const Unit& unit, LlamaStats& stats) {
  if (StoredImage* stored = _find_image(images_, unit); stored != nullptr) {
    ++stats.stored_images;
    return _embeddings(*stored, mtmd_get_output_embd(mctx_.get()));
  }
  float* embeddings = encode(unit, stats);
  // A cancel that came as the encoder finished stops here (the whole encoding stays stored).
  _check_stop(watch_.progress->work());
  return embeddings;
}

// Runs the image encoder on the unit's image and answers its output, in mtmd's output buffer
// until the next image is encoded. The store first copies out the image that buffer held, if
// it keeps it.
float* ImageEncoder::encode(const Unit& unit, LlamaStats& stats) {
  const size_t count = static_cast<size_t>(unit.n_tokens) * static_cast<size_t>(llama_model_n_embd_inp(model_));
  _before_encoding(images_, unit, count, mtmd_get_output_embd(mctx_.get()));
  const double start = monotonic_seconds();
  // After the store has copied out what the output buffer held: a new encoder has another.
  share_cores();
  stats.encoder_threads = threads_;
  _encoder_pass_begins(watch_);
  const int32_t result = mtmd_encode_chunk(mctx_.get(), unit.chunk);
  const bool stopped = _encoder_pass_ends(watch_);
  stats.encode_seconds += seconds_since(start);
  if (stopped) {
    // Cut short by a cancel or a gone host (the encoder answers success all the same): its
    // output is not the image's, so it is neither stored nor evaluated.
    _check_stop(watch_.progress->work());
    throw RequestCancelled();
  }
  if (result != 0) throw InternalError("the image could not be encoded (code " + std::to_string(result) + ")");
  ++stats.encoded_images;
  _encoded(images_, unit, count);
  return mtmd_get_output_embd(mctx_.get());
}

void _encoder_pass_begins(EncoderWatch& watch) {
  watch.watching = true;
  watch.stopped = false;
  watch.nodes = 0;
  watch.layer = 0;
  watch.heartbeat = std::make_unique<Heartbeat>(watch.progress->work().progress);
}

bool _encoder_pass_ends(EncoderWatch& watch) {
  watch.heartbeat.reset();
  watch.watching = false;
  if (watch.stopped) return true;
  watch.progress->encoder_done();
  return false;
}

bool _encoder_eval(ggml_tensor* tensor, bool ask, void* data) {
  auto& watch = *static_cast<EncoderWatch*>(data);
  // Outside a watched pass no node is asked for: the scheduler computes each split whole.
  if (ask) return watch.watching;
  ++watch.nodes;
  if (watch.node_hook) watch.node_hook(watch.nodes);
  // Once stopped, every node asked for after it (the first of each later split) is refused.
  if (watch.stopped) return false;
  if (watch.progress->work().check() != Stop::NONE) {
    watch.stopped = true;
    return false;
  }
  const int64_t layer = _layer_of(tensor->name);
  if (layer >= 0 && layer < watch.layers) watch.layer = std::max(watch.layer, layer);
  watch.progress->encoder_layer(watch.layer, watch.layers);
  return true;
}

}  // namespace sidecar
