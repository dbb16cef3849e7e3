// The JSON reader and writer: the JSONTestSuite parsing cases, and the rules of this
// system's reader and writer (surrogates, NaN, integer width, depth, duplicate keys).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <variant>
#include <vector>

#include "shared/text/json.h"

namespace {

using sidecar::JsonArray;
using sidecar::JsonObject;
using sidecar::JsonValue;
using sidecar::parse_json;
using sidecar::write_json;

// The JSONTestSuite parsing cases (MIT, see the LICENSE beside them), kept byte for byte.
const std::filesystem::path SUITE =
    std::filesystem::path(SIDECARS_SOURCE_DIR) / "tests" / "data" / "jsontestsuite" / "test_parsing";

// n_ cases this reader accepts on purpose: the bare words NaN, Infinity and -Infinity.
const std::set<std::string> N_ACCEPTED = {"n_number_NaN.json", "n_number_infinity.json",
                                          "n_number_minus_infinity.json"};

// The implementation-defined i_ cases, each decided: true = accepted.
const std::map<std::string, bool> I_DECISIONS = {
    // Doubles beyond the range become infinities, below it zero.
    {"i_number_double_huge_neg_exp.json", true},
    {"i_number_huge_exp.json", true},
    {"i_number_neg_int_huge_exp.json", true},
    {"i_number_pos_double_huge_exp.json", true},
    {"i_number_real_neg_overflow.json", true},
    {"i_number_real_pos_overflow.json", true},
    {"i_number_real_underflow.json", true},
    // Integers are signed 64-bit; a wider one makes the text invalid.
    {"i_number_too_big_neg_int.json", false},
    {"i_number_too_big_pos_int.json", false},
    {"i_number_very_big_negative_int.json", false},
    // Escaped lone surrogates are carried (and stripped later by the channel).
    {"i_object_key_lone_2nd_surrogate.json", true},
    {"i_string_1st_surrogate_but_2nd_missing.json", true},
    {"i_string_1st_valid_surrogate_2nd_invalid.json", true},
    {"i_string_incomplete_surrogate_and_escape_valid.json", true},
    {"i_string_incomplete_surrogate_pair.json", true},
    {"i_string_incomplete_surrogates_escape_valid.json", true},
    {"i_string_invalid_lonely_surrogate.json", true},
    {"i_string_invalid_surrogate.json", true},
    {"i_string_inverted_surrogates_U+1D11E.json", true},
    {"i_string_lone_second_surrogate.json", true},
    // Raw bytes must be strict UTF-8: no other encodings, overlongs, raw surrogates or BOM.
    {"i_string_UTF-16LE_with_BOM.json", false},
    {"i_string_UTF-8_invalid_sequence.json", false},
    {"i_string_UTF8_surrogate_U+D800.json", false},
    {"i_string_invalid_utf-8.json", false},
    {"i_string_iso_latin_1.json", false},
    {"i_string_lone_utf8_continuation_byte.json", false},
    {"i_string_not_in_unicode_range.json", false},
    {"i_string_overlong_sequence_2_bytes.json", false},
    {"i_string_overlong_sequence_6_bytes.json", false},
    {"i_string_overlong_sequence_6_bytes_null.json", false},
    {"i_string_truncated-utf-8.json", false},
    {"i_string_utf16BE_no_BOM.json", false},
    {"i_string_utf16LE_no_BOM.json", false},
    {"i_structure_UTF-8_BOM_empty_object.json", false},
    // Within the supported depth.
    {"i_structure_500_nested_arrays.json", true},
};

// Only a JsonParseError counts as a refusal. An exception of another type passes through and fails
// the test that called this, so it is not mistaken for a rejected text.
bool accepts(const std::string& text) {
  try {
    parse_json(text);
    return true;
  } catch (const sidecar::JsonParseError&) {
    return false;
  }
}

// The first letter of a file's name decides the expected outcome. A name starting with neither y
// nor n must have an entry in I_DECISIONS, and the first one without an entry ends the test, so a
// case added to the suite cannot go by undecided.
TEST(JsonTestSuite, EveryCaseDecided) {
  ASSERT_TRUE(std::filesystem::is_directory(SUITE)) << "missing test suite at " << SUITE;
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(SUITE)) {
    std::string name = entry.path().filename().string();
    // The cases include UTF-16 and broken UTF-8, so the bytes must reach the reader unconverted.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    bool accepted = accepts(ss.str());
    bool expected;
    if (name[0] == 'y') {
      expected = true;
    } else if (name[0] == 'n') {
      // Refusal is the rule for these cases; a name listed in N_ACCEPTED turns the expectation
      // round.
      expected = N_ACCEPTED.count(name) > 0;
    } else {
      auto it = I_DECISIONS.find(name);
      ASSERT_NE(it, I_DECISIONS.end()) << "undecided case " << name;
      expected = it->second;
    }
    EXPECT_EQ(accepted, expected) << name;
    ++count;
  }
  // Without a lower bound, an empty or half-copied folder would pass, as the loop would have
  // little or nothing to check.
  EXPECT_GT(count, 300);
}

