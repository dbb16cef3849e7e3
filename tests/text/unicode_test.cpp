// Code points of WTF-8 texts, the Unicode 14.0.0 classes, trimming, splitting, cuts and the
// pattern classes handed to RE2.
#include "shared/text/unicode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

namespace sidecar {
namespace {

// Checks the text helpers from single code points up to whole patterns: decoding and encoding,
// categories, the classes derived from them, and the trimming, splitting and cutting that work on
// code points rather than bytes. The pattern tests expand the shorthand classes first and then
// compile the result with RE2, so they show both the expanded text and what it matches. This
// helper encodes one code point through the function under test, which lets the decoding tests
// check the round trip.
std::string utf8(char32_t cp) {
  std::string out;
  append_code_point(out, cp);
  return out;
}

std::string repeat(const std::string& piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(CodePointTest, DecodesEveryLengthAndLoneSurrogates) {
  const std::pair<std::string, char32_t> cases[] = {
      {"A", U'A'},
      {"\xc3\xa9", 0xE9},
      {"\xe2\x80\x94", 0x2014},
      {"\xed\xa0\x80", 0xD800},  // lone high surrogate (WTF-8)
      {"\xed\xbf\xbf", 0xDFFF},  // lone low surrogate
      {"\xef\xbf\xbf", 0xFFFF},
      {"\xf0\x9f\x98\x80", 0x1F600},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF},
  };
  for (const auto& [bytes, cp] : cases) {
    // The position is both input and output: the call decodes at it and moves it past the
    // sequence. Ending at the size of the text proves that the whole sequence was consumed.
    size_t pos = 0;
    EXPECT_EQ(next_code_point(bytes, pos), cp) << bytes;
    EXPECT_EQ(pos, bytes.size());
    EXPECT_EQ(utf8(cp), bytes);
  }
}

TEST(CodePointTest, StrayBytesDecodeAsReplacementOneByteEach) {
  // The rows cover a continuation byte with no lead, a byte that UTF-8 never uses, overlong forms,
  // a lead byte beyond U+10FFFF, and sequences that end too early.
  const std::string bad[] = {"\x80",     "\xff",        "\xc0\xaf", "\xe0\x80\xaf", "\xf5\x80\x80\x80",
                             "\xe2\x80", "\xf0\x9f\x98"};
  for (const auto& bytes : bad) {
    size_t pos = 0;
    EXPECT_EQ(next_code_point(bytes, pos), 0xFFFDu) << testing::PrintToString(bytes);
    // Moving on by just one byte, even for a longer broken sequence, guarantees progress in a
    // scanning loop and lets decoding resume at the very next byte.
    EXPECT_EQ(pos, 1u);
  }
  // A value above U+10FFFF has no encoding, so the encoder writes the bytes of U+FFFD instead.
  EXPECT_EQ(utf8(0x110000), "\xef\xbf\xbd");
}

// The one decoder in its two modes: a surrogate is a character only in WTF-8, and a valid
// beginning cut off by the end of the text is told apart from a sequence that is wrong.
TEST(CodePointTest, DecoderModes) {
  // A failed decode is marked by length 0 together with U+FFFD. The length is what identifies a
  // failure, since U+FFFD is also a valid character in its own right.
  struct Case {
    std::string bytes;
    Utf8Mode mode;
    char32_t cp;
    size_t length;
    bool truncated;
  };
  // Truncated means that more bytes could still complete the sequence. E2 80 at the end qualifies,
  // but ED A0 in strict mode does not, because those two bytes can only begin a surrogate. F0 9F
  // followed by a parenthesis is wrong rather than cut off.
  const std::vector<Case> cases = {
      {"a", Utf8Mode::Strict, U'a', 1, false},
      {"\xc3\xa9", Utf8Mode::Strict, 0xE9, 2, false},
      {"\xed\x9f\xbf", Utf8Mode::Strict, 0xD7FF, 3, false},
      {"\xed\xa0\x80", Utf8Mode::Strict, 0xFFFD, 0, false},
      {"\xed\xa0\x80", Utf8Mode::Wtf8, 0xD800, 3, false},
      {"\xf4\x8f\xbf\xbf", Utf8Mode::Strict, 0x10FFFF, 4, false},
      {"\xf4\x90\x80\x80", Utf8Mode::Wtf8, 0xFFFD, 0, false},
      {"\xe0\x9f\xbf", Utf8Mode::Wtf8, 0xFFFD, 0, false},
      {"\xc0\xaf", Utf8Mode::Strict, 0xFFFD, 0, false},
      {"\x80", Utf8Mode::Strict, 0xFFFD, 0, false},
      {"\xe2\x80", Utf8Mode::Strict, 0xFFFD, 0, true},
      {"\xf0\x9f\x98", Utf8Mode::Wtf8, 0xFFFD, 0, true},
      {"\xf0\x9f(", Utf8Mode::Strict, 0xFFFD, 0, false},
      {"\xed\xa0", Utf8Mode::Strict, 0xFFFD, 0, false},
  };
  for (const Case& c : cases) {
    // Names the row in the failure output, with the bytes escaped, since many of them are not
    // printable.
    SCOPED_TRACE(testing::PrintToString(c.bytes) + (c.mode == Utf8Mode::Strict ? " strict" : " wtf-8"));
    const Utf8Sequence sequence = decode_utf8(c.bytes, 0, c.mode);
    EXPECT_EQ(sequence.cp, c.cp);
    EXPECT_EQ(sequence.length, c.length);
    EXPECT_EQ(sequence.truncated, c.truncated);
  }
}

TEST(CodePointTest, LengthAndCutsCountCodePoints) {
  const std::string emoji = "\xf0\x9f\x98\x80";
  EXPECT_EQ(cp_length(""), 0u);
  EXPECT_EQ(cp_length("abcdefghijklmnopq"), 17u);
  // Four letters and a space make five, the emoji is the sixth and the lone surrogate the seventh,
  // although the text has 13 bytes.
  EXPECT_EQ(cp_length("caf\xc3\xa9 " + emoji + "\xed\xa0\x80"), 7u);

  // 200 code points stay whole; 201 lose the last one; a code point above U+FFFF counts one.
  const std::string mixed = repeat("ab\xc3\xa9" + emoji, 50);  // 200 code points
  // The cuts below rely on this length, so the test stops here if it is wrong. Each piece is four
  // code points in eight bytes, repeated 50 times.
  ASSERT_EQ(cp_length(mixed), 200u);
  EXPECT_EQ(first_chars(mixed, 200), mixed);
  EXPECT_EQ(first_chars(mixed + "z", 200), mixed);
  EXPECT_EQ(first_chars(mixed + emoji, 200), mixed);
  EXPECT_EQ(first_chars(repeat(emoji, 201), 200), repeat(emoji, 200));
  EXPECT_EQ(first_chars(repeat("x", 300), 200), repeat("x", 200));
  EXPECT_EQ(first_chars("abc", 0), "");
  // Two code points are five bytes here: one for the letter and four for the emoji, which must not
  // be split.
  EXPECT_EQ(first_chars("a" + emoji + "bcdefghijkl", 2), "a" + emoji);
  EXPECT_EQ(first_chars("", 5), "");
}

TEST(CategoryTest, SpotChecksAgainstUnicode14) {
  // The table has at least one row for each two-letter category, plus neighbours that are easy to
  // confuse. A value past U+10FFFF is reported as Cn rather than rejected. Moving to newer Unicode
  // data would break the last group of rows.
  const std::pair<char32_t, const char*> cases[] = {
      {U'A', "Lu"},
      {U'a', "Ll"},
      {0x01C5, "Lt"},
      {0x02B0, "Lm"},
      {0x4E00, "Lo"},
      {0x0300, "Mn"},
      {0x0903, "Mc"},
      {0x20DD, "Me"},
      {U'7', "Nd"},
      {0x0663, "Nd"},
      {0x2160, "Nl"},
      {0x00B2, "No"},
      {U'_', "Pc"},
      {0x2014, "Pd"},
      {U'(', "Ps"},
      {U')', "Pe"},
      {0x00AB, "Pi"},
      {0x00BB, "Pf"},
      {U'!', "Po"},
      {U'+', "Sm"},
      {U'$', "Sc"},
      {U'^', "Sk"},
      {0x2192, "Sm"},
      {0x00A9, "So"},
      {U' ', "Zs"},
      {0x00A0, "Zs"},
      {0x2028, "Zl"},
      {0x2029, "Zp"},
      {0x0000, "Cc"},
      {0x007F, "Cc"},
      {0x0085, "Cc"},
      {0x200B, "Cf"},
      {0xFEFF, "Cf"},
      {0xE0001, "Cf"},
      {0xD800, "Cs"},
      {0xDFFF, "Cs"},
      {0xE000, "Co"},
      {0x10FFFD, "Co"},
      {0x0378, "Cn"},
      {0xFFFF, "Cn"},
      {0x10FFFF, "Cn"},
      {0x110000, "Cn"},
      // New in Unicode 14: assigned.
      {0x20C0, "Sc"},
      {0x1F6DD, "So"},
      {0x061D, "Po"},
      {0x1E290, "Lo"},
      // New only in Unicode 15: still unassigned here.
      {0x1FAE8, "Cn"},
      {0x11F00, "Cn"},
      {0x1E4D0, "Cn"},
      {0x31350, "Cn"},
  };
  for (const auto& [cp, category] : cases) {
    // The names are C strings, so they are compared by content, not by address. The cast makes the
    // code point print as a hex number.
    EXPECT_STREQ(general_category(cp), category) << std::hex << static_cast<uint32_t>(cp);
  }
}

TEST(CategoryTest, DerivedClasses) {
  EXPECT_TRUE(is_printable(U'a'));
  EXPECT_TRUE(is_printable(0xE9));
  EXPECT_TRUE(is_printable(0x1F600));
  // The ordinary space counts as not printable, like U+00A0, yet the rendering tests expect quoted
  // texts to keep it as it is.
  EXPECT_FALSE(is_printable(U' '));
  EXPECT_FALSE(is_printable(0xA0));
  EXPECT_FALSE(is_printable(0x200B));
  EXPECT_FALSE(is_printable(0xD800));
  EXPECT_FALSE(is_printable(0x1FAE8));

  // Digits of other scripts count too: Arabic-Indic, fullwidth and mathematical ones, the last
  // lying above U+FFFF.
  for (char32_t cp : {U'0', U'9', char32_t{0x0663}, char32_t{0xFF15}, char32_t{0x1D7CE}}) {
    EXPECT_TRUE(is_decimal_digit(cp)) << std::hex << static_cast<uint32_t>(cp);
  }
  // Superscript two (No) and the Roman numeral one (Nl) are numbers but not decimal digits. The
  // slash sits directly before '0' and guards the lower edge of the range.
  for (char32_t cp : {U'a', U'/', char32_t{0x00B2}, char32_t{0x2160}}) {
    EXPECT_FALSE(is_decimal_digit(cp)) << std::hex << static_cast<uint32_t>(cp);
  }

  // Word characters reach further than digits: the same superscript and Roman numeral that fail
  // the digit test pass here.
  for (char32_t cp : {U'a', U'Z', U'5', U'_', char32_t{0xE9}, char32_t{0x0663}, char32_t{0x2160}, char32_t{0x00B2},
                      char32_t{0x4E00}}) {
    EXPECT_TRUE(is_word_char(cp)) << std::hex << static_cast<uint32_t>(cp);
  }
  // The combining accent U+0300 is a mark, so it is left out. U+203F has the same category as the
  // underscore, Pc, which shows that the underscore is admitted by itself and not through its
  // category.
  for (char32_t cp : {U'-', U' ', U'\'', char32_t{0x0300}, char32_t{0x200B}, char32_t{0x203F}}) {
    EXPECT_FALSE(is_word_char(cp)) << std::hex << static_cast<uint32_t>(cp);
  }
}

TEST(WhiteSpaceTest, IsExactlyTheTwentyNineCodePoints) {
  std::vector<char32_t> found;
  // Walking the entire range, surrogates included, catches an extra member as well as a missing
  // one. The ascending order lets the result be compared directly with the sorted list.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (is_white_space(cp)) found.push_back(cp);
  }
  const std::vector<char32_t> expected = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,
                                          0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002,
                                          0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
                                          0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  EXPECT_EQ(found, expected);
}

TEST(WhiteSpaceTest, Trimming) {
  const std::string nbsp = "\xc2\xa0", ls = "\xe2\x80\xa8", zwsp = "\xe2\x80\x8b";
  // Zero-width spaces stay because they are format characters, not white space. The row ending in
  // a bare A0 byte checks that trimming from the back decodes whole sequences: A0 is also the last
  // byte of U+00A0. Literals are split where a following letter would be read as part of a hex
  // escape.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  {\"a\": 1}\r\n", "{\"a\": 1}"},
      {nbsp + "abc" + ls, "abc"},
      {zwsp + "abc" + zwsp, zwsp + "abc" + zwsp},
      {"\xe3\x80\x80"
       "a b"
       "\x1f\xc2\x85",
       "a b"},
      {"x" + nbsp, "x"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"a\xa0", "a\xa0"},  // a stray byte is no white space
      {"\xf0\x9f\x98\x80  ", "\xf0\x9f\x98\x80"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(trim_white_space(text), expected) << testing::PrintToString(text);
  }
}

TEST(WhiteSpaceTest, Splitting) {
  using testing::ElementsAre;
  // Text that is empty or all white space gives no pieces at all, not one empty piece.
  EXPECT_THAT(split_white_space(""), ElementsAre());
  EXPECT_THAT(split_white_space(" \xc2\xa0 "), ElementsAre());
  // Runs of separators count as one, and those at either end add no empty pieces.
  EXPECT_THAT(split_white_space("  a  b\tc\xe3\x80\x80"
                                "d\xe2\x80\xa8"),
              ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(split_white_space("x\xe2\x80\x8by z"), ElementsAre("x\xe2\x80\x8by", "z"));
  EXPECT_THAT(split_white_space("caf\xc3\xa9"), ElementsAre("caf\xc3\xa9"));
}

TEST(PatternClassTest, ClassStrings) {
  // Neighbouring code points are joined into ranges, so 1C to 1F and the space become a single
  // range, while isolated ones stand alone.
  EXPECT_EQ(re_white_space_class(),
            "[\\x{9}-\\x{d}\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}"
            "\\x{2028}-\\x{2029}\\x{202f}\\x{205f}\\x{3000}]");
  // Only the start is compared, as the full list covers the digits of many scripts.
  EXPECT_THAT(re_digit_class(), testing::StartsWith("[\\x{30}-\\x{39}\\x{660}-\\x{669}"));
  EXPECT_THAT(re_word_class(), testing::StartsWith("[\\x{30}-\\x{39}\\x{41}-\\x{5a}\\x{5f}\\x{61}-\\x{7a}"));
  // Compiling each class by itself shows that RE2 accepts the complete string, including the parts
  // not compared above.
  for (const std::string* cls : {&re_white_space_class(), &re_digit_class(), &re_word_class()}) {
    RE2 re(*cls);
    EXPECT_TRUE(re.ok()) << re.error();
  }
}

// The pattern is stored as written, before expansion, and the expected result refers to a match of
// the entire text.
struct MatchCase {
  const char* pattern;
  std::string text;
  bool full_match;
};

TEST(PatternClassTest, ExpandedPatternsMatchTheSystemClasses) {
  // Several rows test the bracket tracking: a shorthand inside brackets, a closing bracket that is
  // escaped or stands first and so is literal, and a named class nested in brackets. An escaped
  // backslash before s, or text between \Q and \E, must not be expanded.
  const MatchCase cases[] = {
      {"\\s", "\xc2\xa0", true},       {"\\s", "\xe2\x80\xa8", true},
      {"\\s", "\x1c", true},           {"\\s", "\xe2\x80\x8b", false},  // zero-width space is no white space
      {"\\d", "\xd9\xa3", true},                                        // U+0663
      {"\\d", "\xc2\xb2", false},                                       // superscript two is No, not Nd
      {"\\w+", "caf\xc3\xa9_2", true}, {"\\w", "-", false},
      {"[\\s,]+", ",\xc2\xa0,", true}, {"[^\\s]+", "ab\xc2\xa0", false},
      {"[\\w-]+", "\xc3\xa9-x", true}, {"\\S+", "ab\xc3\xa9", true},
      {"\\S", "\xc2\xa0", false},      {"\\D", "\xd9\xa3", false},
      {"\\W", "\xc3\xa9", false},      {"\\\\s", "\\s", true},  // an escaped backslash followed by s
      {"\\\\s", " ", false},           {"[\\]\\s]+", "] ]", true},
      {"[]\\s]+", "] ]", true},        {"[[:alpha:]\\d]+", "a\xd9\xa3", true},
      {"\\Q\\s\\E", "\\s", true},
  };
  for (const auto& c : cases) {
    const std::string expanded = expand_pattern_classes(c.pattern);
    RE2 re(expanded);
    // A pattern that does not compile ends the test here, with RE2's own message, before it is
    // used for matching.
    ASSERT_TRUE(re.ok()) << c.pattern << ": " << re.error();
    EXPECT_EQ(RE2::FullMatch(c.text, re), c.full_match) << c.pattern << " on " << testing::PrintToString(c.text);
  }
}

TEST(PatternClassTest, PatternsOfTheParsers) {
  // Tag removal: a tab or line break may stand between the name and the number.
  std::string text = "a<thinking>b</mental_map>c<screenshot\n2>d<screenshot \xd9\xa3>e<br/>< b>";
  // The name part allows plain spaces but no tab or line break, so the optional group is what
  // removes the tag with the line break, and the expanded digit class accepts the Arabic-Indic
  // three. The tag with a slash before its end stays, as does the one with a space before its
  // name.
  RE2 tag(expand_pattern_classes("</?[a-zA-Z_][a-zA-Z0-9_ ]*(?:\\s+\\d+)?>"));
  ASSERT_TRUE(tag.ok()) << tag.error();
  RE2::GlobalReplace(&text, tag, "");
  EXPECT_EQ(text, "abcde<br/>< b>");

  // Comma fix.
  std::string json = "{\"a\": [1, 2,\xc2\xa0], \"b\": 3,\n}";
  RE2 comma(expand_pattern_classes(",\\s*([\\]}])"));
  ASSERT_TRUE(comma.ok()) << comma.error();
  // The captured bracket is put back, so only the comma and the white space after it disappear, a
  // no-break space included.
  RE2::GlobalReplace(&json, comma, "\\1");
  EXPECT_EQ(json, "{\"a\": [1, 2], \"b\": 3}");

  // Missing array closer: a quoted member name of word characters.
  RE2 closer(expand_pattern_classes("\\}\\s*,\\s*\"(\\w+)\"\\s*:"));
  ASSERT_TRUE(closer.ok()) << closer.error();
  std::string name;
  // Both the em space before the comma and the accented letters depend on the expansion, because
  // RE2's own shorthand classes cover ASCII only.
  EXPECT_TRUE(RE2::PartialMatch("[{\"x\": 1}\xe2\x80\x83, \"r\xc3\xa9sum\xc3\xa9\" : 2}", closer, &name));
  EXPECT_EQ(name, "r\xc3\xa9sum\xc3\xa9");
  // The hyphen is no word character, so the name cannot reach its closing quote.
  EXPECT_FALSE(RE2::PartialMatch("{\"x\": 1}, \"a-b\": 2", closer));
}

TEST(PatternClassTest, OtherTextPassesUnchanged) {
  // Other escapes, ranges and a lone backslash at the very end must come back byte for byte.
  const char* unchanged[] = {"", "abc", "\\]\\}\\1", "[a-z]+\\.txt$", "\\x{41}\\p{L}", "(?s)<a>.*?</a>", "\\\\", "a\\"};
  for (const char* pattern : unchanged) EXPECT_EQ(expand_pattern_classes(pattern), pattern);
  // Inside brackets the class is spliced in without its opening bracket. Appending from index 1
  // leaves one opening and one closing bracket in the expected string.
  EXPECT_EQ(expand_pattern_classes("[\\d]"), std::string("[").append(re_digit_class(), 1));
  EXPECT_EQ(expand_pattern_classes("x\\sy"), "x" + re_white_space_class() + "y");
}

}  // namespace
}  // namespace sidecar
