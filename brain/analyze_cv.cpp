// analyze_cv: a summary and auto-fill rules out of a CV.
#include <string>
#include <vector>

#include "brain/handlers.h"
#include "brain/server.h"
#include "shared/channel/failure.h"
#include "shared/channel/jsonrpc.h"
#include "shared/channel/progress.h"
#include "shared/channel/request_loop.h"
#include "shared/channel/model_call.h"
#include "shared/text/render.h"

namespace brain {

using sidecar::JsonArray;
using sidecar::JsonObject;
using sidecar::JsonValue;

namespace {

constexpr int CV_MAX_TOKENS = 1024;
constexpr size_t CV_LOG_CUT = 300;

// Stub, success and parse-failure replies are all built here, so a caller finds both members in
// each of them.
JsonObject _cv_result(JsonValue summary, JsonArray rules) {
  JsonObject result;
  result.append("summary", std::move(summary));
  result.append("auto_fill_rules", std::move(rules));
  return result;
}

// The rules of an analysis, in order. An array gives its elements; a text its characters
// and an object its member names, none of which is a rule; anything else cannot be walked.
JsonArray _valid_rules(const JsonValue& rules) {
  // A text or an object counts as a list without rules and keeps the summary. A number or an
  // explicit null throws, and the handler's catch then drops the summary too.
  if (!rules.is_array()) {
    if (rules.is_string() || rules.is_object()) return {};
    throw sidecar::InvalidParams("'auto_fill_rules' is not a list: " + sidecar::render_quoted(rules));
  }
  JsonArray valid;
  for (const JsonValue& rule : rules.as_array()) {
    const JsonValue* key = rule.get("key");  // nullptr for every element that is no object
    const JsonValue* value = rule.get("value");
    // Incomplete elements are skipped without failing the rest: [{"key": "city", "value": "Oslo"},
    // {"key": "zip"}, 7] yields only the city rule.
    if (sidecar::is_present(key) && sidecar::is_present(value)) {
      // Rebuilding the object drops extra members the model added; the value keeps its JSON type.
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
  // Both parameters are looked up before the stub check, so a request needs them even when no
  // model is loaded.
  const JsonValue& cv_text = sidecar::require_param(params, "cv_text");
  const JsonValue& system_prompt = sidecar::require_param(params, "system_prompt");

  if (!MODEL_LOADED) {
    sidecar::progress_stub_answer();
    sidecar::log("[STUB] analyze_cv \u2192 empty result");
    return _cv_result(JsonValue(""), {});
  }

  const std::string user = "Analyze this resume and extract facts as auto-fill rules:\n\n" +
                           sidecar::render_plain(cv_text) + "\n\nRespond with ONLY a JSON object. /no_think";
  // This call sits outside the try below, so an exception from it leaves the handler instead of
  // turning into an empty result.
  const std::string text = sidecar::call_model(
      *model, {{{"system", system_prompt}, {"user", JsonValue(user)}}, JsonValue(CV_MAX_TOKENS), 0.0, {}},
      {.label = "CV analysis",
       .detail = "",
       .log_finish = false,
       .response_label = "CV analysis response: ",
       .shown = [](std::string_view answer) { return sidecar::quote_cut(answer, CV_LOG_CUT); },
       .retry = std::nullopt,
       .enough = _object_complete});

  try {
    const JsonObject analysis = _extract_json(text);
    const JsonValue* summary = analysis.find("summary");
    const JsonValue* rules = analysis.find("auto_fill_rules");
    // A missing member means no rules, unlike a null one, which reaches _valid_rules and throws.
    JsonArray valid = rules ? _valid_rules(*rules) : JsonArray{};
    // The summary is passed on as the model gave it, with no check that it is text.
    return _cv_result(summary ? *summary : JsonValue(""), std::move(valid));
  } catch (const sidecar::InvalidParams& e) {
    sidecar::log(std::string("Failed to parse CV analysis output: ") + e.what());
    return _cv_result(JsonValue(""), {});
  }
}

}  // namespace brain