TEST(JsonReader, Values) {
  // Without a fraction or exponent the number is an integer, so the minus sign of zero is lost.
  // "-0.0" is a double and keeps it, which takes signbit to see because -0.0 == 0.0.
  EXPECT_EQ(parse_json("-0"), JsonValue(0));
  EXPECT_TRUE(parse_json("-0").is_int());
  EXPECT_TRUE(std::signbit(parse_json("-0.0").as_double()));
  EXPECT_EQ(parse_json("9223372036854775807"), JsonValue(int64_t{9223372036854775807}));
  // The magnitude here is one more than the largest int64_t, so reading the digits as a positive
  // int64_t and negating afterwards would not do. The same digits without the minus sign are
  // refused on the next line.
  EXPECT_EQ(parse_json("-9223372036854775808").as_int(), INT64_MIN);
  EXPECT_FALSE(accepts("9223372036854775808"));
  EXPECT_TRUE(parse_json("1.0").is_double());
  EXPECT_TRUE(parse_json("1e2").is_double());
  EXPECT_EQ(parse_json("1e400").as_double(), HUGE_VAL);
  EXPECT_EQ(parse_json("-1e400").as_double(), -HUGE_VAL);
  EXPECT_TRUE(std::isnan(parse_json(" NaN ").as_double()));
  EXPECT_EQ(parse_json("-Infinity").as_double(), -HUGE_VAL);
  // The two escapes of a surrogate pair make one code point: 0x10000 + (0x3D << 10) + 0x200 =
  // 0x1F600, written as the four bytes F0 9F 98 80.
  EXPECT_EQ(parse_json("\"\\u00e9\\ud83d\\ude00\"").as_string(), "\xC3\xA9\xF0\x9F\x98\x80");
  // A high surrogate with no partner is kept as the three bytes ED A0 80. The expected literal is
  // split because "b" is a hex digit and would otherwise be read as part of \x80.
  EXPECT_EQ(parse_json("\"a\\ud800b\"").as_string(),
            "a\xED\xA0\x80"
            "b");
  // A low surrogate followed by a high one is no pair, so each keeps its own three bytes.
  EXPECT_EQ(parse_json("\"\\uDC00\\uD800\"").as_string(), "\xED\xB0\x80\xED\xA0\x80");
  // DEL and four-byte UTF-8 may stand unescaped in a string; a raw line feed may not, as the list
  // below shows.
  EXPECT_EQ(parse_json("\"\x7f\xf0\x9f\x98\x80\"").as_string(), "\x7f\xF0\x9F\x98\x80");
  for (const char* bad : {"",    " ",         "+1",       "01",
                          "1.",  ".5",        "[1,]",     "{\"a\":1,}",
                          "'a'", "\"\\x41\"", "\"a\nb\"", "\"\\u12\"",
                          "nul", "[",         "{} x",     "\xEF\xBB\xBF{}",
                          "-",   "-NaN",      "infinity", "\"\\ud800\\u\""})
    EXPECT_FALSE(accepts(bad)) << bad;
}

