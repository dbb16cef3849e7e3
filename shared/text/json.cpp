// The JSON reader and writer.
//
// The reader works on the raw bytes of one line: strings are scanned eight bytes at a time
// for the few bytes that need attention (quote, backslash, control characters, non-ASCII),
// and plain runs are copied in bulk, so a multi-megabyte Base64 text costs little more than
// a copy. Raw non-ASCII bytes must be strict UTF-8; \u escapes of lone surrogates are kept
// in their three-byte (WTF-8) form. The writer escapes the same way in reverse and emits
// pure printable ASCII.
#include "shared/text/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <unordered_map>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "shared/text/render.h"
#include "shared/text/unicode.h"

namespace sidecar {

// ---------------------------------------------------------------- values

static_assert(sizeof(JsonValue) == 16, "a JsonValue is its kind and one word");

JsonObject::JsonObject(std::initializer_list<Member> members) {
  for (const auto& m : members) set(m.first, m.second);
}

const JsonValue* JsonObject::find(std::string_view key) const {
  for (const auto& m : members_)
    if (m.first == key) return &m.second;
  return nullptr;
}

JsonValue* JsonObject::find(std::string_view key) {
  for (auto& m : members_)
    if (m.first == key) return &m.second;
  return nullptr;
}

void JsonObject::set(std::string key, JsonValue value) {
  if (JsonValue* existing = find(key)) {
    *existing = std::move(value);
  } else {
    members_.emplace_back(std::move(key), std::move(value));
  }
}

void JsonObject::append(std::string key, JsonValue value) { members_.emplace_back(std::move(key), std::move(value)); }

bool JsonObject::operator==(const JsonObject& other) const { return members_ == other.members_; }

JsonValue::JsonValue(const JsonValue& other) : kind_(other.kind_), u_(other.u_) {
  switch (kind_) {
    case Kind::String:
      u_.s = new std::string(*other.u_.s);
      break;
    case Kind::Array:
      u_.a = new JsonArray(*other.u_.a);
      break;
    case Kind::Object:
      u_.o = new JsonObject(*other.u_.o);
      break;
    default:
      break;
  }
}

void JsonValue::release() noexcept {
  switch (kind_) {
    case Kind::String:
      delete u_.s;
      break;
    case Kind::Array:
      delete u_.a;
      break;
    case Kind::Object:
      delete u_.o;
      break;
    default:
      break;
  }
  kind_ = Kind::Null;
}

bool JsonValue::operator==(const JsonValue& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return u_.b == other.u_.b;
    case Kind::Int:
      return u_.i == other.u_.i;
    case Kind::Double:
      return u_.d == other.u_.d;
    case Kind::String:
      return *u_.s == *other.u_.s;
    case Kind::Array:
      return *u_.a == *other.u_.a;
    case Kind::Object:
      return *u_.o == *other.u_.o;
  }
  return false;
}

const JsonValue* JsonValue::get(std::string_view key) const { return is_object() ? as_object().find(key) : nullptr; }

bool is_false(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      return true;
    case JsonValue::Kind::Bool:
      return !value.as_bool();
    case JsonValue::Kind::Int:
      return value.as_int() == 0;
    case JsonValue::Kind::Double:
      return value.as_double() == 0.0;  // NaN is true
    case JsonValue::Kind::String:
      return value.as_string().empty();
    case JsonValue::Kind::Array:
      return value.as_array().empty();
    case JsonValue::Kind::Object:
      return value.as_object().empty();
  }
  return false;
}

// ---------------------------------------------------------------- byte scanning

