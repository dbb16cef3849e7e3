// Code points of WTF-8 texts and the character classes of Unicode 14.0.0.
#include "shared/text/unicode.h"

#include <algorithm>
#include <cstring>

namespace sidecar {

namespace {

// Converts between bytes and code points, and classifies code points by searching a table of
// inclusive category ranges. The functions that walk a text step through next_code_point, which
// rests on decode_utf8 in its WTF-8 mode and moves on even over malformed bytes, so their loops
// end. The regular expression classes are built from the same ranges that the character tests use,
// which keeps patterns and tests in agreement. Each class string is built on first use and then
// shared, and expand_pattern_classes splices these strings into patterns.
struct CategoryRange {
  uint32_t first;
  uint32_t last;
  uint8_t category;
};

#include "shared/text/unicode_table.inc"

// Indices into UNICODE_CATEGORY_NAMES.
enum : uint8_t {
  // The category bytes in the table are compared with these constants and also index the names, so
  // the order here, the names and the table must change together.
  CAT_CN = 0,
  CAT_CC,
  CAT_CF,
  CAT_CS,
  CAT_CO,
  CAT_LU,
  CAT_LL,
  CAT_LT,
  CAT_LM,
  CAT_LO,
  CAT_MN,
  CAT_MC,
  CAT_ME,
  CAT_ND,
  CAT_NL,
  CAT_NO,
  CAT_PC,
  CAT_PD,
  CAT_PS,
  CAT_PE,
  CAT_PI,
  CAT_PF,
  CAT_PO,
  CAT_SM,
  CAT_SC,
  CAT_SK,
  CAT_SO,
  CAT_ZS,
  CAT_ZL,
  CAT_ZP,
};

constexpr char32_t REPLACEMENT = 0xFFFD;
constexpr char32_t MAX_CODE_POINT = 0x10FFFF;

uint8_t _category_index(char32_t cp) {
  if (cp > MAX_CODE_POINT) return CAT_CN;
  const auto* begin = std::begin(UNICODE_CATEGORY_RANGES);
  const auto* end = std::end(UNICODE_CATEGORY_RANGES);
  // Finds the first range that starts after cp, so the one before it is the only candidate. This
  // needs the table sorted by first and free of overlaps.
  const auto* it = std::upper_bound(begin, end, static_cast<uint32_t>(cp),
                                    [](uint32_t v, const CategoryRange& r) { return v < r.first; });
  if (it == begin) return CAT_CN;
  --it;
  // A code point in a gap between two ranges counts as unassigned.
  return cp <= it->last ? it->category : uint8_t{CAT_CN};
}

bool _is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The white-space set as code point ranges, in ascending order.
constexpr char32_t WHITE_SPACE_RANGES[][2] = {
    {0x09, 0x0D},     {0x1C, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},     {0x1680, 0x1680},
    {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};

void _append_hex(std::string& out, char32_t cp) {
  // The longest valid form, \x{10ffff}, takes 10 characters and the terminator.
  char buf[16];
  int n = snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(cp));
  out.append(buf, static_cast<size_t>(n));
}

// "[ranges]" for a sorted list of inclusive ranges.
std::string _bracket(const std::vector<std::pair<char32_t, char32_t>>& ranges) {
  std::string out = "[";
  for (auto [first, last] : ranges) {
    _append_hex(out, first);
    // A range of one code point is written once: 0x85 gives \x{85}, while 0x09 to 0x0D gives
    // \x{9}-\x{d}.
    if (last != first) {
      out += '-';
      _append_hex(out, last);
    }
  }
  out += ']';
  return out;
}

// Merged ranges of all code points whose category passes the test, plus the extras.
template <class Pred>
std::vector<std::pair<char32_t, char32_t>> _category_class(Pred pred, std::vector<char32_t> extras = {}) {
  std::vector<std::pair<char32_t, char32_t>> ranges;
  for (const auto& r : UNICODE_CATEGORY_RANGES) {
    if (pred(r.category)) ranges.emplace_back(r.first, r.last);
  }
  for (char32_t cp : extras) ranges.emplace_back(cp, cp);
  // The extras were added at the end, and the merge below looks only at the last merged range, so
  // the list must be in order first.
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<char32_t, char32_t>> merged;
  for (auto r : ranges) {
    // The + 1 joins ranges that merely touch, not just those that overlap: 5-7 and 8-9 become 5-9.
    if (!merged.empty() && r.first <= merged.back().second + 1) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

bool _is_word_category(uint8_t c) {
  // Letters and numbers only. The underscore is not in these categories, so is_word_char and
  // re_word_class each add it themselves.
  return c == CAT_LU || c == CAT_LL || c == CAT_LT || c == CAT_LM || c == CAT_LO || c == CAT_ND || c == CAT_NL ||
         c == CAT_NO;
}

// Length of the leading run of ASCII bytes, eight at a time.
size_t _ascii_prefix(std::string_view text, size_t pos) {
  // The result is a position in text, not a count; callers subtract pos to get the length of the
  // run.
  const size_t n = text.size();
  while (pos + 8 <= n) {
    uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    // The mask tests the top bit of all eight bytes at once. On a hit, the byte loop below finds
    // exactly where the run ends.
    if (word & 0x8080808080808080ULL) break;
    pos += 8;
  }
  while (pos < n && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos;
}

}  // namespace

// Needs pos < text.size(). A length of 0 in the result marks a failure; the third field then tells
// whether the text ended inside a sequence that was well formed so far, and the last one how many
// bytes had been taken before the fault.
Utf8Sequence decode_utf8(std::string_view text, size_t pos, Utf8Mode mode) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1, false};
  size_t length;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall through to the failure
  // branch with stray continuation bytes and 0xF5 and above.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;                              // no overlong forms
    if (b0 == 0xED && mode == Utf8Mode::Strict) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {REPLACEMENT, 0, false, 1};
  }
  for (size_t i = 1; i < length; ++i) {
    if (pos + i >= text.size()) return {REPLACEMENT, 0, true, i};
    const auto b = static_cast<unsigned char>(text[pos + i]);
    // The narrowed range applies to the second byte only. ED A0 80, the surrogate U+D800, fails
    // here in strict mode and passes in WTF-8 mode.
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return {REPLACEMENT, 0, false, i};
    // Each byte adds six bits: E2 80 8B goes from 0x2 to 0x80 to 0x200B.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, length, false};
}

char32_t next_code_point(std::string_view text, size_t& pos) {
  const Utf8Sequence sequence = decode_utf8(text, pos, Utf8Mode::Wtf8);
  // A failure uses up one byte, so a sequence cut short after E2 80 yields two replacement
  // characters, one per byte.
  pos += sequence.length == 0 ? 1 : sequence.length;
  return sequence.cp;
}

void append_code_point(std::string& out, char32_t cp) {
  // Surrogates are not replaced: they take the three-byte branch, as WTF-8 requires. Only values
  // above U+10FFFF are.
  if (cp > MAX_CODE_POINT) cp = REPLACEMENT;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

size_t cp_length(std::string_view text) {
  size_t count = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    // ASCII runs are counted by their bytes; only the byte that stops a run needs decoding.
    const size_t ascii_end = _ascii_prefix(text, pos);
    count += ascii_end - pos;
    pos = ascii_end;
    if (pos < text.size()) {
      next_code_point(text, pos);
      ++count;
    }
  }
  return count;
}

std::string_view first_chars(std::string_view text, size_t n) {
  size_t count = 0;
  size_t pos = 0;
  while (pos < text.size() && count < n) {
    // The run is capped at the characters still wanted: "abc" with n = 2 stops at position 2.
    const size_t ascii_end = std::min(_ascii_prefix(text, pos), pos + (n - count));
    count += ascii_end - pos;
    pos = ascii_end;
    if (pos < text.size() && count < n && static_cast<unsigned char>(text[pos]) >= 0x80) {
      next_code_point(text, pos);
      ++count;
    }
  }
  // The result is a view into text and ends between code points, so no sequence is split.
  return text.substr(0, pos);
}

const char* general_category(char32_t cp) { return UNICODE_CATEGORY_NAMES[_category_index(cp)]; }

bool is_printable(char32_t cp) {
  // The plain space is left out here and ends up in CAT_ZS below, so it counts as unprintable like
  // the other spaces.
  if (cp > 0x20 && cp < 0x7F) return true;
  switch (_category_index(cp)) {
    case CAT_CC:
    case CAT_CF:
    case CAT_CS:
    case CAT_CO:
    case CAT_CN:
    case CAT_ZL:
    case CAT_ZP:
    case CAT_ZS:
      return false;
    default:
      return true;
  }
}

bool is_white_space(char32_t cp) {
  if (cp > 0x3000) return false;
  for (const auto& r : WHITE_SPACE_RANGES) {
    // The ranges ascend, so a code point below the start of this one cannot be in a later one.
    if (cp < r[0]) return false;
    if (cp <= r[1]) return true;
  }
  return false;
}

bool is_decimal_digit(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return _category_index(cp) == CAT_ND;
}

bool is_word_char(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '_';
  }
  return _is_word_category(_category_index(cp));
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t pos = begin;
    // The position is kept in begin only after the test, so the first other character stays in the
    // result.
    if (!is_white_space(next_code_point(text, pos))) break;
    begin = pos;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the lead byte of the last code point (at most three continuation bytes).
    size_t start = end - 1;
    while (start > begin && end - start < 4 && _is_continuation(static_cast<unsigned char>(text[start]))) {
      --start;
    }
    size_t pos = start;
    // The text is cut at end so that decoding cannot run into what was already trimmed, while
    // positions stay valid.
    const char32_t cp = next_code_point(text.substr(0, end), pos);
    // If decoding stops short of end, the tail is malformed and stays: in a space followed by a
    // stray 0x80, the step back reaches the space, but dropping it would take the stray byte too.
    if (pos != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t pos = 0;
  size_t piece_start = 0;
  bool in_piece = false;
  while (pos < text.size()) {
    const size_t at = pos;
    const char32_t cp = next_code_point(text, pos);
    if (is_white_space(cp)) {
      // A piece is stored only if one is open, so leading, trailing and repeated white space gives
      // no empty pieces. The pieces are views and last only as long as the text's storage.
      if (in_piece) pieces.push_back(text.substr(piece_start, at - piece_start));
      in_piece = false;
    } else if (!in_piece) {
      piece_start = at;
      in_piece = true;
    }
  }
  if (in_piece) pieces.push_back(text.substr(piece_start));
  return pieces;
}

const std::string& re_white_space_class() {
  static const std::string cls = [] {
    std::vector<std::pair<char32_t, char32_t>> ranges;
    for (const auto& r : WHITE_SPACE_RANGES) ranges.emplace_back(r[0], r[1]);
    return _bracket(ranges);
  }();
  return cls;
}

const std::string& re_digit_class() {
  static const std::string cls = _bracket(_category_class([](uint8_t c) { return c == CAT_ND; }));
  return cls;
}

const std::string& re_word_class() {
  static const std::string cls = _bracket(_category_class(_is_word_category, {U'_'}));
  return cls;
}

namespace {

// The class for \s, \d, \w (and their negations outside brackets), or nullptr.
const std::string* _class_for_escape(char c) {
  switch (c) {
    case 's':
    case 'S':
      return &re_white_space_class();
    case 'd':
    case 'D':
      return &re_digit_class();
    case 'w':
    case 'W':
      return &re_word_class();
    default:
      return nullptr;
  }
}

}  // namespace

// Copies the pattern once from left to right, replacing the class escapes by explicit ranges;
// in_bracket decides whether a class needs brackets of its own. A lone backslash at the end is
// copied like any other character.
std::string expand_pattern_classes(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  bool in_bracket = false;
  size_t i = 0;
  const size_t n = pattern.size();
  while (i < n) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < n) {
      const char e = pattern[i + 1];
      if (e == 'Q') {
        // \Q...\E is literal text: copy it through as it stands.
        const size_t close = pattern.find("\\E", i + 2);
        // Without a closing \E the literal part runs to the end of the pattern.
        const size_t stop = close == std::string_view::npos ? n : close + 2;
        out.append(pattern.substr(i, stop - i));
        i = stop;
        continue;
      }
      const std::string* cls = _class_for_escape(e);
      const bool negated = e == 'S' || e == 'D' || e == 'W';
      if (cls != nullptr && !in_bracket) {
        if (negated) {
          out += "[^";
          // Copying from index 1 skips the class's own opening bracket, since "[^" has already
          // been written; its closing bracket is kept.
          out.append(*cls, 1, std::string::npos);
        } else {
          out += *cls;
        }
      } else if (cls != nullptr && !negated) {
        out.append(*cls, 1, cls->size() - 2);  // the ranges without the outer brackets
      } else {
        // Any other escape, and a negated class inside brackets (cannot be spliced), as is.
        out += c;
        out += e;
      }
      i += 2;
      continue;
    }
    if (!in_bracket) {
      out += c;
      ++i;
      if (c == '[') {
        // In "[]a]" the first closing bracket is a member, so it is copied here before the loop
        // can take it for the end.
        in_bracket = true;
        // "^" and a "]" at the very start belong to the bracket, not its end.
        if (i < n && pattern[i] == '^') out += pattern[i++];
        if (i < n && pattern[i] == ']') out += pattern[i++];
      }
      continue;
    }
    // Inside a bracket expression.
    if (c == '[' && i + 1 < n && pattern[i + 1] == ':') {
      // The closing bracket of a class such as [:alpha:] must not end the outer bracket, so the
      // name is copied whole. Without a ":]" the opening bracket is an ordinary member.
      const size_t close = pattern.find(":]", i + 2);
      if (close != std::string_view::npos) {
        out.append(pattern.substr(i, close + 2 - i));
        i = close + 2;
        continue;
      }
    }
    if (c == ']') in_bracket = false;
    out += c;
    ++i;
  }
  return out;
}

}  // namespace sidecar
