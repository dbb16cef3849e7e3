// JSON values, and the one reader and one writer that the whole system uses.
//
// Texts are held as WTF-8 in std::string: UTF-8, generalised so that a lone surrogate
// (U+D800..U+DFFF, only ever produced by a \u escape) is carried in its three-byte form
// until the channel strips it. Lengths and cuts in code points live in shared/text/unicode.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sidecar {

class JsonValue;
using JsonArray = std::vector<JsonValue>;

// An object keeps its members in insertion order. Setting an existing key replaces the
// value in place (so a duplicate key read from JSON keeps its first position, last value).
class JsonObject {
 public:
  using Member = std::pair<std::string, JsonValue>;

  JsonObject() = default;
  JsonObject(std::initializer_list<Member> members);

  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Replaces the value of an existing key where it stands, or appends a new member.
  void set(std::string key, JsonValue value);
  // Appends without looking for the key: only for callers that know it is new.
  void append(std::string key, JsonValue value);

  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;
  size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  bool operator==(const JsonObject& other) const;

 private:
  std::vector<Member> members_;
};

// A value is 16 bytes: its kind and either the scalar itself or a pointer to the text, array
// or object it owns. A request line of many small values ([0, 0, 0, ...]) then costs 16
// bytes per value in memory, not the size of the largest alternative; texts, arrays and
// objects take one allocation of their own.
class JsonValue {
 public:
  enum class Kind : uint8_t { Null, Bool, Int, Double, String, Array, Object };

  JsonValue() noexcept {}
  JsonValue(std::nullptr_t) noexcept {}
  JsonValue(bool b) noexcept : kind_(Kind::Bool) { u_.b = b; }
  JsonValue(int i) noexcept : kind_(Kind::Int) { u_.i = i; }
  JsonValue(int64_t i) noexcept : kind_(Kind::Int) { u_.i = i; }
  JsonValue(double d) noexcept : kind_(Kind::Double) { u_.d = d; }
  JsonValue(const char* s) : JsonValue(std::string(s)) {}
  JsonValue(std::string s) : kind_(Kind::String) { u_.s = new std::string(std::move(s)); }
  JsonValue(std::string_view s) : JsonValue(std::string(s)) {}
  JsonValue(JsonArray a) : kind_(Kind::Array) { u_.a = new JsonArray(std::move(a)); }
  JsonValue(JsonObject o) : kind_(Kind::Object) { u_.o = new JsonObject(std::move(o)); }

  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept : kind_(other.kind_), u_(other.u_) { other.kind_ = Kind::Null; }
  JsonValue& operator=(const JsonValue& other) {
    if (this != &other) *this = JsonValue(other);
    return *this;
  }
  // The value moved in may be part of this one (value = std::move(value.as_array()[0])): it
  // is taken before the old contents go.
  JsonValue& operator=(JsonValue&& other) noexcept {
    if (this != &other) {
      const Kind kind = other.kind_;
      const Payload payload = other.u_;
      other.kind_ = Kind::Null;
      release();
      kind_ = kind;
      u_ = payload;
    }
    return *this;
  }
  ~JsonValue() { release(); }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_double() const { return kind() == Kind::Double; }
  bool is_number() const { return is_int() || is_double(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Each accessor throws std::bad_variant_access when the value is of another kind.
  bool as_bool() const { return expect(Kind::Bool).u_.b; }
  int64_t as_int() const { return expect(Kind::Int).u_.i; }
  double as_double() const { return expect(Kind::Double).u_.d; }
  const std::string& as_string() const { return *expect(Kind::String).u_.s; }
  std::string& as_string() { return *expect(Kind::String).u_.s; }
  const JsonArray& as_array() const { return *expect(Kind::Array).u_.a; }
  JsonArray& as_array() { return *expect(Kind::Array).u_.a; }
  const JsonObject& as_object() const { return *expect(Kind::Object).u_.o; }
  JsonObject& as_object() { return *expect(Kind::Object).u_.o; }

  // Member lookup on an object; nullptr when this is no object or the key is absent.
  const JsonValue* get(std::string_view key) const;

  // Structural equality (an integer never equals a double; objects compare in order).
  bool operator==(const JsonValue& other) const;

 private:
  union Payload {
    bool b;
    int64_t i;
    double d;
    std::string* s;
    JsonArray* a;
    JsonObject* o;
  };

  const JsonValue& expect(Kind kind) const {
    if (kind_ != kind) throw std::bad_variant_access();
    return *this;
  }
  void release() noexcept;

  Kind kind_ = Kind::Null;
  Payload u_{};
};

// Defined here, where JsonValue is complete.
inline size_t JsonObject::size() const { return members_.size(); }
inline bool JsonObject::empty() const { return members_.empty(); }
inline JsonObject::const_iterator JsonObject::begin() const { return members_.begin(); }
inline JsonObject::const_iterator JsonObject::end() const { return members_.end(); }
inline JsonObject::iterator JsonObject::begin() { return members_.begin(); }
inline JsonObject::iterator JsonObject::end() { return members_.end(); }

// The false values: null, false, a numeric zero, "", [] and {}. Everything else is true.
bool is_false(const JsonValue& value);
// A member that is there and holds a true value (what counts as given for a parameter).
inline bool is_present(const JsonValue* member) { return member != nullptr && !is_false(*member); }

// Raised by parse_json; what() is the reader's description of the fault.
class JsonParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised by the reader when the values it builds would take more memory than the limit it
// was given: a std::bad_alloc, as running out of memory would be. The text may be valid JSON
// all the same.
class JsonTooLarge : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "the JSON text's values take more memory than the limit"; }
};