namespace {

constexpr uint64_t ONES = 0x0101010101010101ULL;
constexpr uint64_t HIGHS = 0x8080808080808080ULL;

inline uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// High bit set in every byte lane of w that equals b.
inline uint64_t lanes_equal(uint64_t w, unsigned char b) {
  uint64_t x = w ^ (ONES * b);
  return (x - ONES) & ~x & HIGHS;
}

// High bit set in every lane that is below 0x20 (only meaningful for lanes below 0x80).
inline uint64_t lanes_control(uint64_t w) { return (w - ONES * 0x20) & ~w & HIGHS; }

// Length of the leading run of bytes that a string reader can copy as they are: printable
// ASCII other than the quote and the backslash.
inline size_t plain_run(const char* p, const char* end, bool for_writer) {
  const char* start = p;
#if defined(__SSE2__)
  // Sixteen bytes at a time: a signed "less than 0x20" flags control characters and every
  // byte from 0x80 up in one compare.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7F);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
    if (for_writer) special = _mm_or_si128(special, _mm_cmpeq_epi8(v, del));
    int mask = _mm_movemask_epi8(special);
    if (mask != 0) return static_cast<size_t>(p - start) + static_cast<size_t>(__builtin_ctz(mask));
    p += 16;
  }
#endif
  while (end - p >= 8) {
    uint64_t w = load8(p);
    uint64_t special = (w & HIGHS) | lanes_equal(w, '"') | lanes_equal(w, '\\') | lanes_control(w);
    if (for_writer) special |= lanes_equal(w, 0x7F);
    if (special != 0) return static_cast<size_t>(p - start) + (__builtin_ctzll(special) >> 3);
    p += 8;
  }
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || (for_writer && c == 0x7F)) break;
    ++p;
  }
  return static_cast<size_t>(p - start);
}

// ---------------------------------------------------------------- reader

// What one heap block costs beyond its bytes (the allocator's header and rounding), as the
// reader counts it.
constexpr size_t HEAP_BLOCK = 16;

