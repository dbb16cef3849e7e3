// The line-delimited JSON-RPC channel over the standard streams.
//
// Input is read with read(2) into one growing buffer so that a request line of many
// megabytes (a Base64 screenshot) is found with memchr and parsed in place. Every outgoing
// line is built whole in memory and handed to write(2) at once.
//
// The log never holds up the protocol. A host that does not read standard error fills its
// pipe, and a plain write(2) would then wait for ever; so log lines are written only as far
// as the pipe takes them now: poll(2) with a zero timeout before each write, and for a pipe
// or socket at most PIPE_BUF bytes per write, which a pipe that polls writable takes without
// waiting. The descriptor's flags are left alone: O_NONBLOCK belongs to the open file
// description, which the sidecar may share with others (standard output when both streams
// are one pipe, a terminal, another child of the host), and would change their writes too.
// What the pipe does not take waits in a backlog of at most LOG_BACKLOG_BYTES, written as
// soon as the pipe takes it: before the next log line, after each response, while waiting
// for the next request, and at exit (there for a bounded time). When even the backlog is
// full, whole lines are dropped, and one warning line in their place counts them; a line
// longer than the whole backlog is cut to its size, with a marker. A host that reads
// standard error sees every line whole (save for such a cut) and in order, as they were
// logged. When standard output is the same pipe, a log line already partly written is
// finished before a response goes out, so that the response does not land inside it.
#include "shared/jsonrpc.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "shared/render.h"
#include "shared/unicode.h"

namespace sidecar {

namespace {

int g_input_fd = 0;
int g_output_fd = 1;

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
};
std::mutex g_ahead_mutex;            // guards what follows against a call from another thread
std::deque<AheadLine> g_ahead;       // the complete lines from g_begin on that were looked at, in order
size_t g_scanned = 0;                // buffer offset up to which complete lines were looked at
bool g_ahead_stopped = false;        // a line that ends the loop was seen: nothing after it counts
bool g_last_withdrawn = false;       // the line last handed out was withdrawn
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

// ---------------------------------------------------------------- the log's backlog

constexpr size_t LOG_BACKLOG_BYTES = 1 << 20;
// At exit the backlog is written for as long as the pipe keeps taking some of it, giving up
// after this long without progress.
constexpr int LOG_EXIT_STALL_MS = 2000;

LogSink g_log_sink;  // empty: standard error

bool _write_all(int fd, std::string_view data);

class LogStream {
 public:
  // Queues whole text (one or more lines) and writes what the pipe takes now. Text that
  // must not be dropped (the last words of a failing process) may exceed the backlog; any
  // other text longer than the backlog is cut to its size first.
  void write(std::string text, bool keep = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    _flush();
    if (!keep && text.size() > LOG_BACKLOG_BYTES) text = _cut(text);
    if (dropped_ == 0 && (keep || held_ + text.size() <= LOG_BACKLOG_BYTES)) {
      _push(std::move(text));
    } else if (dropped_ > 0 && (keep || held_ + _warning().size() + text.size() <= LOG_BACKLOG_BYTES)) {
      _push(_warning());
      dropped_ = 0;
      _push(std::move(text));
    } else {
      ++dropped_;
    }
    _flush();
  }

  // When `fd` is standard error's own file (standard output on the same pipe), writes the
  // rest of a line already partly written, waiting for the pipe as long as that takes: what
  // is written to `fd` next must not land inside the line.
  void finish_line_before(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lines_.empty() || front_written_ == 0) return;
    struct stat other {};
    struct stat own {};
    if (::fstat(fd, &other) != 0 || ::fstat(2, &own) != 0) return;
    if (other.st_dev != own.st_dev || other.st_ino != own.st_ino) return;
    _write_all(2, std::string_view(lines_.front()).substr(front_written_));
    _pop();  // written, or lost to a failed write as in _flush
  }