// The second "a" overwrites the value in the first one's slot, so "a" is still written before "b",
// now with 3.
TEST(JsonReader, DuplicateKeysKeepFirstPlaceLastValue) {
  JsonValue v = parse_json(R"({"a": 1, "b": 2, "a": 3})");
  ASSERT_EQ(v.as_object().size(), 2u);
  EXPECT_EQ(write_json(v), R"({"a": 3, "b": 2})");
  // Large objects take the indexed path; same rule.
  std::string big = "{";
  // Each member ends in a comma, so the next line can append k5 and k99 again: 102 members are
  // written and 100 remain, with k5 still at index 5 and k99 at index 99.
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  big += "\"k5\": \"last\", \"k99\": null}";
  JsonValue b = parse_json(big);
  EXPECT_EQ(b.as_object().size(), 100u);
  EXPECT_EQ(b.as_object().members()[5].second, JsonValue("last"));
  EXPECT_TRUE(b.as_object().members()[99].second.is_null());
}

// The limit is inclusive: exactly JSON_MAX_DEPTH levels pass and one more is refused. A reader
// that recursed without a bound would run out of stack on the million levels below.
TEST(JsonReader, DepthIsBoundedWithoutCrashing) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(accepts(nested(sidecar::JSON_MAX_DEPTH)));
  EXPECT_FALSE(accepts(nested(sidecar::JSON_MAX_DEPTH + 1)));
  EXPECT_FALSE(accepts(nested(1000000)));
  std::string objects;
  // These objects are never closed, so the text is invalid at any depth. What counts is that
  // 200000 levels end in a JsonParseError and not in a crash.
  for (int i = 0; i < 200000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(accepts(objects));
}

TEST(JsonReader, FaultDescriptionsGivePositions) {
  try {
    // Lines and columns count from 1 and char from 0: the quote before b has eight characters
    // ahead of it, hence column 9 and char 8.
    parse_json("{\"a\": 1 \"b\"}");
    FAIL();
  } catch (const sidecar::JsonParseError& e) {
    EXPECT_STREQ(e.what(), "Expecting ',' delimiter: line 1 column 9 (char 8)");
  }
  try {
    parse_json("{\n\"\xC3\xA9\": x}");
    FAIL();
  } catch (const sidecar::JsonParseError& e) {
    EXPECT_STREQ(e.what(), "Expecting value: line 2 column 6 (char 7)");
  }
}

// Members are written in the order they were appended. A double keeps a point or an exponent, so
// 100.0 reads back as a double and not as the integer 100.
TEST(JsonWriter, Spelling) {
  JsonObject o;
  o.append("int", 100);
  o.append("float", 100.0);
  o.append("neg0", -0.0);
  o.append("big", 1e16);
  o.append("small", 1e-05);
  o.append("nan", std::nan(""));
  o.append("inf", HUGE_VAL);
  o.append("ninf", -HUGE_VAL);
  o.append("arr", JsonArray{JsonValue(), true, false, JsonArray{}, JsonObject{}});
  o.append("text", "\"\\/\b\f\n\r\t\x01\x1f\x7f \xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80\xED\xA0\x80~");
  EXPECT_EQ(write_json(o),
            R"({"int": 100, "float": 100.0, "neg0": -0.0, "big": 1e+16, "small": 1e-05, "nan": NaN, "inf": Infinity, )"
            R"("ninf": -Infinity, "arr": [null, true, false, [], {}], )"
            R"("text": "\"\\/\b\f\n\r\t\u0001\u001f\u007f \u00e9\u2014\ud83d\ude00\ud800~"})");
}

