// Reading one JSON object out of a model answer: clean-up, the first brace-balanced
// candidate, the reader, and three fixed repairs for the usual slips of small models.
//
// The patterns run on RE2, so their time is linear in the answer whatever the model wrote.
// Their \s, \d and \w are this system's Unicode classes (expand_pattern_classes); none of
// them knows about JSON strings, so they act inside string values as well.
#include <re2/re2.h>

#include <string>

#include "brain/handlers.h"
#include "shared/channel/failure.h"
#include "shared/channel/jsonrpc.h"
#include "shared/text/json.h"
#include "shared/text/render.h"
#include "shared/text/unicode.h"

namespace brain {

using sidecar::JsonObject;
using sidecar::JsonValue;

namespace {

// Compiles a pattern written with \s \d \w in this system's sense. A pattern that does not
// compile is a programming fault; it is reported at first use rather than matching nothing.
const RE2& _checked(const RE2& re) {
  if (!re.ok()) throw sidecar::InternalError("Bad pattern " + re.pattern() + ": " + re.error());
  return re;
}

const RE2& _think_re() {
  static const RE2 re("</?think(?:ing)?>");
  return _checked(re);
}

const RE2& _fence_re() {
  static const RE2 re(sidecar::expand_pattern_classes("```(?:json)?\\s*"));
  return _checked(re);
}

const RE2& _comma_re() {
  static const RE2 re(sidecar::expand_pattern_classes(",\\s*([\\]}])"));
  return _checked(re);
}

const RE2& _idx_value_re() {
  static const RE2 re(sidecar::expand_pattern_classes("\"idx\"\\s*:\\s*(\\d+)\\s*:\\s*\""));
  return _checked(re);
}

const RE2& _array_closer_re() {
  static const RE2 re(sidecar::expand_pattern_classes("\\}\\s*,\\s*\"(\\w+)\"\\s*:"));
  return _checked(re);
}

// A comma, any white space after it and a closing "]" or "}" become the closer alone.
std::string _fix_commas(std::string text) {
  RE2::GlobalReplace(&text, _comma_re(), "\\1");
  return text;
}

// The object the text holds, or nothing when the reader refuses it (or it is no object).
std::optional<JsonObject> _parse_object(std::string_view text) {
  try {
    JsonValue value = sidecar::parse_json(text);
    if (value.is_object()) return std::move(value.as_object());
  } catch (const sidecar::JsonParseError&) {
  }
  return std::nullopt;
}

}  // namespace

std::optional<JsonObject> _repair_json(std::string_view candidate) {
  const std::string original(candidate);

  // 1. Trailing commas.
  if (auto obj = _parse_object(_fix_commas(original))) return obj;

  // 2. A missing member name between an element index and its text.
  {
    std::string text = original;
    RE2::GlobalReplace(&text, _idx_value_re(), "\"idx\": \\1, \"value\": \"");
    if (auto obj = _parse_object(_fix_commas(std::move(text)))) return obj;
  }

  // 3. A missing "]" after an array of objects: one insertion per try, leftmost first.
  const RE2& closer = _array_closer_re();
  re2::StringPiece input(original);
  re2::StringPiece match;
  size_t pos = 0;
  while (pos < original.size() && closer.Match(input, pos, original.size(), RE2::UNANCHORED, &match, 1)) {
    const size_t start = static_cast<size_t>(match.data() - original.data());
    std::string copy;
    copy.reserve(original.size() + 1);
    copy.append(original, 0, start + 1).append("]").append(original, start + 1);
    if (auto obj = _parse_object(_fix_commas(std::move(copy)))) return obj;
    pos = start + match.size();  // matches never overlap; the pattern never matches empty
  }
  return std::nullopt;
}

bool _object_complete(std::string_view text) {
  // Thinking tags and fences hold no brace, and the candidate is cut on braces alone: the
  // text's own braces are those of the text _extract_json cleans, so no cleaning is needed.
  const size_t first = text.find('{');
  return first != std::string_view::npos && !sidecar::cut_balanced_braces(text, first).empty();
}

JsonObject _extract_json(std::string_view text) {
  std::string cleaned(text);
  RE2::GlobalReplace(&cleaned, _think_re(), "");
  RE2::GlobalReplace(&cleaned, _fence_re(), "");
  const std::string_view trimmed = sidecar::trim_white_space(cleaned);

  const size_t first = trimmed.find('{');
  if (first == std::string_view::npos) {
    throw sidecar::InvalidParams("No JSON object found in: " + sidecar::quote_text(text));
  }

  // Unbalanced: the empty candidate.
  const std::string_view candidate = sidecar::cut_balanced_braces(trimmed, first);

  std::string error;
  try {
    JsonValue value = sidecar::parse_json(candidate);
    if (value.is_object()) return std::move(value.as_object());
    // Unreachable for a text that begins with "{"; kept so that no other kind slips through.
    error = "not a JSON object";
  } catch (const sidecar::JsonParseError& e) {
    error = e.what();
  }

  if (auto repaired = _repair_json(candidate)) {
    sidecar::log("Repaired malformed JSON from brain output");
    return std::move(*repaired);
  }
  throw sidecar::InvalidParams("Invalid JSON: " + error + " in: " + sidecar::quote_text(candidate));
}

}  // namespace brain
