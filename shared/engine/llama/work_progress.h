// What a completion tells its Work's progress sink (the channel makes "$/progress" of it), and
// the stop between two steps when the work's stop check asks. Used by the llama.cpp side: the
// model (shared/engine/llama/llama_chat_model.cpp) holds one WorkProgress, which serves the call
// under way, and the image encoder (shared/engine/llama/image_encoder.h) reports its passes to
// it.
//
// The percentage of a completion: its prompt fills 0 to PROMPT_SHARE, in prompt work done
// against the prompt work to do (a text token evaluated counts 1, an image's token evaluated
// 1, and an image to encode ENCODER_WEIGHT more per token, spread over the encoder's layers);
// its answer fills the rest, by answer tokens against the token limit. Inside one long
// evaluation the share of a unit is estimated from the time it has taken against the time
// per token the last evaluations took, and never reaches the unit's end before the unit does.
// A second completion of the same request (a retry) starts again from 0; the channel's sink
// keeps the percentage from going back.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/engine/chat_model.h"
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

// The progress of the call under way, as reports to its Work's sink. Without a sink nothing is
// worked out.
class WorkProgress {
 public:
  // A call begins with this work (kept by reference until it ends).
  void begin(const Work& work);
  void end();  // the call is over: no work until the next begins
  const Work& work() const { return *work_; }
  bool on() const { return work_->progress != nullptr; }

  // The prompt's units from `reused` on are to be evaluated; images the store holds are not
  // encoded.
  void prompt(const std::vector<Unit>& units, size_t reused, const ImageStore& store);
  // A unit begins (`encode`: its image goes through the encoder first), and ends.
  void unit(const Unit& unit, bool encode);
  void unit_done();
  // Called often inside an evaluation (the abort callback): a report when one is due.
  void tick();
  // The answer begins, with at most `limit` tokens; `tokens` of it are chosen.
  void answer_begins(int64_t limit);
  void answer(int64_t tokens);

  // The image encoder: a pass begins; its layer `layer` of `layers` is under way; the pass
  // ended (not stopped: the image's tokens go through the language model next).
  void encoder_layer(int64_t layer, int64_t layers);
  void encoder_done();
  bool encoding() const { return phase_ == PHASE_ENCODER; }

 private:
  void _report(double percentage, const char* phase);
  void _report_prompt(double within);
  double _estimated_share() const;
  void _begin_phase(const char* phase, int64_t tokens);

  static const Work NO_WORK;
  const Work* work_ = &NO_WORK;
  // The prompt: work to do and done (units before the current one), the current unit's work,
  // the part of it done before the current phase, and what that phase is.
  double total_ = 0;
  double done_ = 0;
  double unit_work_ = 0;
  double unit_base_ = 0;
  int64_t unit_tokens_ = 0;  // tokens of the current phase's evaluation
  const char* phase_ = PHASE_PROMPT;
  double phase_start_ = 0;
  // Seconds a prompt token took in the last evaluations (0: none measured yet); kept from
  // call to call, since the next one runs on the same machine and model.
  double seconds_per_token_ = 0;
  bool answering_ = false;
  int64_t limit_ = 1;
};

// While a pass of the encoder runs with progress on, a thread asks the sink for its heartbeat
// every quarter second: the callback is only called between nodes, and the largest node (an
// attention over the ~10,000 patches of a phone screenshot) takes seconds on CPU cores.
class Heartbeat {
 public:
  explicit Heartbeat(ProgressSink* sink);  // null: no thread
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// Stops between two steps of a completion when the work says so: a gone host ends the call as
// a response that cannot be written would, a cancel as RequestCancelled.
void _check_stop(const Work& work);

}  // namespace sidecar