// NonFinite::Null writes not-a-number and both infinities as null, at any depth, and nothing
// else differently.
TEST(JsonWriter, NonFiniteNumbersAsNull) {
  const JsonValue value = parse_json(R"({"a": NaN, "b": [Infinity, -Infinity, 1.5, 2, null], "c": {"d": -Infinity}})");
  EXPECT_EQ(write_json(value, sidecar::NonFinite::Null),
            R"({"a": null, "b": [null, null, 1.5, 2, null], "c": {"d": null}})");
  EXPECT_EQ(write_json(value), R"({"a": NaN, "b": [Infinity, -Infinity, 1.5, 2, null], "c": {"d": -Infinity}})");
  // Negative zero and the largest double are finite and must not be caught by the replacement.
  EXPECT_EQ(write_json(JsonValue(-0.0), sidecar::NonFinite::Null), "-0.0");
  EXPECT_EQ(write_json(JsonValue(1.7976931348623157e308), sidecar::NonFinite::Null), "1.7976931348623157e+308");
}

TEST(JsonWriter, RoundTripOfLargeText) {
  std::string text(1 << 20, 'x');
  // Puts 1052 quotes in the 1 MiB text, at 0, 997, 1994 and so on. Each is written as two
  // characters, so the escaped form is longer than the text and plain runs alternate with escapes.
  for (size_t i = 0; i < text.size(); i += 997) text[i] = '"';
  JsonValue back = parse_json(write_json(JsonValue(text)));
  EXPECT_EQ(back.as_string(), text);
}

// Zeros of either type, empty strings and empty containers are false. NaN is not, nor is a
// container or string with anything in it, even "0" or [0].
TEST(JsonValues, FalseValues) {
  for (const char* f : {"null", "false", "0", "0.0", "-0.0", "\"\"", "[]", "{}"})
    EXPECT_TRUE(sidecar::is_false(parse_json(f))) << f;
  for (const char* t : {"true", "1", "0.1", "NaN", "\" \"", "[0]", "{\"a\": null}", "\"0\""})
    EXPECT_FALSE(sidecar::is_false(parse_json(t))) << t;
}

// The id reader checks a line exactly as the reader does, building only the id.
TEST(JsonIdReader, AcceptsWhatTheReaderAccepts) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(SUITE)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    bool id_accepted = true;
    try {
      sidecar::parse_json_id(ss.str());
    } catch (const sidecar::JsonParseError&) {
      id_accepted = false;
    }
    EXPECT_EQ(id_accepted, accepts(ss.str())) << entry.path().filename();
    ++count;
  }
  EXPECT_GT(count, 300);
  // The deep value belongs to "a", so the depth limit has to hold also for parts that are checked
  // but not built.
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  EXPECT_THROW(sidecar::parse_json_id("{\"a\": " + deep + "}"), sidecar::JsonParseError);
}

TEST(JsonIdReader, Table) {
  // Only a member of the outermost object counts as the id, and the last of several wins. Nested
  // ids are passed over, and a text that is no object or has no id gives null.
  const std::vector<std::pair<std::string, JsonValue>> cases = {
      {R"({"id": 5, "method": "health"})", JsonValue(5)},
      {R"( {"params": {"id": 1, "x": [1, "a", {"b": null}]}, "id": "r-\u00e9"} )", JsonValue("r-\xC3\xA9")},
      {R"({"id": 1, "id": [2, {"k": 3.5}]})", parse_json(R"([2, {"k": 3.5}])")},
      {R"({"method": "health"})", JsonValue()},
      {R"({"a": {"id": 3}})", JsonValue()},
      {R"([{"id": 3}])", JsonValue()},
      {R"("id")", JsonValue()},
      {R"({})", JsonValue()},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(sidecar::parse_json_id(text), id) << text;
}

// The reader counts what it builds and stops past its limit with JsonTooLarge (never a
// JsonParseError: the text may be valid); the id reader counts only the id.
TEST(JsonMemoryLimit, StopsPastTheLimit) {
  std::string small_values = "[0";
  for (int i = 1; i < 1000; ++i) small_values += ",0";
  small_values += "]";
  const std::string text(4000, 'x');
  struct Case {
    std::string json;
    size_t fits;     // a limit the parsed text fits in
    size_t too_low;  // one it does not
  };
  // The too_low limits sit close to the bare contents. The third case holds 500 one-element arrays
  // around an empty one, whose slots come to exactly 500 * 16 = 8000 bytes, so counting slots
  // alone would not go past the limit.
  const Case cases[] = {
      {small_values, 1024 * 16 + 64, 1000 * 16},  // 1000 slots of 16 bytes (capacity 1024)
      {"\"" + text + "\"", 4100 + 64, 4000},
      {"[" + std::string(500, '[') + std::string(500, ']') + "]", 64 * 1024, 500 * 16},
      {R"({"a": 1, "b": 2, "c": 3})", 1024, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 20));
    EXPECT_EQ(parse_json(c.json, c.fits), parse_json(c.json));
    EXPECT_THROW(parse_json(c.json, c.too_low), sidecar::JsonTooLarge);
    // The same value stands in params and in id. In the first case, building both would take at
    // least 2 * 16000 bytes against a limit of 16448, so the id reader succeeds only if it leaves
    // params out of the count.
    const std::string request = R"({"params": )" + c.json + R"(, "id": )" + c.json + "}";
    EXPECT_EQ(sidecar::parse_json_id(request, c.fits), parse_json(c.json));
    EXPECT_THROW(sidecar::parse_json_id(request, c.too_low), sidecar::JsonTooLarge);
  }
  // Past the limit, a fault later in the text is not reached.
  EXPECT_THROW(parse_json(small_values + " x", 1000), sidecar::JsonTooLarge);
}

