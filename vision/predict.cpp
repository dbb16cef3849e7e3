// The prediction methods of the vision sidecar: predict_action, predict_action_stateless,
// reset and ground.
#include "vision/predict.h"

#include "shared/channel/failure.h"
#include "shared/channel/jsonrpc.h"
#include "shared/channel/progress.h"
#include "shared/channel/request_loop.h"
#include "shared/channel/model_call.h"
#include "shared/text/render.h"
#include "shared/text/unicode.h"
#include "vision/action_history.h"
#include "vision/action_parser.h"
#include "vision/messages.h"
#include "vision/server.h"

namespace vision {

namespace {

// Answers the prediction requests: parameters are read, a stub is returned when no model is
// loaded, and otherwise messages are built, the model is called and its answer is parsed into an
// action. predict_action and ground share _predict_action, which reads the action history for the
// prompt and for stuck detection and then adds the new action to it. The stateless method neither
// reads nor writes that history, and reset empties it. Failures leave these functions as
// exceptions.
constexpr int PREDICT_MAX_TOKENS = 1024;
constexpr int RETRY_MAX_TOKENS = 256;
// The retry notice in _predict_action spells this value out as text, so the two have to change
// together.
constexpr double RETRY_TEMPERATURE = 0.7;
constexpr int STATELESS_MAX_TOKENS = 512;
constexpr size_t RESPONSE_LOG_CHARS = 200;
constexpr size_t STUCK_HINT_LOG_CHARS = 80;
constexpr double FALLBACK_X = 0.5;
constexpr double FALLBACK_Y = 0.3;

// Generation ends at the closing tag, so no tokens are spent on text after the first tool call.
// The list is built once and shared by both kinds of prediction.
const std::vector<std::string>& _stop() {
  static const std::vector<std::string> stop = {"</tool_call>"};
  return stop;
}

// Holds references and a pointer rather than copies, which spares copying the screenshot; an
// instance must not outlive the request's parameters.
struct PredictParams {
  const sidecar::JsonValue& instruction;
  const sidecar::JsonValue& screenshot_base64;
  const sidecar::JsonValue& system_prompt;
  const sidecar::JsonValue* context_hint;  // nullptr unless present and true
};

PredictParams _read_params(const sidecar::JsonObject& params) {
  const sidecar::JsonValue& instruction = sidecar::require_param(params, "instruction");
  const sidecar::JsonValue& screenshot = sidecar::require_param(params, "screenshot_base64");
  const sidecar::JsonValue& system_prompt = sidecar::require_param(params, "system_prompt");
  const sidecar::JsonValue* hint = sidecar::param(params, "context_hint");
  if (!sidecar::is_present(hint)) hint = nullptr;
  return {instruction, screenshot, system_prompt, hint};
}

// Turns an absent model into an error the host can be told about instead of a null dereference.
sidecar::ChatModel& _model() {
  if (!model) throw sidecar::InternalError("The vision model is not loaded");
  return *model;
}

std::string _shown(std::string_view answer) { return sidecar::quote_cut(answer, RESPONSE_LOG_CHARS); }

// The raw text repeats the point as [500, 300], which is 1000 times FALLBACK_X and FALLBACK_Y; a
// change to those constants has to be made there too.
ParsedAction _stub_action() {
  return {"This is a stub prediction \u2014 no model loaded.",
          "click",
          std::make_pair(FALLBACK_X, FALLBACK_Y),
          {},
          "<thinking>This is a stub prediction \u2014 no model loaded.</thinking>\n<tool_call>\n"
          "{\"name\": \"mobile_use\", \"arguments\": {\"action\": \"click\", \"coordinate\": [500, 300]}}\n"
          "</tool_call>"};
}

ParsedAction _stateless_stub_action() {
  return {"Stub prediction \u2014 no model loaded.", "click", std::make_pair(FALLBACK_X, FALLBACK_Y), {}, ""};
}

// The stateful prediction; the record and whether it is the stub answer.
std::pair<ParsedAction, bool> _predict_action(const sidecar::JsonObject& params) {
  const PredictParams request = _read_params(params);
  // The stub path comes after the required parameters are read, so a missing one still fails
  // without a model. It returns before the history is touched, so stub clicks never count as
  // repeats.
  if (!MODEL_LOADED) {
    sidecar::progress_stub_answer();
    sidecar::log("[STUB] predict_action: '" + sidecar::render_plain(request.instruction) + "' \u2192 mock click");
    return {_stub_action(), true};
  }

  // Judged on the history as it stands before this prediction. Without a loop the temperature
  // stays 0.0, which keeps the answer greedy; in a loop it is derived from the repeat count, so
  // that the same prompt can lead to a different action.
  const StuckState stuck = _detect_stuck();
  double temperature = 0.0;
  if (stuck.is_stuck) {
    const int repeats = total_repeat_count();
    temperature = stuck_temperature(repeats);
    sidecar::log("Stuck loop detected! repeats=" + std::to_string(repeats) +
                 ", temp=" + sidecar::render_double(temperature) +
                 ", hint: " + std::string(sidecar::first_chars(stuck.hint, STUCK_HINT_LOG_CHARS)) + "...");
  }

  std::optional<std::string> combined_hint;
  if (request.context_hint != nullptr) {
    sidecar::log("Context hint: " + sidecar::render_plain(*request.context_hint));
    // The hint is joined with the stuck hint as a string below, so another JSON type cannot be
    // used here, whereas the stateless method passes it on as sent.
    if (!request.context_hint->is_string()) {
      throw sidecar::InternalError("'context_hint' must be a text, got: " +
                                   sidecar::render_quoted(*request.context_hint));
    }
    combined_hint = request.context_hint->as_string();
  }
  // The host's hint comes first: "Look lower" and a stuck hint "Try scrolling" become "Look lower
  // Try scrolling". With neither, the optional stays empty and no hint part is sent.
  if (stuck.is_stuck) combined_hint = combined_hint ? *combined_hint + " " + stuck.hint : stuck.hint;

  const size_t history_size = _last_parsed_actions.size();
  sidecar::log("Sending screenshot to model (actions=" + std::to_string(history_size) +
               ", stuck=" + (stuck.is_stuck ? "True" : "False") + ", hint=" + (combined_hint ? "yes" : "no") + ")");

  const sidecar::ModelRequest ask{
      _build_messages(request.instruction, request.screenshot_base64, request.system_prompt, combined_hint),
      sidecar::JsonValue(PREDICT_MAX_TOKENS), temperature, _stop()};
  // The retry is for an answer that used up its 1024 tokens without reaching a tool call. It gets
  // a smaller limit of 256 and a higher temperature, to break out of the long thinking rather than
  // continue it.
  const std::string answer = sidecar::call_model(
      _model(), ask,
      {.label = "Inference",
       .detail = " | actions=" + std::to_string(history_size),
       .log_finish = true,
       .response_label = "Model response: ",
       .shown = _shown,
       .retry = sidecar::LengthRetry{
           .opening = "{\"name\"",
           .notice = "Thinking spiral detected (hit max_tokens without tool_call). Retrying with temp=0.7...",
           .system_prompt = std::nullopt,
           .max_tokens = RETRY_MAX_TOKENS,
           .temperature = RETRY_TEMPERATURE,
           .response_label = "Retry response: "}});

  ParsedAction action = parse_action_output(answer);
  // Recording follows parsing, so an answer that fails to parse throws first and leaves the
  // history unchanged. The action is copied in because the caller still needs it.
  record_action(action);
  return {std::move(action), false};
}

}  // namespace

sidecar::JsonValue handle_predict_action(const sidecar::JsonObject& params) {
  auto [action, stub] = _predict_action(params);
  return to_json(action, stub);
}

sidecar::JsonValue handle_predict_action_stateless(const sidecar::JsonObject& params) {
  const PredictParams request = _read_params(params);
  if (!MODEL_LOADED) {
    sidecar::progress_stub_answer();
    sidecar::log("[STUB] predict_action_stateless: '" + sidecar::render_plain(request.instruction) +
                 "' \u2192 mock click");
    return to_json(_stateless_stub_action(), true);
  }

  sidecar::JsonArray parts;
  parts.push_back(text_part(request.instruction));
  parts.push_back(image_part(request.screenshot_base64));
  if (request.context_hint != nullptr) parts.push_back(text_part(*request.context_hint));
  // Messages start empty and are filled in below: the system prompt first, then the user parts.
  // The temperature is fixed at 0.0, since no history is consulted to detect a loop.
  sidecar::ModelRequest ask{{}, sidecar::JsonValue(STATELESS_MAX_TOKENS), 0.0, _stop()};
  ask.messages.push_back({"system", request.system_prompt});
  ask.messages.push_back({"user", std::move(parts)});
  const std::string answer = sidecar::call_model(_model(), ask,
                                                 {.label = "Stateless inference",
                                                  .detail = "",
                                                  .log_finish = false,
                                                  .response_label = "Stateless response: ",
                                                  .shown = _shown,
                                                  .retry = std::nullopt});

  return to_json(parse_action_output(answer), false);
}

// Later predictions start with no previous actions in the prompt and no repeats to count.
sidecar::JsonValue handle_reset() {
  clear_history();
  sidecar::log("Action history cleared");
  return sidecar::JsonObject{{"status", "ok"}};
}

// Runs the full stateful prediction and keeps only its point, so each successful call with a model
// also adds an action to the history that predict_action sees.
sidecar::JsonValue handle_ground(const sidecar::JsonObject& params) {
  const auto [action, stub] = _predict_action(params);
  sidecar::JsonObject point;
  // The stub answer has coordinates too and takes this branch, with confidence 0.0 and stub true.
  // A model's click at (0.25, 0.8) gives those values with confidence 1.0 and stub false.
  if (action.coordinates) {
    point.append("x", action.coordinates->first);
    point.append("y", action.coordinates->second);
    point.append("confidence", stub ? 0.0 : 1.0);
    point.append("stub", stub);
  } else {
    // A model answer without a point, as an action that needs none may give, still yields usable
    // coordinates; stub is true here even though a model answered, which marks the point as a
    // placeholder.
    point.append("x", FALLBACK_X);
    point.append("y", FALLBACK_Y);
    point.append("confidence", 0.0);
    point.append("stub", true);
  }
  return point;
}

}  // namespace vision
