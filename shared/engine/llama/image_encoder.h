// The image encoder: the projector, loaded through mtmd beside the language model; its
// evaluation callback, which stops a pass midway when the work's stop check asks and reports the
// pass's progress; and the encodings of the last images (shared/engine/llama/image_store.h), so
// that an image seen lately is not encoded again. Used by shared/engine/llama/llama_chat_model.cpp
// only, which evaluates the embeddings this answers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ggml.h"
#include "llama.h"
#include "mtmd.h"
#include "shared/engine/llama/core_share.h"
#include "shared/engine/llama/image_store.h"
#include "shared/engine/llama/llama_stats.h"
#include "shared/engine/llama/placement.h"
#include "shared/engine/llama/prompt_units.h"
#include "shared/engine/llama/work_progress.h"

namespace sidecar {

// What the image encoder's evaluation callback sees of one pass.
struct EncoderWatch {
  int64_t layers = 0;       // the encoder's blocks (clip.vision.block_count); 0: unknown
  bool watching = false;    // a pass of the model's own is under way
  bool stopped = false;     // the pass was told to stop: its output is not the image's
  int64_t nodes = 0;        // nodes computed in this pass, as the callback saw them
  int64_t layer = 0;        // layers the pass has gone through, from the nodes' names
  // Called with the node count after each node (tests hold the encoder at a node with it).
  std::function<void(int64_t nodes)> node_hook;
  WorkProgress* progress = nullptr;  // the call's progress, and its work's stop check
  std::unique_ptr<Heartbeat> heartbeat;  // while a pass runs
};

// The callback (ggml_backend_sched_eval_callback, `data` an EncoderWatch). While a pass is
// watched it asks for every node, so that a stop waits only for the node under way: ggml's
// scheduler then computes the graph node by node and calls back after each one. There it counts
// the node, reports progress, and answers false once the host has cancelled the request or
// gone (the work's stop check): the scheduler leaves the rest of that split uncomputed, and every later split (a graph
// over several back ends) stops at its first node. The encoder still returns success, so the
// caller learns from `stopped` that its output is partial.
bool _encoder_eval(ggml_tensor* tensor, bool ask, void* data);
// Around one pass (mtmd_encode_chunk): the end answers whether the pass was stopped. With
// progress on, a thread repeats the last report meanwhile (ProgressSink::heartbeat), since the
// callback gets no chance to report while one large node is computed.
void _encoder_pass_begins(EncoderWatch& watch);
bool _encoder_pass_ends(EncoderWatch& watch);

class ImageEncoder {
 public:
  // Loads the projector for `model`, its encoder on `threads` threads, reporting its passes to
  // `progress` (and stopping on its work's stop check), `node_hook` called after each node; its
  // back end and flash attention, as mtmd's log says them, go to `placement`. Throws
  // InternalError when the projector cannot be used.
  void load(const std::string& projector_file, const llama_model* model, int threads, WorkProgress& progress,
            const std::function<void(int64_t nodes)>& node_hook, LlamaPlacement& placement);
  // Where the threads follow the free cores: each image's encoding asks `share` for its count
  // first, and the encoder is loaded again on that many where it differs from the count it runs
  // on (mtmd takes its threads when it loads; its output does not depend on them). The new one
  // is loaded before the old one goes, so that a failure leaves the old one in use.
  void follow(CoreShare* share) { share_ = share; }

  mtmd_context* context() const { return mctx_.get(); }  // null: no projector loaded
  const ImageStore& store() const { return images_; }

  // The embeddings of the image unit: the stored ones of an image seen lately, otherwise the
  // encoder's output for it (RequestCancelled or HostGone when the work says stop), counted in
  // `stats`. Either way they are the encoder's output, unchanged, so that a warm image runs
  // exactly what a cold one does.
  float* embeddings(const Unit& unit, LlamaStats& stats);

 private:
  float* encode(const Unit& unit, LlamaStats& stats);
  mtmd_context* open(int threads);
  void share_cores();

  mtmd::context_ptr mctx_;
  std::string projector_file_;
  int threads_ = 1;
  CoreShare* share_ = nullptr;
  LlamaPlacement* placement_ = nullptr;
  const llama_model* model_ = nullptr;
  ImageStore images_;  // the encoder's outputs for the last images
  EncoderWatch watch_;  // the evaluation callback's
};

}  // namespace sidecar
