// Requests from standard input: reading lines, reading ahead while a request runs, and
// cancellation.
//
// Input is read with read(2) into one growing buffer so that a request line of many
// megabytes (a Base64 screenshot) is found with memchr and parsed in place. Lines that arrive
// while a request runs are read ahead into the same buffer, so that a cancel can act at once.
#include "shared/channel/jsonrpc.h"
#include "shared/platform/platform.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "shared/channel/channel_io.h"
#include "shared/text/render.h"
#include "shared/text/unicode.h"

namespace sidecar {

namespace {

int g_input_fd = 0;

// Bytes read from input and not yet handed out: [g_begin, g_end) of a buffer of g_capacity
// bytes. The buffer is reused from line to line and never zero-filled.
std::unique_ptr<char[]> g_buffer;
size_t g_capacity = 0;
size_t g_begin = 0;
size_t g_end = 0;
bool g_input_ended = false;
size_t g_last_line_size = 0;

// ---------------------------------------------------------------- reading ahead
//
// While a request runs, what the host writes meanwhile is read into the same buffer and every
// complete line looked at once (its top-level "id" and "method" only, built from a pass that
// builds nothing else), so that a cancel can act at once. The lines stay in the buffer and are
// read and served later as always.

struct AheadLine {
  bool request = false;  // an object the loop runs (a cancel is none)
  JsonValue id;
  bool withdrawn = false;  // cancelled before it started
  bool answered = false;   // and answered then, out of turn: its line is skipped
};
std::mutex g_ahead_mutex;            // guards what follows against a call from another thread
std::deque<AheadLine> g_ahead;       // the complete lines from g_begin on that were looked at, in order
size_t g_scanned = 0;                // buffer offset up to which complete lines were looked at
bool g_ahead_stopped = false;        // a line that ends the loop was seen: nothing after it counts
bool g_last_withdrawn = false;       // the line last handed out was withdrawn
bool g_last_answered = false;        // ... and already answered
std::optional<JsonValue> g_running;  // id of the running request
std::atomic<bool> g_running_now{false};
std::atomic<bool> g_cancelled{false};
std::atomic<int64_t> g_next_look{0};
constexpr int64_t LOOK_INTERVAL_NS = 5'000'000;

// Used when the buffer cannot grow to hold a line: reads on to the end of that line and
// drops it, then raises RequestOutOfMemory (its id unknown: the line was never whole).
[[noreturn]] void _drop_line_out_of_memory() {
  size_t dropped = g_end - g_begin;
  g_begin = g_end = 0;
  while (!g_input_ended) {
    ssize_t n;
    do {
      n = ::read(g_input_fd, g_buffer.get(), g_capacity);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      g_input_ended = true;
      break;
    }
    const void* nl = std::memchr(g_buffer.get(), '\n', static_cast<size_t>(n));
    if (nl != nullptr) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - g_buffer.get());
      dropped += at;
      g_begin = at + 1;
      g_end = static_cast<size_t>(n);
      break;
    }
    dropped += static_cast<size_t>(n);
  }
  g_last_line_size = dropped;
  g_scanned = g_begin;
  throw RequestOutOfMemory(JsonValue());
}
// Waits until input can be read; meanwhile the log's backlog is written as the pipe takes it.
void _wait_for_input() {
  while (_log_backlog_pending()) {
    pollfd fds[2] = {{g_input_fd, POLLIN, 0}, {2, POLLOUT, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) _log_backlog_flush();
    if (fds[0].revents != 0) return;
  }
}

// Reads the next line without its line feed. Nothing when the input has ended and no byte
// of a last line is left. The view stays valid until the next call.
// Moves the unread bytes to the front of the buffer, and grows it geometrically when less
// than 64 KiB are left free. False when it cannot grow.
bool _make_room() {
  if (g_begin > 0) {
    std::memmove(g_buffer.get(), g_buffer.get() + g_begin, g_end - g_begin);
    g_end -= g_begin;
    g_scanned = g_scanned > g_begin ? g_scanned - g_begin : 0;
    g_begin = 0;
  }
  if (g_capacity - g_end < (1 << 16)) {
    size_t capacity = std::max<size_t>(g_capacity * 2, 1 << 20);
    std::unique_ptr<char[]> bigger(new (std::nothrow) char[capacity]);
    if (bigger == nullptr) return false;
    if (g_end > 0) std::memcpy(bigger.get(), g_buffer.get(), g_end);
    g_buffer = std::move(bigger);
    g_capacity = capacity;
  }
  return true;
}

std::optional<std::string_view> _read_line() {
  // A line looked at while reading ahead is handed out with what was learnt of it.
  g_last_withdrawn = false;
  g_last_answered = false;
  if (!g_ahead.empty()) {
    g_last_withdrawn = g_ahead.front().withdrawn;
    g_last_answered = g_ahead.front().answered;
    g_ahead.pop_front();
  }
  size_t scan_from = g_begin;
  for (;;) {
    if (scan_from < g_end) {
      const void* nl = std::memchr(g_buffer.get() + scan_from, '\n', g_end - scan_from);
      if (nl != nullptr) {
        size_t at = static_cast<size_t>(static_cast<const char*>(nl) - g_buffer.get());
        std::string_view line(g_buffer.get() + g_begin, at - g_begin);
        g_begin = at + 1;
        g_scanned = std::max(g_scanned, g_begin);
        g_last_line_size = line.size();
        return line;
      }
    }
    scan_from = g_end;
    if (g_input_ended) break;
    const size_t before = g_begin;
    if (!_make_room()) _drop_line_out_of_memory();
    scan_from -= before;
    _wait_for_input();
    ssize_t n;
    do {
      n = ::read(g_input_fd, g_buffer.get() + g_end, g_capacity - g_end);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      g_end += static_cast<size_t>(n);
    } else {
      g_input_ended = true;  // end of input, or a read error: treated alike
    }
  }
  if (g_begin >= g_end) return std::nullopt;
  std::string_view line(g_buffer.get() + g_begin, g_end - g_begin);
  g_begin = g_end;
  g_scanned = g_end;
  g_last_line_size = line.size();
  return line;
}

// ---------------------------------------------------------------- cancellation

bool _cancellable_id(const JsonValue& id) { return id.is_int() || id.is_string(); }

// A cancel line: the running request with its target id is stopped, and every request with
// that id read before it and not yet started is withdrawn and answered at once, out of turn
// (JSON-RPC matches responses by id): a host need not wait for the running request to learn
// that the waiting one is gone. Its line is skipped when its turn comes. A response that
// cannot be written is left to the running request's end (host_gone() is true from then on).
void _apply_cancel(std::string_view text) {
  JsonValue cancel;
  try {
    cancel = parse_json(text, REQUEST_MEMORY_LIMIT);
  } catch (const std::exception&) {
    return;  // what does not fit in memory cancels nothing (the line itself is JSON)
  }
  _strip_surrogates(cancel);
  const JsonValue* params = cancel.get("params");
  const JsonValue* target = params != nullptr && params->is_object() ? params->get("id") : nullptr;
  if (target == nullptr || !_cancellable_id(*target)) return;
  if (g_running && *g_running == *target) g_cancelled = true;
  for (AheadLine& line : g_ahead) {
    if (!line.request || line.withdrawn || line.id != *target) continue;
    line.withdrawn = true;
    line.answered = true;
    log("Request " + _shown_id(line.id) + " cancelled before it started");
    std::string failure;
    _try_send_line(format_error(line.id, REQUEST_CANCELLED, CANCELLED_MESSAGE), failure);
  }
}

// What one complete line read ahead is. A line that ends the loop stops all looking ahead.
AheadLine _look_at(std::string_view line) {
  AheadLine seen;
  const std::string_view text = trim_white_space(line);
  JsonValue::Kind kind = JsonValue::Kind::Null;
  JsonObject head;
  try {
    if (!text.empty()) head = parse_json_members(text, {"id", "method"}, kind, REQUEST_MEMORY_LIMIT);
  } catch (const JsonParseError&) {
    kind = JsonValue::Kind::Null;
  } catch (const std::bad_alloc&) {
    return seen;  // served as read_request serves what does not fit; never cancelled
  }
  if (text.empty() || kind == JsonValue::Kind::Null) {
    g_ahead_stopped = true;
    return seen;
  }
  if (kind != JsonValue::Kind::Object) return seen;
  JsonValue method;
  if (JsonValue* m = head.find("method")) method = std::move(*m);
  _strip_surrogates(method);
  if (method.is_string() && method.as_string() == CANCEL_METHOD) {
    _apply_cancel(text);
    return seen;
  }
  seen.request = true;
  if (JsonValue* id = head.find("id")) seen.id = std::move(*id);
  _strip_surrogates(seen.id);
  return seen;
}

// Looks at the complete lines not yet looked at.
void _look_ahead() {
  g_scanned = std::max(g_scanned, g_begin);
  while (!g_ahead_stopped && g_ahead.size() < READ_AHEAD_LINES && g_scanned < g_end) {
    const void* nl = std::memchr(g_buffer.get() + g_scanned, '\n', g_end - g_scanned);
    if (nl == nullptr) break;
    const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - g_buffer.get());
    const std::string_view line(g_buffer.get() + g_scanned, at - g_scanned);
    g_scanned = at + 1;
    g_ahead.push_back(_look_at(line));
  }
}

