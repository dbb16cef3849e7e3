// run_prompt: the host's own extraction prompt over a page's text.
#include <string>

#include "brain/handlers.h"
#include "brain/server.h"
#include "shared/channel/failure.h"
#include "shared/channel/jsonrpc.h"
#include "shared/channel/progress.h"
#include "shared/channel/request_loop.h"
#include "shared/channel/model_call.h"
#include "shared/text/render.h"
#include "shared/text/unicode.h"

namespace brain {

using sidecar::JsonObject;
using sidecar::JsonValue;

namespace {

// Stands in for an absent max_tokens only; a value the caller sends replaces it whatever its type.
constexpr int PROMPT_DEFAULT_MAX_TOKENS = 1024;
constexpr int PROMPT_RETRY_MAX_TOKENS = 512;
constexpr double PROMPT_RETRY_TEMPERATURE = 0.6;
constexpr size_t PROMPT_LOG_CUT = 200;
const char* const PROMPT_RETRY_SYSTEM_PROMPT = "Output ONLY a JSON object. No other text.";

// Always "..." behind, whether or not the text was cut.
std::string _prompt_log_text(std::string_view text) {
  // The cut comes before the quoting, so the limit counts characters of the answer, not the quotes
  // or escapes added around them.
  return sidecar::quote_text(sidecar::first_chars(text, PROMPT_LOG_CUT)) + "...";
}

}  // namespace

JsonValue handle_run_prompt(const JsonObject& params) {
  const JsonValue* max_tokens_param = sidecar::param(params, "max_tokens");
  // Not checked here: a text or a negative number goes on to call_model, and what that raises
  // leaves this handler, since the try below covers the reading alone.
  const JsonValue max_tokens = max_tokens_param ? *max_tokens_param : JsonValue(PROMPT_DEFAULT_MAX_TOKENS);
  const JsonValue& page_text = sidecar::require_param(params, "page_text");
  const JsonValue& system_prompt = sidecar::require_param(params, "system_prompt");

  // Must come before *model is used: the pointer stays null until load_model has set it.
  if (!MODEL_LOADED) {
    sidecar::progress_stub_answer();
    sidecar::log("[STUB] run_prompt \u2192 mock empty result");
    JsonObject result;
    result.append("result", JsonObject());
    return result;
  }

  // Pages of one site share their start: units end at line starts, so that the next page
  // reuses the lines before the first that differs.
  const std::string user = sidecar::render_plain(page_text) + "\n\nRespond with ONLY a JSON object. /no_think";
  // The page opens the user message, hence offset 0 where decide_action passes page_start. Any "{"
  // rules out the retry, so an answer cut at {"a": 1, "b" is not asked again: its braces never
  // balance, the candidate is empty and the error result follows.
  const std::string text = sidecar::call_model(
      *model, {{{"system", system_prompt}, {"user", JsonValue(user), {}, 0}}, max_tokens, 0.0, {}},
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
           .response_label = "Brain run_prompt retry response: "},
       .enough = _object_complete});

  JsonObject result;
  try {
    // _extract_json throws before append runs, so the handler below adds "result" to a still empty
    // object, not a second time.
    result.append("result", _extract_json(text));
  } catch (const sidecar::InvalidParams& e) {
    sidecar::log(std::string("Failed to parse run_prompt output: ") + e.what());
    result.append("result", JsonObject());
    // Tells a failed reading from a model that really answered {}, which gives the same empty
    // "result" without "error".
    result.append("error", std::string(e.what()));
  }
  return result;
}

}  // namespace brain