  // Writes what the pipe takes now.
  void flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    _flush();
  }

  bool pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !lines_.empty() || dropped_ > 0;
  }

  // Writes the rest, waiting while the pipe keeps taking it (at exit).
  void drain() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto progress = std::chrono::steady_clock::now();
    for (;;) {
      const size_t before = held_ - front_written_;
      _flush();
      if (lines_.empty() && dropped_ == 0) return;
      const auto now = std::chrono::steady_clock::now();
      if (held_ - front_written_ < before) progress = now;
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - progress).count();
      if (waited >= LOG_EXIT_STALL_MS) return;
      pollfd p{2, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(LOG_EXIT_STALL_MS - waited)) < 0 && errno != EINTR) return;
    }
  }

 private:
  std::string _warning() const {
    return "[sidecar] WARNING: " + std::to_string(dropped_) +
           " log lines dropped (standard error was not being read)\n";
  }

  // The beginning of a text too long for the backlog, cut at a character boundary, and a
  // marker that says how much was left out: at most LOG_BACKLOG_BYTES bytes in all.
  static std::string _cut(const std::string& text) {
    const size_t marker_room = 64;
    size_t keep = LOG_BACKLOG_BYTES - marker_room;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    const size_t left_out = text.size() - keep - (text.back() == '\n' ? 1 : 0);
    std::string cut = text.substr(0, keep);
    cut += " [line cut: " + std::to_string(left_out) + " bytes left out]\n";
    return cut;
  }

  void _push(std::string text) {
    if (lines_.empty() && !exit_hook_) {
      exit_hook_ = true;
      std::atexit([] { flush_log_at_exit(); });
    }
    held_ += text.size();
    lines_.push_back(std::move(text));
  }

  void _pop() {
    held_ -= lines_.front().size();
    lines_.pop_front();
    front_written_ = 0;
  }

  // Largest write: what a writable pipe takes without waiting; other files take whole lines.
  size_t _chunk() {
    if (chunk_ == 0) {
      struct stat st {};
      const bool pipe = ::fstat(2, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
      chunk_ = pipe ? PIPE_BUF : std::numeric_limits<size_t>::max();
    }
    return chunk_;
  }

  void _flush() {
    for (;;) {
      if (lines_.empty()) {
        if (dropped_ == 0) return;
        _push(_warning());
        dropped_ = 0;
      }
      pollfd p{2, POLLOUT, 0};
      const int ready = ::poll(&p, 1, 0);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;
      if ((p.revents & POLLOUT) == 0) {
        // Nobody can read standard error any more (closed, or never open): the log is lost.
        if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
          lines_.clear();
          held_ = front_written_ = dropped_ = 0;
        }
        return;
      }
      const std::string& line = lines_.front();
      const size_t size = std::min(line.size() - front_written_, _chunk());
      const ssize_t n = ::write(2, line.data() + front_written_, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        _pop();  // a line that cannot be written is lost: the log reports nothing
        continue;
      }
      front_written_ += static_cast<size_t>(n);
      if (front_written_ == line.size()) _pop();
    }
  }

  std::mutex mutex_;
  std::deque<std::string> lines_;  // whole lines, the first maybe partly written
  size_t held_ = 0;                // bytes of lines_
  size_t front_written_ = 0;       // bytes of the first line already written
  size_t dropped_ = 0;             // lines dropped since the last warning
  size_t chunk_ = 0;
  bool exit_hook_ = false;
};

LogStream& _log_stream() {
  static LogStream* stream = new LogStream;  // never destroyed: used until the process ends
  return *stream;
}