// Reads what input has arrived, without waiting, up to the read-ahead bounds; then looks at
// the new lines. Past the bounds the pipe holds the host back, as it does between requests.
void _read_ahead() {
  for (;;) {
    _look_ahead();
    if (g_input_ended || g_ahead_stopped || g_ahead.size() >= READ_AHEAD_LINES) return;
    const size_t held = g_end - g_begin;
    if (held >= READ_AHEAD_BYTES) return;
    pollfd p{g_input_fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    if (!_make_room()) return;
    const size_t want = std::min(g_capacity - g_end, READ_AHEAD_BYTES - held);
    ssize_t n;
    do {
      n = ::read(g_input_fd, g_buffer.get() + g_end, want);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      g_end += static_cast<size_t>(n);
    } else if (n == 0 || errno != EAGAIN) {
      g_input_ended = true;
    } else {
      return;
    }
  }
}

void _strip_text(std::string& s) {
  if (!_has_surrogate(s)) return;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) == 0xED && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0xA0) {
      i += 3;
      continue;
    }
    out.push_back(s[i]);
    ++i;
  }
  s = std::move(out);
}

}  // namespace

std::string _shown_id(const JsonValue& id) {
  std::string text = write_json(id);
  if (text.size() > 80) text = text.substr(0, 80) + "...";
  return text;
}

