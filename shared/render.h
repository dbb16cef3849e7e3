// The forms in which values become texts: plain rendering, quoted rendering, fixed decimals.
#pragma once

#include <exception>
#include <string>

#include "shared/json.h"

namespace sidecar {

std::string render_plain(const JsonValue& value);
std::string render_plain(const std::exception& failure);  // its message text
std::string render_quoted(const JsonValue& value);
// The quoted form of a text, as render_quoted(JsonValue(text)) without building the value.
std::string quote_text(std::string_view text);
// How model answers are logged: the quoted form of the first `limit` characters, with
// "..." behind when the text was longer.
std::string quote_cut(std::string_view text, size_t limit);
// The shortest exact form of a double ("0.5", "1e-05", "-0.0", "nan", "inf").
std::string render_double(double x);
std::string render_fixed(double x, int decimals);

}  // namespace sidecar
