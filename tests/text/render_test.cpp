// Plain and quoted rendering, the shortest form of doubles and fixed decimals.
#include "shared/text/render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "shared/channel/failure.h"

namespace sidecar {
namespace {

// Runs tables of values and their expected texts through the renderers and compares the strings
// exactly. Numbers, constants and containers must come out the same from the plain and the quoted
// form, while a text standing alone is where the two part. The later tests cover the quoting of
// texts, the cut form used in messages, and decimals with a set number of places. The tests share
// no state, and the loops use EXPECT, so one failing row does not hide the rows after it.
struct RenderCase {
  JsonValue value;
  std::string expected;
};

TEST(RenderTest, NumbersAndConstantsPlainAndQuotedAlike) {
  // The rows pin where the notation changes: 1e15 is written out but 1e16 takes an exponent, and
  // 0.0001 is written out but 0.00001 becomes 1e-05, with at least two exponent digits. A double
  // without a fraction keeps ".0", which tells 100.0 from the integer 100. Negative zero keeps its
  // sign, while a NaN loses it.
  const RenderCase cases[] = {
      {JsonValue(42), "42"},
      {JsonValue(-7), "-7"},
      {JsonValue(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      {JsonValue(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {JsonValue(0.5), "0.5"},
      {JsonValue(100.0), "100.0"},
      {JsonValue(100), "100"},
      {JsonValue(123.456), "123.456"},
      {JsonValue(0.0001), "0.0001"},
      {JsonValue(0.00001), "1e-05"},
      {JsonValue(2.5e-7), "2.5e-07"},
      {JsonValue(1e15), "1000000000000000.0"},
      {JsonValue(1e16), "1e+16"},
      {JsonValue(1.5e300), "1.5e+300"},
      {JsonValue(0.3 + 0.15), "0.44999999999999996"},
      {JsonValue(0.1 + 0.2), "0.30000000000000004"},
      {JsonValue(500.0 / 999), "0.5005005005005005"},
      {JsonValue(-0.0), "-0.0"},
      {JsonValue(0.0), "0.0"},
      {JsonValue(5e-324), "5e-324"},
      {JsonValue(1.7976931348623157e308), "1.7976931348623157e+308"},
      {JsonValue(-1234.5), "-1234.5"},
      {JsonValue(123456789012345678.0), "1.2345678901234568e+17"},
      {JsonValue(std::nan("")), "nan"},
      {JsonValue(-std::nan("")), "nan"},
      {JsonValue(std::numeric_limits<double>::infinity()), "inf"},
      {JsonValue(-std::numeric_limits<double>::infinity()), "-inf"},
      {JsonValue(true), "True"},
      {JsonValue(false), "False"},
      {JsonValue(), "None"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_plain(c.value), c.expected);
    EXPECT_EQ(render_quoted(c.value), c.expected);
  }
}

TEST(RenderTest, ContainersShowTextsQuoted) {
  // Holds one element of each kind, nested containers included, so a single row shows how each is
  // written inside a list.
  const JsonValue array(JsonArray{1, "a", nullptr, true, 1.5, JsonArray{2}, JsonObject{{"k", "v"}}});
  const JsonValue profile(JsonObject{{"role", "engineer"}, {"skills", JsonArray{"go", "sql"}}});
  // The key "it's" contains an apostrophe and no double quote, so it is wrapped in double quotes.
  // Keys and elements follow the same quoting rule.
  const RenderCase cases[] = {
      {array, "[1, 'a', None, True, 1.5, [2], {'k': 'v'}]"},
      {JsonValue(JsonObject{{"it's", 0.5}}), "{\"it's\": 0.5}"},
      {JsonValue(JsonArray{}), "[]"},
      {JsonValue(JsonObject{}), "{}"},
      {profile, "{'role': 'engineer', 'skills': ['go', 'sql']}"},
      {JsonValue(JsonArray{"a"}), "['a']"},
      {JsonValue(JsonArray{"line\nbreak", "\xc2\xa0"}), "['line\\nbreak', '\\xa0']"},
  };
  for (const auto& c : cases) {
    // The plain form leaves only a top-level text bare. Inside a container it quotes and escapes
    // texts too, hence one expected string for both calls.
    EXPECT_EQ(render_plain(c.value), c.expected);
    EXPECT_EQ(render_quoted(c.value), c.expected);
  }
}

TEST(RenderTest, TextPlainIsUnchangedQuotedIsEscaped) {
  // With both kinds of quote in the text, the wrapper stays single and only the apostrophe gets a
  // backslash. The line break and the no-break space show that plain rendering escapes nothing.
  const std::string text = "it's \"x\"\n\xc2\xa0";
  EXPECT_EQ(render_plain(JsonValue(text)), text);
  EXPECT_EQ(render_quoted(JsonValue(text)), "'it\\'s \"x\"\\n\\xa0'");
}

TEST(RenderTest, FailureRendersAsItsMessage) {
  EXPECT_EQ(render_plain(InvalidParams("Missing 'task' parameter")), "Missing 'task' parameter");
  // The line break in the message must come through raw, as it does for a plain text.
  EXPECT_EQ(render_plain(InternalError("boom\nline")), "boom\nline");
}

TEST(RenderTest, QuotedTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "'abc'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"x\"", "'it\\'s \"x\"'"},
      {"a\\b", "'a\\\\b'"},
      {"line1\nline2", "'line1\\nline2'"},
      {"\t\r", "'\\t\\r'"},
      {std::string("\x00\x1f\x7f", 3), "'\\x00\\x1f\\x7f'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"\xc2\xa0", "'\\xa0'"},                                     // no-break space (Zs)
      {"\xc2\x85", "'\\x85'"},                                     // next line (Cc)
      {"\xe2\x80\x8b", "'\\u200b'"},                               // zero-width space (Cf)
      {"\xe2\x80\xa8", "'\\u2028'"},                               // line separator (Zl)
      {"\xf3\xa0\x80\x81", "'\\U000e0001'"},                       // tag character (Cf)
      {"\xed\xa0\x80", "'\\ud800'"},                               // lone surrogate (Cs)
      {"\xee\x80\x80", "'\\ue000'"},                               // private use (Co)
      {"\xf0\x9f\xab\xa8", "'\\U0001fae8'"},                       // assigned only after Unicode 14 (Cn)
      {"\xe2\x80\x94\xe2\x86\x92", "'\xe2\x80\x94\xe2\x86\x92'"},  // em dash, arrow
      {"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},                  // emoji
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(quote_text(text), expected) << text;
    EXPECT_EQ(render_quoted(JsonValue(text)), expected) << text;
  }
}

// How an error message shows a value: the quoted form cut to 80 characters, the quotes counted,
// where quote_cut cuts the text before quoting it.
TEST(RenderTest, ShownValuesAreCutAfterQuoting) {
  // Quoting adds two characters, so 78 letters make exactly 80 and stay whole. With 79 the quoted
  // form has 81, so it is cut after the last letter and the closing quote gives way to the dots.
  const std::string a78(78, 'a'), a79(79, 'a');
  EXPECT_EQ(_shown(JsonValue(5)), "5");
  EXPECT_EQ(_shown(JsonValue(a78)), "'" + a78 + "'");
  EXPECT_EQ(_shown(JsonValue(a79)), "'" + a79 + "...");
  // Here the limit of 80 applies to the bare text, so 79 letters fit and both quotes remain.
  EXPECT_EQ(quote_cut(a79, 80), "'" + a79 + "'");
  // Characters, not bytes: 79 two-byte letters behind the opening quote.
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "\xc3\xa9";
  // Each letter takes two bytes, so 79 letters are 158 bytes. A cut that counted bytes would stop
  // after about 40 letters.
  const std::string accents79 = accents.substr(0, 2 * 79);
  EXPECT_EQ(_shown(JsonValue(accents)), "'" + accents79 + "...");
}

TEST(RenderTest, FixedDecimals) {
  struct Case {
    double value;
    const char* two;
    const char* three;
  };
  // Rounding works on the exact binary value, not on the decimal as typed. 2.675 is stored
  // slightly below itself and gives 2.67, whereas 0.125 and 0.375 are stored exactly, so they are
  // true ties and go to 0.12 and 0.38. A negative value that rounds to zero keeps its minus sign.
  const Case cases[] = {
      {1.23456, "1.23", "1.235"},
      {0.125, "0.12", "0.125"},
      {0.375, "0.38", "0.375"},
      {2.675, "2.67", "2.675"},
      {0.4995, "0.50", "0.499"},
      {0.0005, "0.00", "0.001"},
      {500.0 / 999, "0.50", "0.501"},
      {-0.0004, "-0.00", "-0.000"},
      {-0.0, "-0.00", "-0.000"},
      {static_cast<double>(5), "5.00", "5.000"},
      {1e16, "10000000000000000.00", "10000000000000000.000"},
      {-2.5, "-2.50", "-2.500"},
      {std::nan(""), "nan", "nan"},
      {std::numeric_limits<double>::infinity(), "inf", "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_fixed(c.value, 2), c.two) << c.value;
    EXPECT_EQ(render_fixed(c.value, 3), c.three) << c.value;
  }
  // Exact ties go to the even digit.
  EXPECT_EQ(render_fixed(0.5, 0), "0.");
  // With zero places the point is still written, and 1.5 and 2.5 both end at 2.
  EXPECT_EQ(render_fixed(1.5, 0), "2.");
  EXPECT_EQ(render_fixed(2.5, 0), "2.");
}

TEST(RenderTest, FixedDecimalsOfHugeValuesAreExact) {
  const std::string big = render_fixed(-1.7976931348623157e308, 2);
  EXPECT_EQ(big.substr(0, 6), "-17976");
  // One sign, the 309 integer digits of the largest double, then the point and two zeros: 313
  // characters. A fixed buffer sized for ordinary numbers would be too small.
  EXPECT_EQ(big.size(), 1 + 309 + 3u);
  EXPECT_EQ(big.substr(big.size() - 3), ".00");
}

}  // namespace
}  // namespace sidecar
