// Progress of a completion and the image encoder's evaluation callback
// (shared/engine/llama/work_progress.h).
#include "shared/engine/llama/work_progress.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "shared/channel/jsonrpc.h"
#include "shared/channel/process.h"
#include "shared/channel/progress.h"

namespace sidecar {

namespace {

// The prompt: work to do and done (units before the current one), the current unit's work,
// the part of it done before the current phase, and what that phase is.
double g_total = 0;
double g_done = 0;
double g_unit_work = 0;
double g_unit_base = 0;
int64_t g_unit_tokens = 0;      // tokens of the current phase's evaluation
const char* g_phase = PHASE_PROMPT;
std::chrono::steady_clock::time_point g_phase_start;
// Seconds a prompt token took in the last evaluations (0: none measured yet); kept from
// request to request, since the next request runs on the same machine and model.
double g_seconds_per_token = 0;
bool g_answering = false;
int64_t g_limit = 1;

double _seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double _prompt_percentage(double done) {
  return g_total > 0 ? PROMPT_SHARE * std::min(done, g_total) / g_total : 0.0;
}

// A report for the prompt, `within` the current phase's work done.
void _report_prompt(double within) { progress_report(_prompt_percentage(g_done + g_unit_base + within), g_phase); }

// The current phase's evaluation share estimated from its time: at most 90% of it.
double _estimated_share() {
  if (g_seconds_per_token <= 0 || g_unit_tokens <= 0) return 0;
  return std::min(0.9, _seconds_since(g_phase_start) / (g_seconds_per_token * static_cast<double>(g_unit_tokens)));
}

void _begin_phase(const char* phase, int64_t tokens) {
  g_phase = phase;
  g_unit_tokens = tokens;
  g_phase_start = std::chrono::steady_clock::now();
}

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

void _progress_prompt(const std::vector<Unit>& units, size_t reused, const ImageStore& store) {
  g_answering = false;
  g_total = 0;
  g_done = 0;
  g_unit_work = 0;
  g_unit_base = 0;
  for (size_t i = reused; i < units.size(); ++i) {
    const Unit& unit = units[i];
    g_total += static_cast<double>(unit.n_tokens);
    if (unit.image && !_holds_image(store, unit)) g_total += ENCODER_WEIGHT * static_cast<double>(unit.n_tokens);
  }
}

void _progress_unit(const Unit& unit, bool encode) {
  const double tokens = static_cast<double>(unit.n_tokens);
  g_unit_work = tokens + (encode ? ENCODER_WEIGHT * tokens : 0.0);
  g_unit_base = 0;
  if (encode) {
    _begin_phase(PHASE_ENCODER, 0);
  } else {
    _begin_phase(PHASE_PROMPT, unit.n_tokens);
  }
  _report_prompt(0);
}

void _progress_unit_done() {
  if (g_unit_tokens > 0 && g_phase == PHASE_PROMPT) {
    const double seconds = _seconds_since(g_phase_start) / static_cast<double>(g_unit_tokens);
    g_seconds_per_token = g_seconds_per_token > 0 ? 0.5 * (g_seconds_per_token + seconds) : seconds;
  }
  g_done += g_unit_work;
  g_unit_work = 0;
  g_unit_base = 0;
  g_unit_tokens = 0;
  _report_prompt(0);
}

void _progress_tick() {
  if (g_answering || !progress_due(g_phase)) return;
  if (g_phase == PHASE_ENCODER) {
    _report_prompt(0);
  } else {
    _report_prompt(_estimated_share() * static_cast<double>(g_unit_tokens));
  }
}

void _progress_answer_begins(int64_t limit) {
  g_answering = true;
  g_limit = std::max<int64_t>(limit, 1);
  progress_report(PROMPT_SHARE, PHASE_ANSWER);
}

void _progress_answer(int64_t tokens) {
  if (!progress_due(PHASE_ANSWER)) return;
  const double share = std::min(1.0, static_cast<double>(tokens) / static_cast<double>(g_limit));
  progress_report(PROMPT_SHARE + (100.0 - PROMPT_SHARE) * share, PHASE_ANSWER);
}

// ---------------------------------------------------------------- the image encoder

namespace {

// While a pass of the encoder runs with progress on, a thread repeats the last report every
// HEARTBEAT_MS: the callback is only called between nodes, and the largest node (an attention
// over the ~10,000 patches of a phone screenshot) takes seconds on CPU cores.
std::mutex g_beat_mutex;
std::condition_variable g_beat_wake;
bool g_beat_stop = false;
std::thread g_beat;

void _start_heartbeat() {
  if (!progress_on()) return;
  g_beat_stop = false;
  g_beat = std::thread([] {
    std::unique_lock<std::mutex> lock(g_beat_mutex);
    while (!g_beat_wake.wait_for(lock, std::chrono::milliseconds(HEARTBEAT_MS / 4), [] { return g_beat_stop; })) {
      progress_heartbeat();
    }
  });
}

void _stop_heartbeat() {
  if (!g_beat.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(g_beat_mutex);
    g_beat_stop = true;
  }
  g_beat_wake.notify_all();
  g_beat.join();
}

}  // namespace

void _encoder_pass_begins(EncoderWatch& watch) {
  watch.watching = true;
  watch.stopped = false;
  watch.nodes = 0;
  watch.layer = 0;
  _start_heartbeat();
}

bool _encoder_pass_ends(EncoderWatch& watch) {
  _stop_heartbeat();
  watch.watching = false;
  if (watch.stopped || g_phase != PHASE_ENCODER) return watch.stopped;
  // The image's tokens go through the language model next.
  g_unit_base = ENCODER_WEIGHT * (g_unit_work / (1.0 + ENCODER_WEIGHT));
  const double tokens = g_unit_work - g_unit_base;
  _begin_phase(PHASE_PROMPT, static_cast<int64_t>(tokens));
  _report_prompt(0);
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
  if (host_gone() || cancel_requested()) {
    watch.stopped = true;
    return false;
  }
  const int64_t layer = _layer_of(tensor->name);
  if (layer >= 0 && layer < watch.layers) watch.layer = std::max(watch.layer, layer);
  if (watch.layers > 0 && progress_due(PHASE_ENCODER) && g_phase == PHASE_ENCODER) {
    const double encoder_work = g_unit_work * ENCODER_WEIGHT / (1.0 + ENCODER_WEIGHT);
    _report_prompt(encoder_work * static_cast<double>(watch.layer) / static_cast<double>(watch.layers));
  } else {
    _progress_tick();
  }
  return true;
}

}  // namespace sidecar
