// The request loop: one request line in, one response line out, handler failures mapped to
// error responses.
#include "shared/request_loop.h"

#include "shared/failure.h"
#include "shared/jsonrpc.h"
#include "shared/process.h"
#include "shared/render.h"

namespace sidecar {

// Answers requests one at a time, in order, until read_request yields nothing. Each line's method
// name selects a handler, whose result or exception decides the response sent. Exceptions thrown
// while reading, or while sending from a catch block or after it, leave the loop and reach serve,
// which turns them into a report and false.
void run_request_loop(const std::vector<Method>& methods) {
  while (std::optional<JsonValue> request = read_request()) {
    if (!request->is_object()) {
      // A failed write here is not caught: the caller ends the process.
      send_error(nullptr, INVALID_PARAMS, "Request must be a JSON object");
      continue;
    }
    JsonObject& fields = request->as_object();
    JsonValue id;
    // Taken before the method is looked up, so error responses carry it too; without an "id"
    // member it stays null.
    if (JsonValue* v = fields.find("id")) id = std::move(*v);
    JsonObject params;
    // Params that are absent or not an object, such as [1, 2], reach the handler as an empty
    // object.
    if (JsonValue* p = fields.find("params"); p != nullptr && p->is_object()) params = std::move(p->as_object());
    const JsonValue* method = fields.find("method");

    const Method* target = nullptr;
    if (method != nullptr && method->is_string()) {
      for (const Method& m : methods) {
        if (m.name == method->as_string()) {
          target = &m;
          break;
        }
      }
    }

    std::string failure;
    try {
      if (target == nullptr) {
        send_error(id, METHOD_NOT_FOUND, "Unknown method: " + render_plain(method ? *method : JsonValue()));
      } else {
        JsonValue result = target->handler(params);
        // Still inside the try: an exception from sending the result is handled like one from the
        // handler.
        send_response(id, std::move(result));
      }
      continue;
    } catch (const InvalidParams& e) {
      // Not caught when the write fails: the caller ends the process.
      send_error(id, INVALID_PARAMS, e.what());
      continue;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    log("Error: " + failure);
    send_error(id, INTERNAL_ERROR, failure);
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
  // The reference points into params, so it must not outlive that object.
  return *value;
}

}  // namespace sidecar
