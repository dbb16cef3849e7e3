// The request loop: one request line in, one response line out, handler failures mapped to
// error responses.
#include "shared/channel/request_loop.h"

#include <new>
#include <optional>

#include "shared/channel/failure.h"
#include "shared/channel/jsonrpc.h"
#include "shared/channel/channel_io.h"
#include "shared/channel/process.h"
#include "shared/channel/progress.h"
#include "shared/text/render.h"

namespace sidecar {

namespace {

const Method* _find_method(const std::vector<Method>& methods, const JsonValue* name) {
  if (name == nullptr || !name->is_string()) return nullptr;
  for (const Method& m : methods) {
    if (m.name == name->as_string()) return &m;
  }
  return nullptr;
}

// The request that runs while this lives (see begin_request); `withdrawn`: cancelled before
// it started.
struct RunningRequest {
  explicit RunningRequest(const JsonValue& id) : withdrawn(begin_request(id)) {}
  ~RunningRequest() { end_request(); }
  RunningRequest(const RunningRequest&) = delete;
  RunningRequest& operator=(const RunningRequest&) = delete;
  const bool withdrawn;
};

// The response line of a request that runs: the handler's result, or the error response its
// failure maps to.
// `cancelled` is set when the answer is REQUEST_CANCELLED.
std::string _answer(const JsonValue& id, const JsonObject& params, const Method* target, const JsonValue* method,
                    bool& cancelled) {
  std::string failure;
  try {
    if (target == nullptr) {
      return format_error(id, METHOD_NOT_FOUND, "Unknown method: " + render_plain(method ? *method : JsonValue()));
    }
    return format_response(id, target->handler(params));
  } catch (const InvalidParams& e) {
    return format_error(id, INVALID_PARAMS, e.what());
  } catch (const RequestCancelled&) {
    cancelled = true;
    return format_error(id, REQUEST_CANCELLED, CANCELLED_MESSAGE);
  } catch (const HostGone&) {
    throw;  // the host is gone (a generation stopped for it): nothing can be answered
  } catch (const std::bad_alloc&) {
    failure = "Out of memory while answering the request";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  log("Error: " + failure);
  return format_error(id, INTERNAL_ERROR, failure);
}

// The response line to one request object: the handler's result, or the error response its
// failure maps to; nothing for a line that takes no response. Only progress notifications
// are written here (shared/channel/progress.h), the response itself never.
std::optional<std::string> _reply(JsonObject& fields, const std::vector<Method>& methods) {
  JsonValue id;
  if (JsonValue* v = fields.find("id")) id = std::move(*v);
  JsonObject params;
  if (JsonValue* p = fields.find("params"); p != nullptr && p->is_object()) params = std::move(p->as_object());
  const JsonValue* method = fields.find("method");

  // A cancel acted when it was read (read_request looks ahead while a request runs, and
  // begin_request before one starts); as a notification it is never answered.
  if (method != nullptr && method->is_string() && method->as_string() == CANCEL_METHOD) return std::nullopt;

  const Method* target = _find_method(methods, method);
  const RunningRequest running(id);
  if (running.withdrawn) {
    log("Request " + _shown_id(id) + " cancelled before it started");
    return format_error(id, REQUEST_CANCELLED, CANCELLED_MESSAGE);
  }
  if (target != nullptr) progress_begin_request(params, target->name);
  bool cancelled = false;
  std::string reply = _answer(id, params, target, method, cancelled);
  progress_end_request(cancelled);  // the last report and "end" just before the response, when "begin" went out
  return reply;
}

// The reply to the next request line: nothing when the loop must end; an empty reply for a
// line that takes none.
std::optional<std::optional<std::string>> _next_reply(const std::vector<Method>& methods) {
  try {
    std::optional<JsonValue> request = read_request();
    if (!request) return std::nullopt;
    if (!request->is_object()) return format_error(nullptr, INVALID_PARAMS, "Request must be a JSON object");
    return _reply(request->as_object(), methods);
  } catch (const RequestOutOfMemory& e) {
    log(std::string("Error: ") + e.what());
    return format_error(e.id, INTERNAL_ERROR, e.what());
  } catch (const std::bad_alloc&) {
    // Even the error response to a request did not fit (its id is too large to write): the
    // request is answered without its id, and the next one is served.
    const std::string failure = "Out of memory while answering the request";
    log("Error: " + failure);
    return format_error(nullptr, INTERNAL_ERROR, failure);
  }
}

// Memory taken for a request line above this size is given back once it has been answered.
// A screenshot of the usual size (a few MB of Base64) stays below it and keeps its buffers
// for the next request.
constexpr size_t RETAINED_REQUEST_BYTES = 8 << 20;

}  // namespace

void run_request_loop(const std::vector<Method>& methods) {
  while (std::optional<std::optional<std::string>> reply = _next_reply(methods)) {
    // The reply is built first and written once, outside the handler's failure mapping: a
    // write that fails is no handler failure; its ChannelWriteError ends the loop.
    if (*reply) send_line(std::move(**reply));
    if (last_request_size() > RETAINED_REQUEST_BYTES) {
      reply.reset();
      shrink_input_buffer(RETAINED_REQUEST_BYTES);
      release_free_memory();
    }
  }
}

bool serve(const std::string& prog, const std::vector<Method>& methods) {
  try {
    run_request_loop(methods);
    return true;
  } catch (const std::exception& e) {
    report_failure(prog, e.what());
    return false;
  }
}

// ---------------------------------------------------------------- parameters

const JsonValue* param(const JsonObject& params, std::string_view name) { return params.find(name); }

const JsonValue& require_param(const JsonObject& params, std::string_view name) {
  const JsonValue* value = params.find(name);
  if (!is_present(value)) throw InvalidParams("Missing '" + std::string(name) + "' parameter");
  return *value;
}

}  // namespace sidecar
