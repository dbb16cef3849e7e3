// Parser of the vision model's answers: a thinking block, then one mobile_use tool call.
#include "vision/action_parser.h"

#include <re2/re2.h>

#include <array>
#include <cstdint>

#include "shared/channel/failure.h"
#include "shared/channel/jsonrpc.h"
#include "shared/text/render.h"
#include "shared/text/unicode.h"
#include "vision/server.h"

namespace vision {

namespace {

// Turns a model answer into a ParsedAction or throws. parse_action_output repairs the thinking
// tags, takes the thought, cuts out the JSON of the tool call, checks the action name against this
// list, then reads the point and turns the remaining arguments into text. A missing call, broken
// JSON or an unusable action name ends in InvalidParams, while values of the wrong JSON shape end
// in InternalError. to_json turns a finished record into the reply object.
constexpr std::array<std::string_view, 12> VALID_ACTIONS = {
    "click", "double_click",  "long_press", "drag",   "swipe",    "type",
    "open",  "system_button", "wait",       "answer", "ask_user", "terminate",
};

// Matched literally, and the first occurrence wins, so other braces earlier in the answer are
// passed over.
constexpr std::string_view TOOL_CALL_START = "{\"name\"";

// The first thinking block, non-greedy, the dot matching line breaks. The delimiters are
// ASCII, so the pattern is run over bytes: a stray byte in the answer cannot stop it.
const RE2& _thought_re() {
  static const RE2 re = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return RE2("(?s)<thinking>(.*?)</thinking>", options);
  }();
  return re;
}

// Tags such as "<thinking>", "</mental_map>" and "<screenshot 2>".
const RE2& _tag_re() {
  static const RE2 re = [] {
    RE2::Options options;
    options.set_log_errors(false);
    // A letter or underscore must follow the bracket, so text such as "<3>" or "a < 5" stays in
    // the thought.
    return RE2(sidecar::expand_pattern_classes("</?[a-zA-Z_][a-zA-Z0-9_ ]*(?:\\s+\\d+)?>"), options);
  }();
  return re;
}

void _replace_all(std::string& text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Continues behind the inserted text, so a replacement that contains the searched text is not
    // replaced again. The searched text must not be empty, or the loop would not end.
    pos += to.size();
  }
}

bool _is_valid_action(const sidecar::JsonValue& action) {
  if (!action.is_string()) return false;
  for (std::string_view valid : VALID_ACTIONS) {
    if (action.as_string() == valid) return true;
  }
  return false;
}

// Booleans count as the numbers 1 and 0; any other non-number fails.
bool _is_numeric(const sidecar::JsonValue& v) { return v.is_number() || v.is_bool(); }

// The last branch reads a boolean, so callers must check the value with _is_numeric first.
double _to_double(const sidecar::JsonValue& v) {
  if (v.is_double()) return v.as_double();
  if (v.is_int()) return static_cast<double>(v.as_int());
  return v.as_bool() ? 1.0 : 0.0;
}

__int128 _to_integer(const sidecar::JsonValue& v) {
  if (v.is_int()) return v.as_int();
  return v.as_bool() ? 1 : 0;
}

// (a + b) / 2 as a floating number. Two integers are added exactly before the one rounding.
double _centre(const sidecar::JsonValue& a, const sidecar::JsonValue& b) {
  if (!a.is_double() && !b.is_double()) {
    // The 128-bit sum leaves room for two large operands, and the division is done in floating
    // point to keep the half: 101 and 202 give 151.5.
    return static_cast<double>(_to_integer(a) + _to_integer(b)) / 2;
  }
  return (_to_double(a) + _to_double(b)) / 2;
}

[[noreturn]] void _not_a_point(const sidecar::JsonValue& coordinate) {
  throw sidecar::InternalError("Coordinate in tool_call arguments is not a point: " +
                               sidecar::render_quoted(coordinate));
}

