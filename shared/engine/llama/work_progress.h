// What a completion tells the host of its progress ("$/progress", shared/channel/progress.h),
// and the image encoder's evaluation callback, which counts the encoder's progress and stops
// it midway when the request is cancelled. Used by shared/engine/llama/llama_chat_model.cpp only.
//
// The percentage of a completion: its prompt fills 0 to PROMPT_SHARE, in prompt work done
// against the prompt work to do (a text token evaluated counts 1, an image's token evaluated
// 1, and an image to encode ENCODER_WEIGHT more per token, spread over the encoder's layers);
// its answer fills the rest, by answer tokens against the token limit. Inside one long
// evaluation the share of a unit is estimated from the time it has taken against the time
// per token the last evaluations took, and never reaches the unit's end before the unit does.
// A second completion of the same request (a retry) starts again from 0; the channel keeps
// the percentage from going back.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ggml.h"
#include "shared/engine/llama/image_store.h"
#include "shared/engine/llama/prompt_units.h"

namespace sidecar {

inline constexpr double PROMPT_SHARE = 90.0;
// The image encoder's cost per image token against the language model's evaluation of that
// token: about the same with the models the vision sidecar is made for, on CPU cores (the
// real-size encoder takes some 0.07 s a token of a phone screenshot, docs/vision-benchmark.md,
// and an 8B language model's prompt evaluation 13 to 19 times the 0.6B shape's 0.006 s).
// The factor only shapes the bar.
inline constexpr double ENCODER_WEIGHT = 1.0;

inline constexpr const char* PHASE_ENCODER = "image encoder";
inline constexpr const char* PHASE_PROMPT = "prompt";
inline constexpr const char* PHASE_ANSWER = "answer";

// The prompt's units from `reused` on are to be evaluated; images the store holds are not
// encoded.
void _progress_prompt(const std::vector<Unit>& units, size_t reused, const ImageStore& store);
// A unit begins (`encode`: its image goes through the encoder first), and ends.
void _progress_unit(const Unit& unit, bool encode);
void _progress_unit_done();
// Called often inside an evaluation (the abort callback): a report when one is due.
void _progress_tick();
// The answer begins, with at most `limit` tokens; `tokens` of it are chosen.
void _progress_answer_begins(int64_t limit);
void _progress_answer(int64_t tokens);

// What the image encoder's evaluation callback sees of one pass.
struct EncoderWatch {
  int64_t layers = 0;       // the encoder's blocks (clip.vision.block_count); 0: unknown
  bool watching = false;    // a pass of the model's own is under way
  bool stopped = false;     // the pass was told to stop: its output is not the image's
  int64_t nodes = 0;        // nodes computed in this pass, as the callback saw them
  int64_t layer = 0;        // layers the pass has gone through, from the nodes' names
  // Called with the node count after each node (tests hold the encoder at a node with it).
  std::function<void(int64_t nodes)> node_hook;
};

// The callback (ggml_backend_sched_eval_callback, `data` an EncoderWatch). While a pass is
// watched it asks for every node, so that a stop waits only for the node under way: ggml's
// scheduler then computes the graph node by node and calls back after each one. There it counts
// the node, reports progress, and answers false once the host has cancelled the request or
// gone: the scheduler leaves the rest of that split uncomputed, and every later split (a graph
// over several back ends) stops at its first node. The encoder still returns success, so the
// caller learns from `stopped` that its output is partial.
bool _encoder_eval(ggml_tensor* tensor, bool ask, void* data);
// Around one pass (mtmd_encode_chunk): the end answers whether the pass was stopped. With
// progress on, a thread repeats the last report meanwhile (progress_heartbeat), since the
// callback gets no chance to report while one large node is computed.
void _encoder_pass_begins(EncoderWatch& watch);
bool _encoder_pass_ends(EncoderWatch& watch);

}  // namespace sidecar
