// The forms in which values become texts: plain rendering, quoted rendering, fixed decimals.
#pragma once

#include <exception>
#include <string>

#include "shared/text/json.h"

namespace sidecar {

// The plain form, in which values go into prompts and log lines: a text as it stands, null
// and the booleans as None, True and False, numbers in their shortest exact form, and
// arrays and objects with ", " and ": " between their members, texts inside them quoted.
//
// Example:
//    render_plain(parse_json(R"({"a": [1, "x", null], "b": 1.0, "c": true})"))
//        == "{'a': [1, 'x', None], 'b': 1.0, 'c': True}"
//    render_plain(JsonValue("it's")) == "it's"
std::string render_plain(const JsonValue& value);
std::string render_plain(const std::exception& failure);  // its message text
// The quoted form: a text between single quotes (double quotes when it holds a single quote
// and no double quote), with \t \n \r, \xhh, \uhhhh and \Uhhhhhhhh escapes for control and
// other unprintable characters and a backslash before the quote and the backslash; any
// other value in its plain form.
//
// Example:
//    render_quoted(JsonValue("a\nb\u200b")) == R"('a\nb\u200b')"
//    render_quoted(JsonValue("caf\u00e9")) == "'caf\u00e9'"  // printable characters as they are
//    render_quoted(JsonValue("it's")) == "\"it's\""
//    render_quoted(JsonValue(5)) == "5"
std::string render_quoted(const JsonValue& value);
// The quoted form of a text, as render_quoted(JsonValue(text)) without building the value.
std::string quote_text(std::string_view text);
// How model answers are logged: the quoted form of the first `limit` characters, with
// "..." behind when the text was longer.
std::string quote_cut(std::string_view text, size_t limit);
// A value shown in an error message: its quoted form, cut to its first 80 characters (the
// quotes counted) with "..." behind when it was longer.
std::string _shown(const JsonValue& value);
// The shortest exact form of a double ("0.5", "1e-05", "-0.0", "nan", "inf").
std::string render_double(double x);
std::string render_fixed(double x, int decimals);

}  // namespace sidecar