// True when the WTF-8 text holds a surrogate (three bytes ED A0..BF xx).
bool _has_surrogate(const std::string& s) {
  const char* p = s.data();
  const char* end = p + s.size();
  while ((p = static_cast<const char*>(std::memchr(p, '\xED', end - p))) != nullptr) {
    if (p + 1 < end && static_cast<unsigned char>(p[1]) >= 0xA0) return true;
    ++p;
  }
  return false;
}

void set_channel_fds(int input_fd, int output_fd) {
  g_input_fd = input_fd;
  _set_output_fd(output_fd);
  g_begin = g_end = g_scanned = 0;
  g_input_ended = false;
  g_ahead.clear();
  g_ahead_stopped = false;
}

void _strip_surrogates(JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::String:
      _strip_text(value.as_string());
      break;
    case JsonValue::Kind::Array:
      for (auto& item : value.as_array()) _strip_surrogates(item);
      break;
    case JsonValue::Kind::Object:
      for (auto& member : value.as_object()) _strip_surrogates(member.second);
      break;
    default:
      break;
  }
}

std::optional<JsonValue> parse_request_line(std::string_view line) {
  std::string_view text = trim_white_space(line);
  JsonValue value;
  try {
    value = parse_json(text, REQUEST_MEMORY_LIMIT);
  } catch (const JsonParseError&) {
    return std::nullopt;
  }
  _strip_surrogates(value);
  if (value.is_null()) return std::nullopt;
  return value;
}

std::optional<JsonValue> read_request() {
  std::optional<std::string_view> line = _read_line();
  while (line && g_last_answered) line = _read_line();  // answered when its cancel was read
  if (!line) return std::nullopt;
  try {
    return parse_request_line(*line);
  } catch (const std::bad_alloc&) {
    // What was built is gone again; a second pass that builds nothing finds the id, and
    // tells whether the line is JSON at all (a line that is not ends the loop as always).
    JsonValue id;
    try {
      id = parse_json_id(trim_white_space(*line), REQUEST_MEMORY_LIMIT);
    } catch (const JsonParseError&) {
      return std::nullopt;
    } catch (const std::bad_alloc&) {
    }
    _strip_surrogates(id);
    throw RequestOutOfMemory(std::move(id));
  }
}

bool begin_request(const JsonValue& id) {
  std::lock_guard<std::mutex> lock(g_ahead_mutex);
  g_cancelled = false;
  g_running.reset();
  if (_cancellable_id(id)) g_running = id;
  g_next_look = monotonic_ns() + LOOK_INTERVAL_NS;
  g_running_now = true;
  _read_ahead();
  return g_last_withdrawn || g_cancelled;
}

void end_request() {
  std::lock_guard<std::mutex> lock(g_ahead_mutex);
  g_running_now = false;
  g_running.reset();
  g_cancelled = false;
}

bool cancel_requested() {
  if (g_cancelled.load(std::memory_order_relaxed)) return true;
  if (!g_running_now.load(std::memory_order_relaxed)) return false;
  const int64_t now = monotonic_ns();
  int64_t next = g_next_look.load(std::memory_order_relaxed);
  if (now < next || !g_next_look.compare_exchange_strong(next, now + LOOK_INTERVAL_NS)) return false;
  std::unique_lock<std::mutex> lock(g_ahead_mutex, std::try_to_lock);
  if (!lock.owns_lock() || !g_running_now) return false;
  _read_ahead();
  return g_cancelled;
}

size_t last_request_size() { return g_last_line_size; }

void shrink_input_buffer(size_t bound) {
  if (g_capacity <= bound) return;
  const size_t pending = g_end - g_begin;
  size_t capacity = size_t{1} << 20;
  while (capacity < pending + (1 << 16)) capacity *= 2;
  if (capacity >= g_capacity) return;
  std::unique_ptr<char[]> smaller(new (std::nothrow) char[capacity]);
  if (smaller == nullptr) return;
  if (pending > 0) std::memcpy(smaller.get(), g_buffer.get() + g_begin, pending);
  g_buffer = std::move(smaller);
  g_capacity = capacity;
  g_scanned = g_scanned > g_begin ? g_scanned - g_begin : 0;
  g_begin = 0;
  g_end = pending;
}

}  // namespace sidecar