TEST(JsonValues, CopiesAndMovesOwnTheirContents) {
  // The limits in the memory test above are worked out with 16 bytes a value; another size would
  // upset them.
  EXPECT_EQ(sizeof(JsonValue), 16u);
  JsonValue original = parse_json(R"({"a": [1, "two", {"three": 3.0}], "b": "text"})");
  JsonValue copy = original;
  // Changing an element deep inside the copy must leave the original alone, so a copy may not
  // share its arrays or objects.
  copy.as_object().find("a")->as_array()[1] = JsonValue("changed");
  EXPECT_EQ(write_json(original), R"({"a": [1, "two", {"three": 3.0}], "b": "text"})");
  EXPECT_EQ(write_json(copy), R"({"a": [1, "changed", {"three": 3.0}], "b": "text"})");
  // A value moved into the value that holds it.
  JsonValue nested = parse_json(R"([[["inner"]]])");
  // The source lies inside the array being replaced. The assignment has to take it out before the
  // old contents are freed, or it would read destroyed memory.
  nested = std::move(nested.as_array()[0]);
  EXPECT_EQ(write_json(nested), R"([["inner"]])");
  JsonValue moved = std::move(nested);
  // A value that has been moved from reads as null.
  EXPECT_TRUE(nested.is_null());
  EXPECT_EQ(write_json(moved), R"([["inner"]])");
  EXPECT_THROW(copy.as_array(), std::bad_variant_access);
  // Integer 1 and double 1.0 are different values. NaN is unequal even to itself, so results
  // holding it are checked through isnan or their written text.
  EXPECT_FALSE(JsonValue(1) == JsonValue(1.0));
  EXPECT_FALSE(JsonValue(std::nan("")) == JsonValue(std::nan("")));
}

// The brace-balanced cut of model answers: every brace counts, strings or not.
TEST(BalancedBraces, Table) {
  struct Case {
    std::string text;
    size_t start;
    std::string cut;
  };
  // The cut runs from start to the brace that brings the depth back to zero. In {"a": "}"} the
  // brace inside the string already does so, giving {"a": "}. When the depth never returns to
  // zero, as in "ab{" from 2, the cut is empty.
  const std::vector<Case> cases = {
      {"x {\"a\": {}} y", 2, "{\"a\": {}}"}, {"{}{}", 0, "{}"}, {"{\"a\": \"}\"}", 0, "{\"a\": \"}"},
      {"{\"a\": {\"b\": 1}", 0, ""},         {"ab{", 2, ""},    {"{{}}}", 1, "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sidecar::cut_balanced_braces(c.text, c.start), c.cut) << c.text;
  }
}

}  // namespace
