// Progress of a completion (shared/engine/llama/work_progress.h).
#include "shared/engine/llama/work_progress.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "shared/platform/platform.h"

namespace sidecar {

namespace {

// The heartbeat's period: a quarter of the interval at which a sink wants a report again at the
// latest (shared/channel/progress.h's HEARTBEAT_MS).
constexpr int HEARTBEAT_PERIOD_MS = 250;

}  // namespace

// work_ points here between calls, so it is never null and on() needs no check of its own.
const Work WorkProgress::NO_WORK;

void WorkProgress::begin(const Work& work) {
  work_ = &work;
  answering_ = false;
  total_ = done_ = unit_work_ = unit_base_ = 0;
  unit_tokens_ = 0;
  phase_ = PHASE_PROMPT;
}

void WorkProgress::end() { work_ = &NO_WORK; }

void WorkProgress::_report(double percentage, const char* phase) {
  if (work_->progress != nullptr) work_->progress->report(percentage, phase);
}

// A report for the prompt, `within` the current phase's work done.
void WorkProgress::_report_prompt(double within) {
  if (!on()) return;
  const double done = done_ + unit_base_ + within;
  // With 200 to do and 50 done this gives 90 * 50 / 200 = 22.5. A prompt with nothing to evaluate
  // has a total of 0 and reports 0.
  _report(total_ > 0 ? PROMPT_SHARE * std::min(done, total_) / total_ : 0.0, phase_);
}

// The current phase's evaluation share estimated from its time: at most 90% of it.
double WorkProgress::_estimated_share() const {
  if (seconds_per_token_ <= 0 || unit_tokens_ <= 0) return 0;
  // 256 tokens at 0.01 s each should take 2.56 s, so 1.28 s gives 0.5; a slower evaluation stops
  // at 0.9.
  return std::min(0.9, seconds_since(phase_start_) / (seconds_per_token_ * static_cast<double>(unit_tokens_)));
}

void WorkProgress::_begin_phase(const char* phase, int64_t tokens) {
  phase_ = phase;
  unit_tokens_ = tokens;
  phase_start_ = monotonic_seconds();
}

// Reused units count neither as work to do nor as done, so the bar starts at 0. An image of 100
// tokens adds 200, or 100 when the store holds it.
void WorkProgress::prompt(const std::vector<Unit>& units, size_t reused, const ImageStore& store) {
  answering_ = false;
  total_ = done_ = unit_work_ = unit_base_ = 0;
  for (size_t i = reused; i < units.size(); ++i) {
    const Unit& unit = units[i];
    total_ += static_cast<double>(unit.n_tokens);
    if (unit.image && !_holds_image(store, unit)) total_ += ENCODER_WEIGHT * static_cast<double>(unit.n_tokens);
  }
}

void WorkProgress::unit(const Unit& unit, bool encode) {
  const double tokens = static_cast<double>(unit.n_tokens);
  unit_work_ = tokens + (encode ? ENCODER_WEIGHT * tokens : 0.0);
  unit_base_ = 0;
  if (encode) {
    // With 0 tokens, encoding time enters neither the time estimate nor the average per token.
    _begin_phase(PHASE_ENCODER, 0);
  } else {
    _begin_phase(PHASE_PROMPT, unit.n_tokens);
  }
  _report_prompt(0);
}

void WorkProgress::unit_done() {
  if (unit_tokens_ > 0 && phase_ == PHASE_PROMPT) {
    const double seconds = seconds_since(phase_start_) / static_cast<double>(unit_tokens_);
    // Each new measurement weighs half: 0.010 s followed by 0.020 s gives 0.015 s.
    seconds_per_token_ = seconds_per_token_ > 0 ? 0.5 * (seconds_per_token_ + seconds) : seconds;
  }
  done_ += unit_work_;
  unit_work_ = 0;
  unit_base_ = 0;
  unit_tokens_ = 0;
  _report_prompt(0);
}

void WorkProgress::tick() {
  // phase_ keeps its prompt value during the answer, so without answering_ a tick would report
  // prompt progress again.
  if (answering_ || !on() || !work_->progress->due(phase_)) return;
  if (phase_ == PHASE_ENCODER) {
    _report_prompt(0);
  } else {
    _report_prompt(_estimated_share() * static_cast<double>(unit_tokens_));
  }
}

void WorkProgress::answer_begins(int64_t limit) {
  answering_ = true;
  // At least 1, since answer() divides by it.
  limit_ = std::max<int64_t>(limit, 1);
  _report(PROMPT_SHARE, PHASE_ANSWER);
}

void WorkProgress::answer(int64_t tokens) {
  if (!on() || !work_->progress->due(PHASE_ANSWER)) return;
  // 50 tokens of a limit of 200 give 90 + 10 * 0.25 = 92.5.
  const double share = std::min(1.0, static_cast<double>(tokens) / static_cast<double>(limit_));
  _report(PROMPT_SHARE + (100.0 - PROMPT_SHARE) * share, PHASE_ANSWER);
}

void WorkProgress::encoder_layer(int64_t layer, int64_t layers) {
  if (layers > 0 && on() && work_->progress->due(PHASE_ENCODER) && phase_ == PHASE_ENCODER) {
    // Takes the encoder's part back out of the unit's work: of 200 for a 100-token image it is
    // 100, so layer 6 of 24 stands at 25.
    const double encoder_work = unit_work_ * ENCODER_WEIGHT / (1.0 + ENCODER_WEIGHT);
    _report_prompt(encoder_work * static_cast<double>(layer) / static_cast<double>(layers));
  } else {
    tick();
  }
}

void WorkProgress::encoder_done() {
  if (phase_ != PHASE_ENCODER) return;
  // The image's tokens go through the language model next.
  unit_base_ = ENCODER_WEIGHT * (unit_work_ / (1.0 + ENCODER_WEIGHT));
  // What remains is the image's token count. Restarting the phase with it keeps encoding time out
  // of the average unit_done() takes.
  const double tokens = unit_work_ - unit_base_;
  _begin_phase(PHASE_PROMPT, static_cast<int64_t>(tokens));
  _report_prompt(0);
}

// ---------------------------------------------------------------- the heartbeat

Heartbeat::Heartbeat(ProgressSink* sink) {
  if (sink == nullptr) return;
  thread_ = std::thread([this, sink] {
    std::unique_lock<std::mutex> lock(mutex_);
    // A timeout with stop_ unset sends a heartbeat, and a set stop_ ends the loop. The mutex is
    // held during heartbeat(), so the destructor waits for one under way.
    while (!wake_.wait_for(lock, std::chrono::milliseconds(HEARTBEAT_PERIOD_MS), [this] { return stop_; })) {
      sink->heartbeat();
    }
  });
}

Heartbeat::~Heartbeat() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so the change cannot fall between the thread's test of stop_ and its
    // wait, where the wake-up would be lost.
    stop_ = true;
  }
  wake_.notify_all();
  // The thread uses this object's members and the sink, so it must have ended before either goes
  // away.
  thread_.join();
}

// Returns only when there is no stop; the exception's type tells a gone host from a cancel.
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

}  // namespace sidecar
