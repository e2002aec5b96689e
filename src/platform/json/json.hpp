#pragma once

// The one strict JSON reader every wire format of the program goes through
// (envelopes, discovery datagrams, manifests, settings, actions, harness
// commands), and the value model it produces.
//
// What it refuses, so no record reader has to think about it again:
// - anything that is not one JSON value, optionally surrounded by white space
//   (trailing data, a byte order mark, NUL bytes, comments);
// - bytes that are not well-formed UTF-8, anywhere in the text; strings whose
//   \u escapes name a lone surrogate;
// - numbers beyond the range of a double (1e400);
// - the same key twice in one object (unless the caller asks to keep them);
// - more than `max_depth` nested arrays and objects.
//
// Numbers: a number without fraction and exponent is an integer and is kept
// exactly, never through a double: non-negative ones as Uint (up to
// 18446744073709551615), negative ones as Int (down to
// -9223372036854775808). "-0" is the integer zero. A number with a fraction
// or an exponent ("1.0", "1e2") is a Float. An integer outside both 64-bit
// ranges is kept as the nearest Float, so it can never pass for an integer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelm::platform::json {

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };

  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  // Members in the order of the text.
  using Object = std::vector<Member>;

  Value() = default;  // null
  explicit Value(bool b) : v_(b) {}
  // Non-negative integers are always held as Uint, so every integer has one form.
  explicit Value(std::int64_t i);
  explicit Value(std::uint64_t u) : v_(u) {}
  explicit Value(double d) : v_(d) {}
  explicit Value(std::string s) : v_(std::move(s)) {}
  explicit Value(const char* s) : v_(std::string(s)) {}
  explicit Value(Array a) : v_(std::move(a)) {}
  explicit Value(Object o) : v_(std::move(o)) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_integer() const noexcept { return kind() == Kind::Int || kind() == Kind::Uint; }
  bool is_float() const noexcept { return kind() == Kind::Float; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  // Each gives nullptr when the value is of another kind.
  const bool* if_bool() const noexcept { return std::get_if<bool>(&v_); }
  const std::string* if_string() const noexcept { return std::get_if<std::string>(&v_); }
  const Array* if_array() const noexcept { return std::get_if<Array>(&v_); }
  const Object* if_object() const noexcept { return std::get_if<Object>(&v_); }
  const double* if_float() const noexcept { return std::get_if<double>(&v_); }

  // The integer when it is one and fits the type; floats never convert.
  std::optional<std::uint64_t> to_u64() const noexcept;
  std::optional<std::int64_t> to_i64() const noexcept;

  // The first member named `key`; nullptr when absent or not an object.
  const Value* find(std::string_view key) const noexcept;

  friend bool operator==(const Value& a, const Value& b);

 private:
  // Alternative order follows Kind.
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v_;
};

struct ParseOptions {
  // Readers that must name a repeated field themselves keep every member;
  // everyone else gets repeated keys refused here.
  bool keep_duplicate_keys = false;
  // Arrays and objects nested deeper than this are refused (bounds the
  // memory and the recursion of whoever walks the value).
  std::size_t max_depth = 128;
};

struct ParseError {
  enum class Kind : std::uint8_t {
    Syntax,            // not JSON (also a byte order mark, NUL bytes, bad escapes, lone surrogates)
    InvalidUtf8,       // a byte sequence that is not well-formed UTF-8
    TrailingData,      // something other than white space after the value
    NumberOutOfRange,  // a number too large for a double
    DuplicateKey,      // a key given twice in one object
    TooDeep,           // nesting beyond max_depth
  };
  Kind kind = Kind::Syntax;
  std::size_t offset = 0;  // byte offset near the fault (0 when unknown)
  std::string key;         // the repeated key, for DuplicateKey

  // A short English description, e.g. "trailing characters at byte 7".
  std::string describe() const;
};

// Reads the whole text as one JSON value. On failure gives nullopt and, when
// `error` is given, says why.
std::optional<Value> parse(std::string_view text, const ParseOptions& options = {}, ParseError* error = nullptr);

}  // namespace kelm::platform::json