class Reader {
 public:
  Reader(std::string_view text, size_t max_bytes)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), budget_(max_bytes) {}

  JsonValue read_document() {
    skip_ws();
    JsonValue value = read_value(0);
    skip_ws();
    if (p_ != end_) fail("Extra data");
    return value;
  }

  // Checks the text as read_document does while keeping only the "id" member of a
  // top-level object (null when there is none, or the text is no object).
  JsonValue read_document_id() {
    JsonValue::Kind kind;
    JsonObject kept = read_document_members({"id"}, kind);
    JsonValue* id = kept.find("id");
    return id != nullptr ? std::move(*id) : JsonValue();
  }

  // Checks the text as read_document does while keeping only the named members of a
  // top-level object; `kind` tells what the top-level value is (Object, Null, or another).
  JsonObject read_document_members(std::initializer_list<std::string_view> keys, JsonValue::Kind& kind) {
    skip_ws();
    JsonObject kept;
    kind = JsonValue::Kind::Array;  // any kind but Object and Null
    if (p_ < end_ && *p_ == '{') {
      kind = JsonValue::Kind::Object;
      ++p_;
      skip_ws();
      if (p_ < end_ && *p_ == '}') {
        ++p_;
      } else {
        for (;;) {
          std::string key;
          read_member_key(key);
          if (std::find(keys.begin(), keys.end(), std::string_view(key)) != keys.end()) {
            kept.set(key, read_value(1));  // the last of duplicate keys counts
          } else {
            skip_value(1);
          }
          if (after_member('}')) break;
        }
      }
    } else {
      if (p_ < end_ && *p_ == 'n') kind = JsonValue::Kind::Null;
      skip_value(0);
    }
    skip_ws();
    if (p_ != end_) fail("Extra data");
    return kept;
  }

 private:
  // A string sink that keeps nothing.
  struct Discard {
    void assign(const char*, size_t) {}
    void append(const char*, size_t) {}
    void reserve(size_t) {}
    void push_back(char) {}
  };

  // After a member or item: true at the closing bracket, false after a comma.
  bool after_member(char close) {
    skip_ws();
    if (p_ == end_) fail("Expecting ',' delimiter");
    if (*p_ == ',') {
      ++p_;
      skip_ws();
      if (close == '}' && p_ < end_ && *p_ == '}') fail("Illegal trailing comma before end of object");
      return false;
    }
    if (*p_ == close) {
      ++p_;
      return true;
    }
    fail("Expecting ',' delimiter");
  }

  // Checks one value without building it; scalars are read (they take no memory).
  void skip_value(int depth) {
    if (p_ == end_) fail("Expecting value");
    if (*p_ == '"') {
      Discard discard;
      read_string(discard);
      return;
    }
    if (*p_ != '[' && *p_ != '{') {
      read_value(depth);
      return;
    }
    const char close = *p_ == '[' ? ']' : '}';
    if (depth + 1 > JSON_MAX_DEPTH) fail("Nesting too deep");
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == close) {
      ++p_;
      return;
    }
    for (;;) {
      skip_ws();
      if (close == '}') {
        Discard key;
        read_member_key(key);
      }
      skip_value(depth + 1);
      if (after_member(close)) return;
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  size_t budget_;  // bytes the values built may still take

  // Counts memory the values built take; throws JsonTooLarge past the limit.
  void charge(size_t bytes) {
    if (bytes > budget_) throw JsonTooLarge();
    budget_ -= bytes;
  }

  // A text held by a value or a key: the bytes of a heap block beyond the string's own
  // (short texts live inside it).
  static size_t text_bytes(const std::string& s) { return s.size() < 16 ? 0 : s.size() + 1 + HEAP_BLOCK; }

  // Makes room for one more element, counting the container's new storage before it is
  // taken (growing by doubling, as the standard containers do).
  template <typename Vector>
  void make_room(Vector& v) {
    if (v.size() < v.capacity()) return;
    const size_t capacity = std::max<size_t>(1, 2 * v.capacity());
    charge((capacity - v.capacity()) * sizeof(typename Vector::value_type));
    v.reserve(capacity);
  }

  [[noreturn]] void fail(const char* what) const { fail_at(what, p_); }

  [[noreturn]] void fail_at(const char* what, const char* at) const {
    // Position in code points, as a person counts characters.
    size_t line = 1, column = 1, index = 0;
    for (const char* q = begin_; q < at && q < end_; ++q) {
      unsigned char c = static_cast<unsigned char>(*q);
      if ((c & 0xC0) == 0x80) continue;
      ++index;
      if (c == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    throw JsonParseError(std::string(what) + ": line " + std::to_string(line) + " column " + std::to_string(column) +
                         " (char " + std::to_string(index) + ")");
  }

  // A member's key and the ':' after it, with the white space around both.
  template <typename Out>
  void read_member_key(Out& key) {
    skip_ws();
    if (p_ == end_ || *p_ != '"') fail("Expecting property name enclosed in double quotes");
    read_string(key);
    skip_ws();
    if (p_ == end_ || *p_ != ':') fail("Expecting ':' delimiter");
    ++p_;
    skip_ws();
  }

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool consume_word(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) >= word.size() && std::memcmp(p_, word.data(), word.size()) == 0) {
      p_ += word.size();
      return true;
    }
    return false;
  }

  JsonValue read_value(int depth) {
    if (p_ == end_) fail("Expecting value");
    switch (*p_) {
      case '{':
        return read_object(depth + 1);
      case '[':
        return read_array(depth + 1);
      case '"': {
        std::string s;
        read_string(s);
        charge(sizeof(std::string) + HEAP_BLOCK + text_bytes(s));
        return JsonValue(std::move(s));
      }
      case 't':
        if (consume_word("true")) return JsonValue(true);
        break;
      case 'f':
        if (consume_word("false")) return JsonValue(false);
        break;
      case 'n':
        if (consume_word("null")) return JsonValue(nullptr);
        break;
      case 'N':
        if (consume_word("NaN")) return JsonValue(std::nan(""));
        break;
      case 'I':
        if (consume_word("Infinity")) return JsonValue(HUGE_VAL);
        break;
      case '-':
        if (consume_word("-Infinity")) return JsonValue(-HUGE_VAL);
        return read_number();
      default:
        if (*p_ >= '0' && *p_ <= '9') return read_number();
        break;
    }
    fail("Expecting value");
  }

  JsonValue read_number() {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') fail_at("Expecting value", start);
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') fail("Expecting digits after the decimal point");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') fail("Expecting digits in the exponent");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (integral) {
      int64_t value = 0;
      auto [ptr, ec] = std::from_chars(start, p_, value);
      if (ec != std::errc() || ptr != p_) fail_at("Integer out of the signed 64-bit range", start);
      return JsonValue(value);
    }
    double value = 0.0;
#if defined(__cpp_lib_to_chars)
    auto [ptr, ec] = std::from_chars(start, p_, value);
    if (ec == std::errc::result_out_of_range || ptr != p_) {
      // Overflow becomes an infinity, underflow zero: what strtod gives.
      std::string copy(start, p_);
      value = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc()) {
      fail_at("Invalid number", start);
    }
#else
    // A standard library without floating-point from_chars (libc++ before LLVM 20): strtod,
    // correctly rounded as well, on the number already checked above. The process never
    // changes its locale, so the decimal point is ".".
    std::string copy(start, p_);
    value = std::strtod(copy.c_str(), nullptr);
#endif
    return JsonValue(value);
  }

  unsigned read_hex4() {
    if (end_ - p_ < 4) fail("Invalid \\uXXXX escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = p_[i];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        fail("Invalid \\uXXXX escape");
      }
    }
    p_ += 4;
    return v;
  }

  // One raw UTF-8 sequence starting at p_ (a byte >= 0x80), validated strictly.
  template <typename Out>
  void read_utf8_sequence(Out& out) {
    const Utf8Sequence sequence =
        decode_utf8(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0, Utf8Mode::Strict);
    if (sequence.length == 0) fail("Invalid UTF-8");
    out.append(p_, sequence.length);
    p_ += sequence.length;
  }

  // Reads a string into `out`: a std::string, or a Discard that only checks it.
  template <typename Out>
  void read_string(Out& out) {
    const char* open = p_;
    ++p_;  // the opening quote
    // The common case, a text without escapes or non-ASCII, takes one allocation.
    size_t first = plain_run(p_, end_, false);
    if (p_ + first < end_ && p_[first] == '"') {
      out.assign(p_, first);
      p_ += first + 1;
      return;
    }
    out.reserve(first + 16);
    for (;;) {
      size_t run = plain_run(p_, end_, false);
      out.append(p_, run);
      p_ += run;
      if (p_ == end_) fail_at("Unterminated string starting at", open);
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return;
      }
      if (c >= 0x80) {
        read_utf8_sequence(out);
      } else if (c < 0x20) {
        fail("Invalid control character in string");
      } else {  // backslash
        ++p_;
        if (p_ == end_) fail_at("Unterminated string starting at", open);
        char e = *p_++;
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            unsigned cp = read_hex4();
            if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
              const char* save = p_;
              p_ += 2;
              unsigned low = read_hex4();
              if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              } else {
                p_ = save;  // not a pair: the high surrogate stands alone
              }
            }
            if constexpr (std::is_same_v<Out, std::string>) {
              append_code_point(out, cp);  // a lone surrogate keeps its three-byte form
            }
            break;
          }
          default:
            p_ -= 2;
            fail("Invalid \\escape");
        }
      }
    }
  }

  JsonValue read_array(int depth) {
    if (depth > JSON_MAX_DEPTH) fail("Nesting too deep");
    ++p_;
    charge(sizeof(JsonArray) + HEAP_BLOCK);
    JsonArray items;
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return JsonValue(std::move(items));
    }
    for (;;) {
      skip_ws();
      JsonValue item = read_value(depth);
      make_room(items);
      items.push_back(std::move(item));
      skip_ws();
      if (p_ == end_) fail("Expecting ',' delimiter");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return JsonValue(std::move(items));
      }
      fail("Expecting ',' delimiter");
    }
  }

  JsonValue read_object(int depth) {
    if (depth > JSON_MAX_DEPTH) fail("Nesting too deep");
    ++p_;
    charge(sizeof(JsonObject) + HEAP_BLOCK);
    JsonValue result{JsonObject{}};
    auto& members = result.as_object().members();
    // Large objects get an index so that duplicate keys stay linear to find. Its memory is
    // counted while it lives, and given back with it.
    constexpr size_t INDEX_FROM = 16;
    constexpr size_t INDEX_ENTRY = sizeof(std::string) + 3 * sizeof(size_t) + HEAP_BLOCK + sizeof(void*);
    std::unordered_map<std::string, size_t> index;
    size_t index_bytes = 0;
    auto index_key = [&](const std::string& key, size_t at) {
      const size_t bytes = INDEX_ENTRY + text_bytes(key);
      charge(bytes);
      index_bytes += bytes;
      index.emplace(key, at);
    };
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return result;
    }
    for (;;) {
      std::string key;
      read_member_key(key);
      JsonValue value = read_value(depth);

      size_t found = members.size();
      if (members.size() < INDEX_FROM) {
        for (size_t i = 0; i < members.size(); ++i)
          if (members[i].first == key) {
            found = i;
            break;
          }
      } else {
        if (index.empty())
          for (size_t i = 0; i < members.size(); ++i) index_key(members[i].first, i);
        auto it = index.find(key);
        if (it != index.end()) found = it->second;
      }
      if (found < members.size()) {
        members[found].second = std::move(value);  // last value, first position
      } else {
        if (!index.empty()) index_key(key, members.size());
        charge(text_bytes(key));
        make_room(members);
        members.emplace_back(std::move(key), std::move(value));
      }

      skip_ws();
      if (p_ == end_) fail("Expecting ',' delimiter");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ < end_ && *p_ == '}') fail("Illegal trailing comma before end of object");
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        budget_ += index_bytes;
        return result;
      }
      fail("Expecting ',' delimiter");
    }
  }
};

