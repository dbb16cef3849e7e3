// Responses on standard output: the JSON-RPC envelope around a result or an error, written
// as one line. Every outgoing line is built whole in memory and handed to write(2) at once.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "shared/channel/channel_io.h"
#include "shared/channel/jsonrpc.h"
#include "shared/platform/platform.h"
#include "shared/text/render.h"

namespace sidecar {

namespace {

int g_output_fd = 1;
// Lines are written whole under this lock: a cancel read while a request runs answers a waiting
// request out of turn, and its line must never land inside another.
std::mutex g_output_mutex;
std::atomic<bool> g_output_failed{false};

// How not-a-number and the infinities are written (set_non_finite; SIDECARS_NON_FINITE).
std::atomic<NonFinite> g_non_finite{NonFinite::Words};

NonFinite _non_finite() { return g_non_finite.load(std::memory_order_relaxed); }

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
  const NonFinite non_finite = _non_finite();
  std::string out;
  out.reserve(json_size_hint(shown) + json_size_hint(body) + key.size() + 48);
  out.append("{\"jsonrpc\": \"2.0\", \"id\": ");
  write_json_to(out, shown, non_finite);
  out.append(", \"");
  out.append(key);
  out.append("\": ");
  write_json_to(out, body, non_finite);
  out.push_back('}');
  return out;
}

}  // namespace

void _set_output_fd(int fd) { g_output_fd = fd; }

void set_non_finite(NonFinite non_finite) { g_non_finite.store(non_finite, std::memory_order_relaxed); }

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
  return write_json(JsonValue(std::move(envelope)), _non_finite());
}

bool _try_send_line(std::string line, std::string& failure) {
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(g_output_mutex);
  _log_finish_line_before(g_output_fd);
  if (!write_all(g_output_fd, line)) {
    failure = std::string("failed to write to standard output: ") + std::strerror(errno);
    g_output_failed = true;
    return false;
  }
  _log_backlog_flush();
  return true;
}

bool _output_failed() { return g_output_failed.load(std::memory_order_relaxed); }

void send_line(std::string line) {
  std::string failure;
  if (!_try_send_line(std::move(line), failure)) throw ChannelWriteError(failure);
}

void send_response(const JsonValue& id, JsonValue result) { send_line(format_response(id, std::move(result))); }

void send_error(const JsonValue& id, int code, const std::string& message) {
  send_line(format_error(id, code, message));
}

void send_notification(const std::string& method, JsonValue params) {
  send_line(format_notification(method, std::move(params)));
}

}  // namespace sidecar
