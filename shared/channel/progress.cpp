// "$/progress" notifications of the running request (shared/channel/progress.h).
#include "shared/channel/progress.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

#include "shared/channel/channel_io.h"
#include "shared/channel/jsonrpc.h"
#include "shared/platform/platform.h"

namespace sidecar {

namespace {

// Guards what follows: the request's thread reports, and a heartbeat may come from another one.
std::mutex g_mutex;
std::optional<JsonValue> g_token;  // the running request's token; nothing: progress off
std::string g_title;
std::thread::id g_thread;  // the thread that runs the request
bool g_begun = false;
int g_percentage = -1;  // last sent
std::string g_phase;    // last sent
int64_t g_sent_ns = 0;  // when the last line went out
std::optional<std::string> g_failure;  // why a line could not be written


// LSP's ProgressToken: an integer or a string.
bool _valid_token(const JsonValue* token) { return token != nullptr && (token->is_int() || token->is_string()); }

// Reads g_token without a check, so callers must hold g_mutex and know that a token is set.
JsonValue _params(JsonObject value) {
  JsonObject params;
  params.append("token", *g_token);
  params.append("value", JsonValue(std::move(value)));
  return JsonValue(std::move(params));
}

// Writes one notification; false (and progress off for good) when it cannot be written.
bool _send(JsonObject value) {
  // The caller holds g_mutex. A failure is kept rather than thrown, and g_sent_ns moves only after
  // a successful write, so the intervals count from the last line that went out.
  std::string failure;
  if (_try_send_line(format_notification(PROGRESS_METHOD, _params(std::move(value))), failure)) {
    g_sent_ns = monotonic_ns();
    return true;
  }
  g_failure = std::move(failure);
  return false;
}

bool _on_this_thread() { return g_token && !g_failure && std::this_thread::get_id() == g_thread; }

}  // namespace

void progress_begin_request(const JsonObject& params, std::string_view title) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Cleared before the token is checked, so a request without a valid token cannot inherit the
  // previous one's progress.
  g_token.reset();
  g_begun = false;
  g_percentage = -1;
  g_phase.clear();
  g_failure.reset();
  const JsonValue* token = params.find(WORK_DONE_TOKEN);
  if (!_valid_token(token)) return;
  g_token = *token;
  g_title = std::string(title);
  g_thread = std::this_thread::get_id();
}

void progress_end_request(bool cancelled) {
  // The state is taken and cleared under the lock, and the lines are written after it is released.
  // A heartbeat that comes in between finds no token and stays silent, so it cannot follow "end".
  std::unique_lock<std::mutex> lock(g_mutex);
  const bool begun = g_token && g_begun;
  std::optional<std::string> failure = std::move(g_failure);
  std::optional<JsonValue> token = std::move(g_token);
  const bool complete = !cancelled && g_percentage < 100;
  // Moving from an optional leaves it engaged, so these resets are what turn progress off.
  g_token.reset();
  g_failure.reset();
  g_begun = false;
  // Keeps progress_last_percentage in step with the closing report sent below.
  if (begun && !failure && complete) g_percentage = 100;
  const std::string phase = g_phase;
  lock.unlock();
  if (!begun) return;
  // A failure stored by an earlier report or heartbeat surfaces here, since those do not throw.
  if (failure) throw ChannelWriteError(*failure);
  // Uses the local token because g_token is already reset.
  auto send = [&token](JsonObject value) {
    JsonObject params;
    params.append("token", *token);
    params.append("value", JsonValue(std::move(value)));
    send_notification(PROGRESS_METHOD, JsonValue(std::move(params)));
  };
  // The bar reaches its end: the work is done, whatever the answer is.
  if (complete) {
    JsonObject report;
    report.append("kind", "report");
    report.append("percentage", 100);
    report.append("message", phase);
    send(std::move(report));
  }
  JsonObject end;
  end.append("kind", "end");
  send(std::move(end));
}

void progress_stub_answer() { progress_report(100, "answer"); }

bool progress_on() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return _on_this_thread();
}

bool progress_due(std::string_view phase) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!_on_this_thread()) return false;
  if (!g_begun || phase != g_phase) return true;
  return monotonic_ns() - g_sent_ns >= int64_t{REPORT_INTERVAL_MS} * 1'000'000;
}

void progress_report(double percentage, std::string_view phase) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!_on_this_thread()) return;
  // NaN and infinity become 0, as converting them to int is undefined. The last sent value is then
  // the floor: after 40, NaN gives 40 and 42.9 gives 42.
  int value = std::isfinite(percentage) ? static_cast<int>(std::floor(percentage)) : 0;
  value = std::clamp(value, 0, 100);
  value = std::max(value, g_percentage);
  const int64_t now = monotonic_ns();
  if (!g_begun) {
    JsonObject begin;
    begin.append("kind", "begin");
    begin.append("title", g_title);
    begin.append("cancellable", true);
    begin.append("percentage", 0);
    // Set before the write, so that if it fails progress_end_request still sees a begun request
    // and throws the failure.
    g_begun = true;
    if (!_send(std::move(begin))) return;
  } else if (phase == g_phase) {
    // Within one phase, after 40 was sent, 41 goes out 300 ms later but not 100 ms later; a
    // repeated 40 waits for 1000 ms. A new phase skips both limits.
    const int64_t since = now - g_sent_ns;
    const bool moved = value > g_percentage && since >= int64_t{REPORT_INTERVAL_MS} * 1'000'000;
    if (!moved && since < int64_t{HEARTBEAT_MS} * 1'000'000) return;
  }
  JsonObject report;
  report.append("kind", "report");
  report.append("percentage", value);
  report.append("message", std::string(phase));
  if (!_send(std::move(report))) return;
  g_percentage = value;
  g_phase = std::string(phase);
}

void progress_heartbeat() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Leaves out the thread check, as the caller may be another thread. Once begun without a
  // failure, a first report has gone out, so g_percentage is no longer -1.
  if (!g_token || g_failure || !g_begun) return;
  if (monotonic_ns() - g_sent_ns < int64_t{HEARTBEAT_MS} * 1'000'000) return;
  JsonObject report;
  report.append("kind", "report");
  report.append("percentage", g_percentage);
  report.append("message", g_phase);
  _send(std::move(report));
}

int progress_last_percentage() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Keeps its value after the request ends, until the next progress_begin_request.
  return g_percentage;
}

}  // namespace sidecar
