// Code points of WTF-8 texts, and the Unicode 14.0.0 character classes of the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sidecar {

// The two forms of text the system decodes: UTF-8 proper (what arrives raw on the channel
// and what the model generates), and WTF-8, which also carries a surrogate (U+D800..U+DFFF)
// in its three-byte form (what a text value holds once a \u escape made one).
enum class Utf8Mode { Strict, Wtf8 };

// One encoded character at a position of a text.
struct Utf8Sequence {
  char32_t cp = 0xFFFD;    // the code point; U+FFFD when the sequence is invalid
  size_t length = 0;       // its bytes; 0 when the bytes there form no valid sequence
  bool truncated = false;  // invalid only because the text ends inside a valid beginning
  // When invalid: the bytes of its maximal subpart (at least 1), the longest beginning of a
  // valid sequence found there; each is replaced by one U+FFFD, as Unicode recommends.
  size_t subpart = 0;
};

// Decodes the sequence at text[pos] (pos inside the text) without moving: shortest forms
// only, nothing above U+10FFFF, surrogates only in Wtf8 mode. The one UTF-8 decoder of the
// system; the functions below are built on it.
Utf8Sequence decode_utf8(std::string_view text, size_t pos, Utf8Mode mode);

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
bool is_printable(char32_t cp);      // not Cc, Cf, Cs, Co, Cn, Zl, Zp, Zs
bool is_white_space(char32_t cp);    // the 29 code points of the white-space set
bool is_decimal_digit(char32_t cp);  // Nd
bool is_word_char(char32_t cp);      // Lu Ll Lt Lm Lo Nd Nl No, or "_"

// Trimming and splitting at the white-space set.
std::string_view trim_white_space(std::string_view text);
std::vector<std::string_view> split_white_space(std::string_view text);

// RE2 character classes (bracketed, e.g. "[\x{9}-\x{d}...]") for \s, \d and \w as this
// system defines them. RE2's own \s \d \w are ASCII only, so patterns spell these instead.
const std::string& re_white_space_class();
const std::string& re_digit_class();
const std::string& re_word_class();
// Rewrites a pattern written with \s, \d and \w into one that uses the classes above:
// outside brackets an escape becomes the whole class (\S, \D, \W its negation), inside
// brackets \s, \d and \w give their ranges; \Q...\E and everything else pass unchanged.
//
// Example:
//    expand_pattern_classes("a\\s+b") == "a" + re_white_space_class() + "+b"
//        ==
//        R"(a[\x{9}-\x{d}\x{1c}-\x{20}\x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}-\x{2029}\x{202f}\x{205f}\x{3000}]+b)"
//    expand_pattern_classes("[\\s,]")
//        ==
//        R"([\x{9}-\x{d}\x{1c}-\x{20}\x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}-\x{2029}\x{202f}\x{205f}\x{3000},])"
//    expand_pattern_classes(R"(\Q\s\E)") == R"(\Q\s\E)"
std::string expand_pattern_classes(std::string_view pattern);

}  // namespace sidecar