// ---------------------------------------------------------------- writer

const char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, uint32_t unit) {
  char buf[6] = {'\\', 'u', HEX[(unit >> 12) & 0xF], HEX[(unit >> 8) & 0xF], HEX[(unit >> 4) & 0xF], HEX[unit & 0xF]};
  out.append(buf, 6);
}

void write_string(std::string& out, const std::string& s) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    size_t run = plain_run(p, end, true);
    out.append(p, run);
    p += run;
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          append_u_escape(out, c);
          break;
      }
      ++p;
      continue;
    }
    // A WTF-8 sequence (the reader guarantees its form); a stray byte is written as U+FFFD.
    size_t pos = static_cast<size_t>(p - s.data());
    const char32_t cp = next_code_point(s, pos);
    if (cp >= 0x10000) {
      const uint32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
    p = s.data() + pos;
  }
  out.push_back('"');
}

}  // namespace

JsonValue parse_json(std::string_view text, size_t max_bytes) { return Reader(text, max_bytes).read_document(); }

JsonValue parse_json_id(std::string_view text, size_t max_bytes) { return Reader(text, max_bytes).read_document_id(); }

JsonObject parse_json_members(std::string_view text, std::initializer_list<std::string_view> keys,
                              JsonValue::Kind& kind, size_t max_bytes) {
  return Reader(text, max_bytes).read_document_members(keys, kind);
}

