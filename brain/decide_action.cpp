// decide_action: the next browser action for a task, from the text of a page's elements.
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

using sidecar::JsonObject;
using sidecar::JsonValue;

namespace {

constexpr int FIRST_MAX_TOKENS = 2048;
constexpr int RETRY_MAX_TOKENS = 256;
constexpr double RETRY_TEMPERATURE = 0.6;
constexpr size_t LOG_CUT = 200;
const char* const RETRY_SYSTEM_PROMPT = "Output ONLY a JSON object with an 'action' key. No other text.";
const char* const ACTION_OPENING = "{\"action\"";

JsonObject _need_vision(std::string reason) {
  JsonObject result;
  result.append("action", "need_vision");
  result.append("reason", std::move(reason));
  result.append("stub", false);
  return result;
}

}  // namespace

JsonValue handle_decide_action(const JsonObject& params) {
  const JsonValue& page_elements = sidecar::require_param(params, "page_elements");
  const JsonValue& task = sidecar::require_param(params, "task");
  const JsonValue& system_prompt = sidecar::require_param(params, "system_prompt");
  const JsonValue* profile = sidecar::param(params, "profile");
  const JsonValue* history = sidecar::param(params, "history");

  if (!MODEL_LOADED) {
    sidecar::progress_stub_answer();
    sidecar::log("[STUB] decide_action: task='" + sidecar::render_plain(task) + "' \u2192 mock need_vision");
    JsonObject result;
    result.append("action", "need_vision");
    result.append("reason", "Brain model not loaded (stub mode)");
    result.append("stub", true);
    return result;
  }

  std::string user = "Task: " + sidecar::render_plain(task) + "\n\n";
  if (sidecar::is_present(profile)) user += "User Profile:\n" + sidecar::render_plain(*profile) + "\n\n";
  // The task and profile stay for a whole application; the page and the history change at
  // every step: what stands before the page is reused. The page often changes partway (a form
  // filled a field a step, a site's navigation on every page): its units end at line starts,
  // so that its lines before the first that changed are reused too.
  const size_t page_start = user.size();
  user += "Page Elements:\n" + sidecar::render_plain(page_elements) + "\n\n";
  if (sidecar::is_present(history)) user += "Previous Actions:\n" + sidecar::render_plain(*history) + "\n\n";
  user += "Respond with ONLY a JSON object. /no_think";

  // The token limit cut an answer that never began its action object: one forced retry.
  const std::string text = sidecar::call_model(
      *model,
      {{{"system", system_prompt}, {"user", JsonValue(user), {page_start}, page_start}},
       JsonValue(FIRST_MAX_TOKENS),
       0.0,
       {}},
      {.label = "Brain inference",
       .detail = "",
       .log_finish = true,
       .response_label = "Brain response: ",
       .shown = [](std::string_view answer) { return sidecar::quote_cut(answer, LOG_CUT); },
       .retry = sidecar::LengthRetry{.opening = ACTION_OPENING,
                                     .notice = "Brain stuck in thinking (hit max_tokens). Retrying with forced JSON...",
                                     .system_prompt = RETRY_SYSTEM_PROMPT,
                                     .max_tokens = RETRY_MAX_TOKENS,
                                     .temperature = RETRY_TEMPERATURE,
                                     .response_label = "Brain retry response: "},
       .enough = _object_complete});

  JsonObject decision;
  try {
    decision = _extract_json(text);
  } catch (const sidecar::InvalidParams& e) {
    sidecar::log(std::string("Failed to parse brain output: ") + e.what());
    return _need_vision(std::string("Brain output parse error: ") + e.what());
  }
  if (!decision.contains("action")) return _need_vision("Brain output missing 'action' field");
  decision.set("stub", false);
  return decision;
}

}  // namespace brain
