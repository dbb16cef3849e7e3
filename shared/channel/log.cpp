// The log on standard error.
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
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <string>

#include "shared/channel/channel_io.h"
#include "shared/channel/jsonrpc.h"
#include "shared/platform/platform.h"

namespace sidecar {

namespace {

constexpr size_t LOG_BACKLOG_BYTES = 1 << 20;
// At exit the backlog is written for as long as the pipe keeps taking some of it, giving up
// after this long without progress.
constexpr int LOG_EXIT_STALL_MS = 2000;

LogSink g_log_sink;  // empty: standard error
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
    write_all(2, std::string_view(lines_.front()).substr(front_written_));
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
    int64_t progress = monotonic_ns();
    for (;;) {
      const size_t before = held_ - front_written_;
      _flush();
      if (lines_.empty() && dropped_ == 0) return;
      const int64_t now = monotonic_ns();
      if (held_ - front_written_ < before) progress = now;
      const int64_t waited = (now - progress) / 1'000'000;
      if (waited >= LOG_EXIT_STALL_MS) return;
      pollfd p{2, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(LOG_EXIT_STALL_MS - waited)) < 0 && errno != EINTR) return;
    }
  }

 private:
  std::string _warning() const {
    return std::string(LOG_PREFIX) + "WARNING: " + std::to_string(dropped_) +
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

}  // namespace

bool _log_backlog_pending() { return !g_log_sink && _log_stream().pending(); }

void _log_backlog_flush() {
  if (!g_log_sink) _log_stream().flush();
}

void _log_finish_line_before(int fd) {
  if (!g_log_sink) _log_stream().finish_line_before(fd);
}

void set_log_sink(LogSink sink) { g_log_sink = std::move(sink); }

void log(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 11);
  line.append(LOG_PREFIX);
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
