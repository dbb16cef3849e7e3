// The line-delimited JSON-RPC channel: requests on standard input, responses on standard
// output, the log on standard error. The contract of requests.cpp, responses.cpp and log.cpp;
// used by the request loop, the process, the handlers and the tests.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "shared/engine/chat_model.h"
#include "shared/text/json.h"

namespace sidecar {

constexpr int PARSE_ERROR = -32700;
constexpr int INVALID_REQUEST = -32600;
constexpr int METHOD_NOT_FOUND = -32601;
constexpr int INVALID_PARAMS = -32602;
constexpr int INTERNAL_ERROR = -32603;
// The Language Server Protocol's RequestCancelled: the answer to a request that a
// "$/cancelRequest" notification stopped or withdrew.
constexpr int REQUEST_CANCELLED = -32800;
inline constexpr const char* CANCEL_METHOD = "$/cancelRequest";
inline constexpr const char* CANCELLED_MESSAGE = "Request cancelled";

// A write to standard output that failed (the host closed the pipe): the host is gone.
class ChannelWriteError : public HostGone {
 public:
  using HostGone::HostGone;
};

// A request line that could not be held or parsed for want of memory. The line has been
// consumed; `id` is the request's id when it could be read, else null.
class RequestOutOfMemory : public std::runtime_error {
 public:
  explicit RequestOutOfMemory(JsonValue request_id)
      : std::runtime_error("Out of memory while reading the request"), id(std::move(request_id)) {}
  JsonValue id;
};

// What the parsed form of one request line may take in memory, as the JSON reader counts it
// (parse_json): 64 times a request with a 4 MB screenshot, and room for a page text of
// 200 MB. Parsing stops there, whatever the line still holds.
constexpr size_t REQUEST_MEMORY_LIMIT = size_t{256} << 20;

// Next request value, or nothing when the loop must end (end of input, a blank line, a line
// that is not valid JSON, a line holding only null). Throws RequestOutOfMemory for a line
// that does not fit in memory, or whose parsed form would take more than
// REQUEST_MEMORY_LIMIT; the next call reads the line after it.
std::optional<JsonValue> read_request();
// The same rules applied to one line already read (without its line feed); throws
// JsonTooLarge (a std::bad_alloc) where read_request answers RequestOutOfMemory for the limit.
std::optional<JsonValue> parse_request_line(std::string_view line);

// Cancellation. While a request runs, input is read ahead (see cancel_requested) and every
// complete line looked at once: a "$/cancelRequest" line whose params.id (an integer or a
// text) equals the id of the running request stops it, and withdraws every request read
// before it with that id and not yet started: each is answered with REQUEST_CANCELLED at
// once, out of turn, and its line skipped when its turn comes. Every other line is served
// later exactly as it would have been. Reading ahead stops at a line that ends the loop (nothing
// after it is looked at) and while READ_AHEAD_BYTES or READ_AHEAD_LINES are held.
inline constexpr size_t READ_AHEAD_BYTES = 32u << 20;
inline constexpr size_t READ_AHEAD_LINES = 4096;

// The request with this id now runs. Reads ahead what has arrived, and answers true when the
// request was withdrawn before it started (it must then be answered without running).
bool begin_request(const JsonValue& id);
// The running request is answered.
void end_request();
// True once the running request has been cancelled. Reads what input has arrived (at most
// every few milliseconds, never waiting); cheap enough for every token and every abort check
// of an evaluation, and safe from any thread (another thread's call answers from what has been
// read). False when no request runs.
bool cancel_requested();

// Size in bytes of the last request line read (line feed excluded).
size_t last_request_size();
// Gives back the input buffer's memory above `bound` bytes (a large request line grew it);
// bytes read and not yet handed out are kept.
void shrink_input_buffer(size_t bound);

// Each writes one line and flushes; a failed write throws ChannelWriteError.
void send_line(std::string line);  // a line already formatted, without its line feed
void send_response(const JsonValue& id, JsonValue result);
void send_error(const JsonValue& id, int code, const std::string& message);
void send_notification(const std::string& method, JsonValue params = JsonValue());

// How every line written from now on spells not-a-number and the infinities: the bare words (the
// default) or null. start_process sets it from SIDECARS_NON_FINITE.
void set_non_finite(NonFinite non_finite);

// The lines themselves, without the trailing line feed (for tests and benchmarks).
std::string format_response(const JsonValue& id, JsonValue result);
std::string format_error(const JsonValue& id, int code, const std::string& message);
std::string format_notification(const std::string& method, JsonValue params);

// "[sidecar] {message}\n" on standard error (or to the log sink). Never waits for the host:
// what the pipe does not take now waits in a bounded backlog, written as soon as the pipe
// takes it; when the backlog is full whole lines are dropped and then counted in a line
// "[sidecar] WARNING: {n} log lines dropped (standard error was not being read)".
void log(std::string_view message);
// Text for standard error that is no log line (a failure report), in order with the log
// and on the same terms, except that it is never dropped.
void write_log_stream(std::string text);
// Writes the backlog at exit, waiting while the pipe keeps taking it and giving up after
// two seconds without progress. Runs by itself at exit once anything was held back.
void flush_log_at_exit();

// Where log lines go instead of standard error: the sink receives each whole line, prefix
// and line feed included. Tests set one to read the log; an empty sink restores standard
// error. The sidecars never set one.
using LogSink = std::function<void(std::string_view line)>;
void set_log_sink(LogSink sink);

// Removes every lone surrogate from every text value, to any depth; keys stay unchanged.
void _strip_surrogates(JsonValue& value);

// Redirects the channel (tests and benchmarks): input and output file descriptors.
void set_channel_fds(int input_fd, int output_fd);

}  // namespace sidecar
