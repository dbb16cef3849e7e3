// analyze_cv (a summary and auto-fill rules out of a CV) and run_prompt (the host's own
// extraction prompt over a page's text).
#include <string>
#include <vector>

#include "brain/handlers.h"
#include "brain/server.h"
#include "shared/failure.h"
#include "shared/jsonrpc.h"
#include "shared/render.h"
#include "shared/model_call.h"
#include "shared/request_loop.h"
#include "shared/unicode.h"

namespace brain {

using sidecar::JsonArray;
using sidecar::JsonObject;
using sidecar::JsonValue;

namespace {

constexpr int CV_MAX_TOKENS = 1024;
constexpr size_t CV_LOG_CUT = 300;
// Used only when the request has no max_tokens; a value in the request takes its place.
constexpr int PROMPT_DEFAULT_MAX_TOKENS = 1024;
// Half the default limit: the retry asks for the bare object.
constexpr int PROMPT_RETRY_MAX_TOKENS = 512;
constexpr double PROMPT_RETRY_TEMPERATURE = 0.6;
constexpr size_t PROMPT_LOG_CUT = 200;
const char* const PROMPT_RETRY_SYSTEM_PROMPT = "Output ONLY a JSON object. No other text.";

// Takes both parts by value and moves them in, so a caller holding a const pointer passes a copy
// and _valid_rules' list is handed over without one.
JsonObject _cv_result(JsonValue summary, JsonArray rules) {
  JsonObject result;
  result.append("summary", std::move(summary));
  result.append("auto_fill_rules", std::move(rules));
  return result;
}

// The rules of an analysis, in order. An array gives its elements; a text its characters
// and an object its member names, none of which is a rule; anything else cannot be walked.
JsonArray _valid_rules(const JsonValue& rules) {
  // The throw is for numbers, booleans and null, and it discards the whole analysis:
  // handle_analyze_cv catches it and answers with an empty summary as well as no rules. A text or
  // an object costs only the rules.
  if (!rules.is_array()) {
    if (rules.is_string() || rules.is_object()) return {};
    throw sidecar::InvalidParams("'auto_fill_rules' is not a list: " + sidecar::render_quoted(rules));
  }
  JsonArray valid;
  for (const JsonValue& rule : rules.as_array()) {
    const JsonValue* key = rule.get("key");  // nullptr for every element that is no object
    const JsonValue* value = rule.get("value");
    // A rule needs both members. Elements such as 7 or {"key": "email"} are skipped without an
    // error, and the rules around them keep their order.
    if (sidecar::is_present(key) && sidecar::is_present(value)) {
      // A fresh object is built instead of copying the element, so extra members the model added
      // do not reach the reply.
      JsonObject kept;
      kept.append("key", *key);
      kept.append("value", *value);
      valid.emplace_back(std::move(kept));
    }
  }
  return valid;
}

}  // namespace

JsonValue handle_analyze_cv(const JsonObject& params) {
  const JsonValue& cv_text = sidecar::require_param(params, "cv_text");
  const JsonValue& system_prompt = sidecar::require_param(params, "system_prompt");

  // Placed after the parameter lookups and before the use of *model, which is dereferenced only
  // when this flag is set.
  if (!MODEL_LOADED) {
    sidecar::log("[STUB] analyze_cv \u2192 empty result");
    return _cv_result(JsonValue(""), {});
  }

  // The CV may be any JSON value, since render_plain turns it into text; the system prompt is
  // passed on as the value the request held.
  const std::string user = "Analyze this resume and extract facts as auto-fill rules:\n\n" +
                           sidecar::render_plain(cv_text) + "\n\nRespond with ONLY a JSON object. /no_think";
  // No retry is set here, unlike in handle_run_prompt, so an answer cut by the token limit goes to
  // the parser as it is.
  const std::string text = sidecar::call_model(
      *model, {{{"system", system_prompt}, {"user", JsonValue(user)}}, JsonValue(CV_MAX_TOKENS), 0.0, {}},
      {.label = "CV analysis",
       .detail = "",
       .log_finish = false,
       .response_label = "CV analysis response: ",
       .shown = [](std::string_view answer) { return sidecar::quote_cut(answer, CV_LOG_CUT); },
       .retry = std::nullopt});

  // An answer that cannot be used becomes a normal reply with empty members; the reason is written
  // to the log only.
  try {
    const JsonObject analysis = _extract_json(text);
    const JsonValue* summary = analysis.find("summary");
    const JsonValue* rules = analysis.find("auto_fill_rules");
    JsonArray valid = rules ? _valid_rules(*rules) : JsonArray{};
    // The summary is copied out of analysis with whatever JSON type the model gave it; nothing
    // here turns it into text.
    return _cv_result(summary ? *summary : JsonValue(""), std::move(valid));
  } catch (const sidecar::InvalidParams& e) {
    sidecar::log(std::string("Failed to parse CV analysis output: ") + e.what());
    return _cv_result(JsonValue(""), {});
  }
}

namespace {

// Always "..." behind, whether or not the text was cut.
std::string _prompt_log_text(std::string_view text) {
  // The cut comes before the quoting, so the limit counts characters of the answer and not the
  // quotes, and the dots land after the closing quote.
  return sidecar::quote_text(sidecar::first_chars(text, PROMPT_LOG_CUT)) + "...";
}

}  // namespace

// The reply holds "result" on every path that returns, and "error" is added only when the model's
// answer could not be parsed. That member is what tells a failed parse from a model that answered
// with an empty object.
JsonValue handle_run_prompt(const JsonObject& params) {
  const JsonValue* max_tokens_param = sidecar::param(params, "max_tokens");
  // Kept as a JsonValue and handed to call_model without a conversion or range check here, so a
  // max_tokens of another type is not caught in this function.
  const JsonValue max_tokens = max_tokens_param ? *max_tokens_param : JsonValue(PROMPT_DEFAULT_MAX_TOKENS);
  const JsonValue& page_text = sidecar::require_param(params, "page_text");
  const JsonValue& system_prompt = sidecar::require_param(params, "system_prompt");

  // The stub reply has an empty "result" and no "error", the same shape as a parsed empty object.
  if (!MODEL_LOADED) {
    sidecar::log("[STUB] run_prompt \u2192 mock empty result");
    JsonObject result;
    result.append("result", JsonObject());
    return result;
  }

  const std::string user = sidecar::render_plain(page_text) + "\n\nRespond with ONLY a JSON object. /no_think";
  // The retry is for an answer that used up its tokens before any "{" appeared. It has its own
  // system prompt, token limit and temperature, so the request's max_tokens governs the first
  // attempt only. Whichever text comes back goes through the same parse below.
  const std::string text = sidecar::call_model(
      *model, {{{"system", system_prompt}, {"user", JsonValue(user)}}, max_tokens, 0.0, {}},
      {.label = "Brain run_prompt",
       .detail = "",
       .log_finish = true,
       .response_label = "Brain run_prompt response: ",
       .shown = _prompt_log_text,
       .retry = sidecar::LengthRetry{
           .opening = "{",
           .notice = "Brain run_prompt stuck in thinking (hit max_tokens). Retrying with forced JSON...",
           .system_prompt = PROMPT_RETRY_SYSTEM_PROMPT,
           .max_tokens = PROMPT_RETRY_MAX_TOKENS,
           .temperature = PROMPT_RETRY_TEMPERATURE,
           .response_label = "Brain run_prompt retry response: "}});

  JsonObject result;
  try {
    // _extract_json runs before append does, so when it throws nothing has been added yet and the
    // catch can append "result" without making a second one.
    result.append("result", _extract_json(text));
  } catch (const sidecar::InvalidParams& e) {
    sidecar::log(std::string("Failed to parse run_prompt output: ") + e.what());
    result.append("result", JsonObject());
    // Unlike handle_analyze_cv, which only logs the reason, this passes it to the caller.
    result.append("error", std::string(e.what()));
  }
  return result;
}

}  // namespace brain
