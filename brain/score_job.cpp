// score_job: how well one job posting fits the candidate, from 0 to 100 with a reason.
#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <optional>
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
#include "shared/text/unicode.h"

namespace brain {

using sidecar::JsonObject;
using sidecar::JsonValue;

namespace {

constexpr int SCORE_MAX_TOKENS = 256;
constexpr size_t LOG_CUT = 200;
constexpr int64_t MAX_SCORE = 100;

const char* _kind_name(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      return "null";
    case JsonValue::Kind::Bool:
      return "a boolean";
    case JsonValue::Kind::Int:
    case JsonValue::Kind::Double:
      return "a number";
    case JsonValue::Kind::String:
      return "a text";
    case JsonValue::Kind::Array:
      return "an array";
    case JsonValue::Kind::Object:
      return "an object";
  }
  return "a value";
}

bool _equals_ignoring_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

bool _is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// True when the whole text is a decimal number: digits with an optional fraction (either
// side of the point may be empty, not both) and an optional exponent. No sign here.
bool _is_decimal_number(std::string_view s) {
  size_t i = 0;
  size_t int_digits = 0;
  size_t frac_digits = 0;
  while (i < s.size() && _is_ascii_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && _is_ascii_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && _is_ascii_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// Decimal text to double: white space of the system's set around it, an optional sign, then
// a decimal number (fraction and exponent optional, ASCII digits) or one of the words inf,
// infinity and nan in any letter case. Values beyond the doubles become infinities, values
// below the smallest one zero (correctly rounded in between). Nothing when the text is no number.
std::optional<double> _text_to_double(std::string_view text) {
  std::string_view s = sidecar::trim_white_space(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (_equals_ignoring_case(s, "inf") || _equals_ignoring_case(s, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (_equals_ignoring_case(s, "nan")) return negative ? -NAN : NAN;
  if (!_is_decimal_number(s)) return std::nullopt;

  // The grammar above admits nothing that the C library would read differently (no hex, no
  // words, no locale-dependent point): it only does the correctly rounded conversion.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const std::string digits(s);
  double value = strtod_l(digits.c_str(), nullptr, c_locale);
  return negative ? -value : value;
}

// The score member as a double; nothing when it is no number (NaN included: a score that
// is not a number must never pass for the best score).
std::optional<double> _score_value(const JsonValue& score) {
  std::optional<double> value;
  switch (score.kind()) {
    case JsonValue::Kind::Int:
      value = static_cast<double>(score.as_int());
      break;
    case JsonValue::Kind::Double:
      value = score.as_double();
      break;
    case JsonValue::Kind::Bool:
      value = score.as_bool() ? 1.0 : 0.0;
      break;
    case JsonValue::Kind::String:
      value = _text_to_double(score.as_string());
      break;
    default:
      break;
  }
  if (value && std::isnan(*value)) return std::nullopt;
  return value;
}

// Into 0..100: the integer 100 or 0 at and beyond the ends, the double itself between them.
JsonValue _clamp_score(double value) {
  if (!(value < static_cast<double>(MAX_SCORE))) return JsonValue(MAX_SCORE);
  if (!(value > 0.0)) return JsonValue(0);
  return JsonValue(value);
}

std::string _profile_text(const JsonValue& profile) {
  if (profile.is_string()) return profile.as_string();
  if (!profile.is_object()) {
    throw sidecar::InternalError(std::string("'profile' must be a text or an object, not ") + _kind_name(profile));
  }
  const JsonValue* profile_text = profile.get("profile_text");
  if (sidecar::is_present(profile_text)) return sidecar::render_plain(*profile_text);

  std::vector<std::string> lines;
  if (const JsonValue* goal = profile.get("career_goal"); sidecar::is_present(goal)) {
    lines.push_back("- Career Goal: " + sidecar::render_plain(*goal));
  }
  if (const JsonValue* location = profile.get("location"); sidecar::is_present(location)) {
    lines.push_back("- Location: " + sidecar::render_plain(*location));
  }
  if (const JsonValue* rules = profile.get("auto_fill_rules")) {
    // An empty text or object holds no rules; any other value that is no array is a fault.
    const bool empty_container =
        (rules->is_string() && rules->as_string().empty()) || (rules->is_object() && rules->as_object().empty());
    if (!rules->is_array() && !empty_container) {
      throw sidecar::InternalError(std::string("'auto_fill_rules' of 'profile' must be an array, not ") +
                                   _kind_name(*rules));
    }
    if (rules->is_array()) {
      for (const JsonValue& rule : rules->as_array()) {
        if (!rule.is_object()) {
          throw sidecar::InternalError(std::string("Each of 'auto_fill_rules' of 'profile' must be an object, not ") +
                                       _kind_name(rule));
        }
        const JsonValue* key = rule.get("key");
        const JsonValue* value = rule.get("value");
        if (sidecar::is_present(key) && sidecar::is_present(value)) {
          lines.push_back("- " + sidecar::render_plain(*key) + ": " + sidecar::render_plain(*value));
        }
      }
    }
  }
  if (lines.empty()) return "No profile information";
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text;
}

std::string _tags_text(const JsonValue& tags) {
  if (tags.is_string()) return tags.as_string();
  if (!tags.is_array()) {
    throw sidecar::InternalError(std::string("'tags' of 'job' must be a text or an array of texts, not ") +
                                 _kind_name(tags));
  }
  std::string text;
  bool first = true;
  for (const JsonValue& tag : tags.as_array()) {
    if (!tag.is_string()) {
      throw sidecar::InternalError(std::string("Each of 'tags' of 'job' must be a text, not ") + _kind_name(tag));
    }
    if (!first) text += ", ";
    text += tag.as_string();
    first = false;
  }
  return text;
}

std::string _job_text(const JsonValue& job) {
  if (!job.is_object()) {
    throw sidecar::InternalError(std::string("'job' must be an object, not ") + _kind_name(job));
  }
  static const std::pair<const char*, const char*> FIELDS[] = {
      {"title", "- Title: "},   {"company", "- Company: "}, {"location", "- Location: "},
      {"salary", "- Salary: "}, {"tags", "- Tags: "},       {"description", "- Description: "},
  };
  std::string text;
  for (const auto& [name, label] : FIELDS) {
    const JsonValue* value = job.get(name);
    if (!sidecar::is_present(value)) continue;
    const std::string shown = std::string_view(name) == "tags" ? _tags_text(*value) : sidecar::render_plain(*value);
    if (!text.empty()) text += "\n";
    text += label + shown;
  }
  return text;
}

JsonObject _score_result(JsonValue score, JsonValue reason) {
  JsonObject result;
  result.append("score", std::move(score));
  result.append("reason", std::move(reason));
  return result;
}

}  // namespace

JsonValue handle_score_job(const JsonObject& params) {
  const JsonValue& job = sidecar::require_param(params, "job");
  const JsonValue& profile = sidecar::require_param(params, "profile");
  const JsonValue& system_prompt = sidecar::require_param(params, "system_prompt");

  if (!MODEL_LOADED) {
    sidecar::progress_stub_answer();
    sidecar::log("[STUB] score_job \u2192 mock score 0");
    return _score_result(JsonValue(0), JsonValue("Brain model not loaded (stub mode)"));
  }

  const std::string profile_text = _profile_text(profile);
  const std::string job_text = _job_text(job);
  std::string user = "Candidate Profile:\n" + profile_text + "\n\n";
  // The host scores a page of jobs for one profile: what stands before the job is reused.
  const size_t job_start = user.size();
  user += "Job:\n" + job_text + "\n\nRate this match 0-100. Respond with ONLY a JSON object. /no_think";

  const std::string answer = sidecar::call_model(
      *model,
      {{{"system", system_prompt}, {"user", JsonValue(user), {job_start}}}, JsonValue(SCORE_MAX_TOKENS), 0.0, {}},
      {.label = "Score inference",
       .detail = "",
       .log_finish = false,
       .response_label = "Score response: ",
       .shown = [](std::string_view text) { return sidecar::quote_cut(text, LOG_CUT); },
       .retry = std::nullopt,
       .enough = _object_complete});

  std::string message;
  try {
    JsonObject object = _extract_json(answer);
    const JsonValue* score = object.find("score");
    const std::optional<double> value = score ? _score_value(*score) : std::optional<double>(0.0);
    if (value) {
      const JsonValue* reason = object.find("reason");
      return _score_result(_clamp_score(*value), reason ? *reason : JsonValue(""));
    }
    message = "Score is not a number: " + sidecar::render_quoted(*score);
  } catch (const sidecar::InvalidParams& e) {
    message = e.what();
  }
  sidecar::log("Failed to parse score output: " + message);
  return _score_result(JsonValue(0), JsonValue("Parse error: " + message));
}

}  // namespace brain