void write_json_to(std::string& out, const JsonValue& value, NonFinite non_finite) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      out.append("null");
      break;
    case JsonValue::Kind::Bool:
      out.append(value.as_bool() ? "true" : "false");
      break;
    case JsonValue::Kind::Int: {
      char buf[24];
      auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value.as_int());
      out.append(buf, ptr);
      break;
    }
    case JsonValue::Kind::Double: {
      double d = value.as_double();
      if (!std::isfinite(d) && non_finite == NonFinite::Null) {
        out.append("null");
      } else if (std::isnan(d)) {
        out.append("NaN");
      } else if (std::isinf(d)) {
        out.append(d > 0 ? "Infinity" : "-Infinity");
      } else {
        out.append(render_double(d));
      }
      break;
    }
    case JsonValue::Kind::String:
      write_string(out, value.as_string());
      break;
    case JsonValue::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.as_array()) {
        if (!first) out.append(", ");
        first = false;
        write_json_to(out, item, non_finite);
      }
      out.push_back(']');
      break;
    }
    case JsonValue::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.as_object()) {
        if (!first) out.append(", ");
        first = false;
        write_string(out, key);
        out.append(": ");
        write_json_to(out, member, non_finite);
      }
      out.push_back('}');
      break;
    }
  }
}

size_t json_size_hint(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::String:
      return value.as_string().size() + 2;
    case JsonValue::Kind::Array: {
      size_t n = 2;
      for (const auto& item : value.as_array()) n += json_size_hint(item) + 2;
      return n;
    }
    case JsonValue::Kind::Object: {
      size_t n = 2;
      for (const auto& [key, member] : value.as_object()) n += key.size() + 6 + json_size_hint(member);
      return n;
    }
    default:
      return 8;
  }
}

std::string_view cut_balanced_braces(std::string_view text, size_t start) {
  int64_t depth = 0;
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] == '{') {
      ++depth;
    } else if (text[i] == '}') {
      if (--depth == 0) return text.substr(start, i - start + 1);
    }
  }
  return text.substr(std::min(start, text.size()), 0);
}

std::string write_json(const JsonValue& value, NonFinite non_finite) {
  std::string out;
  // Large texts (screenshots) are written without regrowing the line; a little slack
  // leaves room for the line feed the channel appends.
  out.reserve(json_size_hint(value) + 16);
  write_json_to(out, value, non_finite);
  return out;
}

}  // namespace sidecar