// Deepest nesting of arrays and objects the reader accepts; deeper input is invalid.
constexpr int JSON_MAX_DEPTH = 1024;

// Reads one JSON text by the reader rules: exactly one value of any kind, JSON white space
// around it, NaN/Infinity/-Infinity accepted, signed 64-bit integers (wider is invalid),
// strict UTF-8 input, lone surrogate escapes kept as WTF-8. Throws JsonParseError.
//
// `max_bytes` bounds the memory the values built may take, as the reader counts it while
// building them: 16 bytes per value, the bytes of each text, array slot and object member
// (capacity included), and the bookkeeping of every text, array, object and key. Past it the
// reader stops and throws JsonTooLarge: a text of many small values can otherwise take some
// 30 times its own size.
JsonValue parse_json(std::string_view text, size_t max_bytes = SIZE_MAX);

// Reads the text by the same rules without building it, keeping only what the "id" member
// of a top-level object holds: null when there is none or the text is no object. Takes
// memory only for that member and for object keys; `max_bytes` bounds the member as in
// parse_json. Throws JsonParseError.
JsonValue parse_json_id(std::string_view text, size_t max_bytes = SIZE_MAX);
// The same, keeping the named members of a top-level object (empty when the text is no
// object); `kind` is set to Object, to Null, or to another kind for any other value.
JsonObject parse_json_members(std::string_view text, std::initializer_list<std::string_view> keys,
                              JsonValue::Kind& kind, size_t max_bytes = SIZE_MAX);

// How the writer spells not-a-number and the infinities: the bare words NaN, Infinity and
// -Infinity (which the reader takes back, but strict JSON parsers refuse), or null.
enum class NonFinite : uint8_t { Words, Null };

// Writes a value by the writer rules: pure printable ASCII, ", " and ": " separators,
// insertion order, shortest round-trip floats spelled as in the plain rendering.
std::string write_json(const JsonValue& value, NonFinite non_finite = NonFinite::Words);
// A lower bound of the written length, used to size the output once.
size_t json_size_hint(const JsonValue& value);
void write_json_to(std::string& out, const JsonValue& value, NonFinite non_finite = NonFinite::Words);

// The text from the "{" at text[start] to the "}" that balances it; an empty view when the
// text ends first. Every brace counts, also one inside a JSON string: model answers are cut
// as the model wrote them, before anything knows where their strings are.
//   cut_balanced_braces("x {\"a\": {}} y", 2) == "{\"a\": {}}"
//   cut_balanced_braces("{\"a\": \"}\"}", 0) == "{\"a\": \"}"
std::string_view cut_balanced_braces(std::string_view text, size_t start);

}  // namespace sidecar
