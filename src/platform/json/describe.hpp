#pragma once

// Building blocks for record readers whose failures reach the user as text
// (the page's actions, the settings record): the exact failure descriptions
// and small helpers that walk a record's fields in order.
//
// How a value is described in "invalid type: {}, expected {}":
//   null                 null  (a JSON reader names it so, not "unit value")
//   true / false         boolean `true`
//   5, -5                integer `5`
//   1.5, 1e2, -0.0       floating point `1.5`, floating point `100.0`
//   "x"                  string "x"   (quoted and escaped, see below)
//   [...]                sequence
//   {...}                map
// Floats are written with the fewest digits that read back to the same
// double: plain decimals for magnitudes from 1e-5 up to 1e16 (always with a
// ".0" when whole), otherwise d.ddde±x without a plus sign ("1e16", "1e-7").
// A string is quoted with \" \\ \n \r \t \0 escaped; other control, format,
// separator (but the plain space), private-use, unassigned and combining
// characters appear as \u{hex} in lower case, so the text stays unambiguous.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/json.hpp"

namespace kelm::platform::json {

std::string describe(const Value& v);

// The quoted and escaped form used in a string's description.
std::string quote_for_description(std::string_view utf8);

// The float text used in a float's description.
std::string format_float(double d);

// Names in backticks: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// "1 element in sequence", "4 elements in sequence".
std::string elements_in_sequence(std::size_t count);

std::string invalid_type(const Value& v, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
// "unknown field `x`, expected ..." (", there are no fields" for an empty list).
std::string unknown_field(std::string_view field, std::span<const std::string_view> expected);
// "unknown variant `x`, expected ..." (", there are no variants" for an empty list).
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
std::string invalid_length(std::size_t length, std::string_view expected);

// The outcome of reading one thing: the thing, or the description of the
// first failure.
struct Failure {
  std::string description;
  bool operator==(const Failure&) const = default;
};

template <class T>
class [[nodiscard]] Read {
 public:
  Read(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Read(Failure f) : v_(std::in_place_index<1>, std::move(f)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const std::string& failure() const { return std::get<1>(v_).description; }
  std::string&& take_failure() && { return std::move(std::get<1>(v_).description); }

 private:
  std::variant<T, Failure> v_;
};

// Typed reads with their "invalid type" failures ("a boolean", "a string").
Read<bool> read_bool(const Value& v);
Read<std::string> read_string(const Value& v);

// The fields of one record, in declaration order, for readers that walk an
// object's members in the order of the text.
class FieldSet {
 public:
  // `names` must outlive the set.
  explicit FieldSet(std::span<const std::string_view> names);

  // The index of the field named `key`, marked as given; or the failure
  // "unknown field" (no such field) or "duplicate field" (given before).
  std::variant<std::size_t, Failure> take(std::string_view key);

  bool given(std::size_t index) const { return given_[index]; }

  // "missing field" for the first field, in declaration order, not given.
  std::optional<Failure> missing() const;

 private:
  std::span<const std::string_view> names_;
  std::vector<bool> given_;
};

}  // namespace kelm::platform::json
