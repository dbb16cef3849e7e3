// The forms in which values become texts: plain rendering, quoted rendering, fixed decimals.
#include "shared/text/render.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "shared/text/unicode.h"

namespace sidecar {

namespace {

// Values become text in two mutually recursive forms that differ only for a string: the plain form
// copies it raw, the quoted form wraps and escapes it. Arrays and objects send their members
// through the quoted form, so only a string at the top level stays raw. The internal helpers
// append to one buffer passed down the tree, and the public functions supply that buffer. Doubles
// are rebuilt from their shortest scientific digits, and the cutting functions count code points,
// not bytes.
void _render_plain_to(std::string& out, const JsonValue& value);

void _quote_text_to(std::string& out, std::string_view text) {
  bool has_single = false;
  bool has_double = false;
  for (char c : text) {
    has_single |= c == '\'';
    has_double |= c == '"';
  }
  // Double quotes are used only when they save escaping; with both kinds present, single quotes
  // win and the inner single quotes get a backslash.
  const char quote = has_single && !has_double ? '"' : '\'';
  static constexpr char HEX[] = "0123456789abcdef";
  auto hex = [&](char32_t cp, int digits) {
    // Writes the highest nibble first, padded to the given width: 0x7F with 2 digits takes shifts
    // 4 and 0 and gives "7f".
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += HEX[(cp >> shift) & 0xF];
  };

  out += quote;
  size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    // ASCII is settled here without a table lookup. The plain space must stay in this branch,
    // because is_printable rejects it and it would come out as \x20.
    if (byte < 0x80) {
      ++pos;
      const char c = static_cast<char>(byte);
      if (c == quote || c == '\\') {
        out += '\\';
        out += c;
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (byte < 0x20 || byte == 0x7F) {
        out += "\\x";
        hex(byte, 2);
      } else {
        out += c;
      }
      continue;
    }
    // Moves pos on by at least one byte even on malformed input, so the loop ends; a malformed
    // byte arrives here as U+FFFD.
    const char32_t cp = next_code_point(text, pos);
    if (is_printable(cp)) {
      append_code_point(out, cp);
    } else if (cp <= 0xFF) {
      out += "\\x";
      hex(cp, 2);
    } else if (cp <= 0xFFFF) {
      out += "\\u";
      hex(cp, 4);
    } else {
      out += "\\U";
      hex(cp, 8);
    }
  }
  out += quote;
}

void _render_quoted_to(std::string& out, const JsonValue& value) {
  if (value.is_string()) {
    _quote_text_to(out, value.as_string());
  } else {
    _render_plain_to(out, value);
  }
}

void _render_plain_to(std::string& out, const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      out += "None";
      break;
    case JsonValue::Kind::Bool:
      out += value.as_bool() ? "True" : "False";
      break;
    case JsonValue::Kind::Int: {
      // The longest int64_t, -9223372036854775808, takes 20 characters, so the conversion cannot
      // run out of room.
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, value.as_int());
      out.append(buf, res.ptr);
      break;
    }
    case JsonValue::Kind::Double:
      out += render_double(value.as_double());
      break;
    case JsonValue::Kind::String:
      out += value.as_string();
      break;
    case JsonValue::Kind::Array: {
      out += '[';
      bool first = true;
      for (const JsonValue& item : value.as_array()) {
        if (!first) out += ", ";
        first = false;
        _render_quoted_to(out, item);
      }
      out += ']';
      break;
    }
    case JsonValue::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.as_object()) {
        if (!first) out += ", ";
        first = false;
        // Keys are quoted directly, without building a JsonValue for each.
        _quote_text_to(out, key);
        out += ": ";
        _render_quoted_to(out, member);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string render_plain(const JsonValue& value) {
  if (value.is_string()) return value.as_string();
  std::string out;
  _render_plain_to(out, value);
  return out;
}

std::string render_plain(const std::exception& failure) { return failure.what(); }

std::string render_quoted(const JsonValue& value) {
  std::string out;
  _render_quoted_to(out, value);
  return out;
}

std::string quote_text(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes can still make the string grow.
  out.reserve(text.size() + 2);
  _quote_text_to(out, text);
  return out;
}

std::string render_double(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";

  // The shortest round-trip digits, as "d.ddde+XX" (sign dropped; added back at the end).
  char buf[64];
  // The sign is dropped so that the digits start at the first character; signbit restores it
  // below, also for -0.0, where x < 0 would be false.
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // std::from_chars does not accept a leading plus sign.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  std::string out;
  if (std::signbit(x)) out += '-';
  // Exponents from -4 to 15 are written positionally: 0.0001 stays as it is, 0.00001 becomes
  // 1e-05, and 1e16 becomes 1e+16.
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      const size_t int_len = static_cast<size_t>(exponent) + 1;
      // 1500.0 has digits "15" and exponent 3, so int_len is 4: two zeros are added, then ".0" to
      // keep it recognisable as a double.
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len, std::string::npos);
      }
    } else {
      out += "0.";
      // 0.05 has digit "5" and exponent -2, so one zero goes between the point and the digit.
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    // The exponent has at least two digits; one of three digits, as in 1e+100, is written in full.
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  }
  return out;
}

std::string render_fixed(double x, int decimals) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  if (decimals < 0) decimals = 0;
  // The exact binary value rounded to the given places, exact ties to even; the sign of a
  // negative value is kept even when it rounds to zero.
  std::string out(330 + static_cast<size_t>(decimals), '\0');
  const auto res = std::to_chars(out.data(), out.data() + out.size(), x, std::chars_format::fixed, decimals);
  out.resize(static_cast<size_t>(res.ptr - out.data()));
  if (decimals == 0) out += ".";  // the point is always written
  return out;
}

std::string quote_cut(std::string_view text, size_t limit) {
  // The limit applies to the raw text, so the quotes and escapes added afterwards can make the
  // result longer than limit.
  if (cp_length(text) > limit) return quote_text(first_chars(text, limit)) + "...";
  return quote_text(text);
}

std::string _shown(const JsonValue& value) {
  std::string quoted = render_quoted(value);
  // The cut is made after quoting, so a cut text loses its closing quote: 100 letters give the
  // opening quote, 79 letters and "...".
  if (cp_length(quoted) <= 80) return quoted;
  return std::string(first_chars(quoted, 80)) + "...";
}

}  // namespace sidecar