// Length of a coordinate value as a sequence; numbers and true have none.
size_t _coordinate_length(const sidecar::JsonValue& coordinate) {
  switch (coordinate.kind()) {
    case sidecar::JsonValue::Kind::Array:
      return coordinate.as_array().size();
    case sidecar::JsonValue::Kind::String:
      return sidecar::cp_length(coordinate.as_string());
    case sidecar::JsonValue::Kind::Object:
      return coordinate.as_object().size();
    default:
      throw sidecar::InternalError("Coordinate in tool_call arguments has no length: " +
                                   sidecar::render_quoted(coordinate));
  }
}

// The point of the arguments divided by SCALE_FACTOR, or nothing; logs the conversion.
std::optional<std::pair<double, double>> _read_coordinates(const sidecar::JsonObject& arguments) {
  const sidecar::JsonValue* coordinate = arguments.find("coordinate");
  if (!sidecar::is_present(coordinate)) return std::nullopt;
  // The length is tested before the type, so the text "5" means no point while "50" is an error. A
  // bare number already fails inside _coordinate_length.
  if (_coordinate_length(*coordinate) < 2) return std::nullopt;
  if (!coordinate->is_array()) _not_a_point(*coordinate);  // a text or an object yields no numbers

  const sidecar::JsonArray& items = coordinate->as_array();
  // Kept as JSON values so that the log below can show the raw numbers in the form the answer gave
  // them.
  sidecar::JsonValue x;
  sidecar::JsonValue y;
  // Four numbers are taken as two opposite corners and reduced to their centre: [100, 200, 300,
  // 400] gives (200, 300). For other lengths the first two items are the point and the rest is
  // ignored.
  if (items.size() == 4) {
    for (const sidecar::JsonValue& item : items) {
      // All four items must pass before the averaging, because the conversions accept numbers and
      // booleans only.
      if (!_is_numeric(item)) _not_a_point(*coordinate);
    }
    x = _centre(items[0], items[2]);
    y = _centre(items[1], items[3]);
  } else {
    if (!_is_numeric(items[0]) || !_is_numeric(items[1])) _not_a_point(*coordinate);
    x = items[0];
    y = items[1];
  }
  // Converting before dividing keeps the fraction. The result is not clamped, so a raw value above
  // SCALE_FACTOR gives more than 1.
  const double nx = _to_double(x) / SCALE_FACTOR;
  const double ny = _to_double(y) / SCALE_FACTOR;
  sidecar::log("Coordinates: raw=(" + sidecar::render_plain(x) + "," + sidecar::render_plain(y) + ")/" +
               std::to_string(SCALE_FACTOR) + " \u2192 norm=(" + sidecar::render_fixed(nx, 3) + "," +
               sidecar::render_fixed(ny, 3) + ")");
  return std::make_pair(nx, ny);
}

std::string _parameter_text(const sidecar::JsonValue& value) {
  // Only arrays are joined, with one space between items: ["a", "b"] becomes "a b", and an empty
  // array becomes an empty text.
  if (!value.is_array()) return sidecar::render_plain(value);
  std::string text;
  bool first = true;
  for (const sidecar::JsonValue& item : value.as_array()) {
    if (!first) text += ' ';
    first = false;
    text += sidecar::render_plain(item);
  }
  return text;
}

}  // namespace

sidecar::JsonObject to_json(const ParsedAction& action, bool stub) {
  sidecar::JsonObject out;
  out.append("thought", action.thought);
  out.append("action_type", action.action_type);
  if (action.coordinates) {
    out.append("coordinates", sidecar::JsonArray{action.coordinates->first, action.coordinates->second});
  } else {
    // An explicit null keeps the key in the reply, so readers find the same set of keys with or
    // without a point.
    out.append("coordinates", nullptr);
  }
  sidecar::JsonObject params;
  for (const auto& [key, value] : action.action_params) params.set(key, value);
  out.append("action_params", std::move(params));
  out.append("raw_response", action.raw_response);
  out.append("stub", stub);
  return out;
}

