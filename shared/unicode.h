// Code points of WTF-8 texts, and the Unicode 14.0.0 character classes of the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sidecar {

// Decodes the code point at text[pos] and advances pos. The text is assumed well formed
// WTF-8 (the JSON reader guarantees it); a stray byte decodes as itself (U+0080..U+00FF range
// is never produced for it: it yields 0xFFFD) and advances by one.
char32_t next_code_point(std::string_view text, size_t& pos);
void append_code_point(std::string& out, char32_t cp);  // WTF-8, surrogates included

// Count of code points.
size_t cp_length(std::string_view text);
// The first n code points, or the whole text when it has no more.
std::string_view first_chars(std::string_view text, size_t n);

// General category of a code point in UCD 14.0.0, as its two-letter name ("Lu", "Cn", ...).
const char* general_category(char32_t cp);
bool is_printable(char32_t cp);  // not Cc, Cf, Cs, Co, Cn, Zl, Zp, Zs
bool is_white_space(char32_t cp);  // the 29 code points of the white-space set
bool is_decimal_digit(char32_t cp);  // Nd
bool is_word_char(char32_t cp);  // Lu Ll Lt Lm Lo Nd Nl No, or "_"

// Trimming and splitting at the white-space set.
std::string_view trim_white_space(std::string_view text);
std::vector<std::string_view> split_white_space(std::string_view text);

// RE2 character classes (bracketed, e.g. "[\x{9}-\x{d}...]") for \s, \d and \w as this
// system defines them. RE2's own \s \d \w are ASCII only, so patterns spell these instead.
const std::string& re_white_space_class();
const std::string& re_digit_class();
const std::string& re_word_class();
// Rewrites a pattern written with \s, \d and \w (outside brackets) into one that uses the
// classes above; everything else is passed through unchanged.
std::string expand_pattern_classes(std::string_view pattern);

}  // namespace sidecar