// Waits until input can be read; meanwhile the log's backlog is written as the pipe takes it.
void _wait_for_input() {
  if (g_log_sink) return;
  while (_log_stream().pending()) {
    pollfd fds[2] = {{g_input_fd, POLLIN, 0}, {2, POLLOUT, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) _log_stream().flush();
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
  if (!g_ahead.empty()) {
    g_last_withdrawn = g_ahead.front().withdrawn;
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
// that id read before it and not yet started is withdrawn.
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
    if (line.request && line.id == *target) line.withdrawn = true;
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

int64_t _now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Hands all of data to write(2), resuming after interruptions and partial writes; false
// (errno telling why) when a write fails.
bool _write_all(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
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

void set_channel_fds(int input_fd, int output_fd) {
  g_input_fd = input_fd;
  g_output_fd = output_fd;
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
  g_next_look = _now_ns() + LOOK_INTERVAL_NS;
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
  const int64_t now = _now_ns();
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

namespace {

bool _holds_surrogate(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::String:
      return _has_surrogate(value.as_string());
    case JsonValue::Kind::Array:
      for (const auto& item : value.as_array())
        if (_holds_surrogate(item)) return true;
      return false;
    case JsonValue::Kind::Object:
      for (const auto& member : value.as_object())
        if (_holds_surrogate(member.second)) return true;
      return false;
    default:
      return false;
  }
}

// {"jsonrpc": "2.0", "id": ID, "KEY": BODY}, written as write_json writes that object. The id
// is written where it stands (it may be as large as the request): copied only when it is to
// be stripped of a lone surrogate it holds.
std::string _envelope(const JsonValue& id, bool strip_id, std::string_view key, const JsonValue& body) {
  std::optional<JsonValue> stripped;
  if (strip_id && _holds_surrogate(id)) {
    stripped = id;
    _strip_surrogates(*stripped);
  }
  const JsonValue& shown = stripped ? *stripped : id;
  std::string out;
  out.reserve(json_size_hint(shown) + json_size_hint(body) + key.size() + 48);
  out.append("{\"jsonrpc\": \"2.0\", \"id\": ");
  write_json_to(out, shown);
  out.append(", \"");
  out.append(key);
  out.append("\": ");
  write_json_to(out, body);
  out.push_back('}');
  return out;
}

}  // namespace

std::string format_response(const JsonValue& id, JsonValue result) {
  _strip_surrogates(result);
  return _envelope(id, true, "result", result);
}

std::string format_error(const JsonValue& id, int code, const std::string& message) {
  JsonValue text = message;
  _strip_surrogates(text);
  JsonObject error;
  error.append("code", code);
  error.append("message", std::move(text));
  return _envelope(id, false, "error", JsonValue(std::move(error)));
}

std::string format_notification(const std::string& method, JsonValue params) {
  _strip_surrogates(params);
  if (is_false(params)) params = JsonObject{};
  JsonObject envelope;
  envelope.append("jsonrpc", "2.0");
  envelope.append("method", method);
  envelope.append("params", std::move(params));
  return write_json(JsonValue(std::move(envelope)));
}

void send_line(std::string line) {
  line.push_back('\n');
  if (!g_log_sink) _log_stream().finish_line_before(g_output_fd);
  if (!_write_all(g_output_fd, line)) {
    throw ChannelWriteError(std::string("failed to write to standard output: ") + std::strerror(errno));
  }
  if (!g_log_sink) _log_stream().flush();
}

void send_response(const JsonValue& id, JsonValue result) { send_line(format_response(id, std::move(result))); }

void send_error(const JsonValue& id, int code, const std::string& message) {
  send_line(format_error(id, code, message));
}

void send_notification(const std::string& method, JsonValue params) {
  send_line(format_notification(method, std::move(params)));
}

void set_log_sink(LogSink sink) { g_log_sink = std::move(sink); }

void log(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 11);
  line.append("[sidecar] ");
  line.append(message);
  line.push_back('\n');
  if (g_log_sink) {
    g_log_sink(line);
  } else {
    _log_stream().write(std::move(line));
  }
}

void write_log_stream(std::string text) { _log_stream().write(std::move(text), /*keep=*/true); }

void flush_log_at_exit() { _log_stream().drain(); }

}  // namespace sidecar