std::string _fix_thinking_tags(std::string_view text) {
  std::string fixed(text);
  // Repairs only an answer that closes with the short tag and has no full closing tag; anything
  // else is returned unchanged.
  if (fixed.find("</think>") == std::string::npos || fixed.find("</thinking>") != std::string::npos) {
    return fixed;
  }
  _replace_all(fixed, "</think>", "</thinking>");
  // Without an opening tag everything before the closing one becomes the thought.
  // "<think>go</think>" turns into "<thinking><think>go</thinking>", and _clean_thought later
  // removes the leftover inner tag.
  if (fixed.find("<thinking>") == std::string::npos) fixed.insert(0, "<thinking>");
  return fixed;
}

std::string _clean_thought(std::string_view thought) {
  std::string text(thought);
  // Tags go before the split on white space, so the gap they leave closes too: "a <b> c" ends as
  // "a c". The pieces are views into text, which must stay unchanged during the loop.
  RE2::GlobalReplace(&text, _tag_re(), "");
  std::string cleaned;
  for (std::string_view piece : sidecar::split_white_space(text)) {
    if (!cleaned.empty()) cleaned += ' ';
    cleaned += piece;
  }
  return cleaned;
}

ParsedAction parse_action_output(std::string_view text) {
  // The thought match and the tool call below are views into this string, so it must outlive both.
  const std::string fixed = _fix_thinking_tags(text);

  ParsedAction action;
  re2::StringPiece reasoning;
  // A missing thinking block is no error; the thought then stays empty.
  if (RE2::PartialMatch(fixed, _thought_re(), &reasoning)) {
    action.thought = _clean_thought(std::string_view(reasoning.data(), reasoning.size()));
  }

  const size_t start = fixed.find(TOOL_CALL_START);
  const std::string_view tool_call =
      start == std::string::npos ? std::string_view() : sidecar::cut_balanced_braces(fixed, start);
  // Covers both an opening that was not found and an empty result of the brace cut. The message
  // quotes the answer as received, not the repaired text.
  if (tool_call.empty()) {
    throw sidecar::InvalidParams("Could not find tool_call JSON in: " + sidecar::quote_text(text));
  }

  sidecar::JsonValue call;
  try {
    call = sidecar::parse_json(tool_call);
  } catch (const sidecar::JsonParseError& e) {
    throw sidecar::InvalidParams(std::string("Invalid JSON in tool_call: ") + e.what());
  }

  // A call without arguments is treated as having an empty object, so it fails below with the
  // message about the missing action. Being static, it outlives the pointer taken to it.
  static const sidecar::JsonValue NO_ARGUMENTS = sidecar::JsonObject();
  const sidecar::JsonValue* arguments_value = call.get("arguments");
  if (arguments_value == nullptr) arguments_value = &NO_ARGUMENTS;
  if (!arguments_value->is_object()) {
    throw sidecar::InternalError("'arguments' of the tool_call is not an object: " +
                                 sidecar::render_quoted(*arguments_value));
  }
  const sidecar::JsonObject& arguments = arguments_value->as_object();

  const sidecar::JsonValue* act = arguments.find("action");
  if (!sidecar::is_present(act)) {
    throw sidecar::InvalidParams("Missing 'action' in tool_call arguments: " +
                                 sidecar::render_quoted(*arguments_value));
  }
  // Tested before the name check so that a container counts as a wrong shape; a number or an
  // unlisted name is reported as an unknown action instead.
  if (act->is_array() || act->is_object()) {
    throw sidecar::InternalError("'action' in tool_call arguments is not a text: " + sidecar::render_quoted(*act));
  }
  if (!_is_valid_action(*act)) {
    throw sidecar::InvalidParams("Unknown action type: " + sidecar::render_quoted(*act));
  }
  // Reading a text is valid here because _is_valid_action accepts nothing else.
  action.action_type = act->as_string();

  action.coordinates = _read_coordinates(arguments);

  for (const auto& [key, value] : arguments) {
    // These two already have fields of their own; the remaining arguments keep their order.
    if (key == "action" || key == "coordinate") continue;
    action.action_params.emplace_back(key, _parameter_text(value));
  }
  action.raw_response = std::string(text);
  return action;
}

}  // namespace vision
