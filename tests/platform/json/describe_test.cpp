/*
 * Checks the human-readable texts the JSON layer builds for values and decoding failures: how each
 * kind of parsed value is named, how floats are printed, how strings are quoted, the wording of
 * type, field, variant and length errors, the typed readers, and FieldSet's tracking of which
 * expected fields have been seen. Inputs are parsed from JSON text first, so each description
 * starts from the same Value a decoder would be given. Table rows stream their input or expected
 * text into the failure message, so a mismatch names its row.
 */
#include <array>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/json/describe.hpp"

namespace {

namespace json = kelm::platform::json;
using json::Value;

// Records a test failure if the text is refused and returns a default-constructed Value, so the
// caller still runs and an unparsable row fails visibly instead of dereferencing an empty
// optional.
Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

TEST(JsonDescribe, NamesEachKindOfValue) {
  // "-0" is named as integer 0 while "-0.0" keeps its sign as a float; 18446744073709551616, one
  // past the largest uint64, no longer fits an integer and is named as a float in exponent form.
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"0", "integer `0`"},
      {"-0", "integer `0`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"1.5", "floating point `1.5`"},
      {"1e2", "floating point `100.0`"},
      {"-0.0", "floating point `-0.0`"},
      {"18446744073709551616", "floating point `1.8446744073709552e19`"},
      {"\"x\"", "string \"x\""},
      {"\"true\"", "string \"true\""},
      {"[]", "sequence"},
      {"[1,2]", "sequence"},
      {"{}", "map"},
      {"{\"a\":1}", "map"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(json::describe(parsed(text)), expected) << text;
  }
}

// Prints the shortest digits that read back to the same double, with a ".0" or exponent in every
// case shown so a float never reads as an integer; plain notation covers 1e-5 up to below 1e16,
// e.g. 1e15 prints as 1000000000000000.0 but 1e16 as 1e16, and 0.00001 stays plain while 1e-6
// switches to an exponent.
TEST(JsonDescribe, FloatsUseShortestRoundTripDigits) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1234567890123456.0, "1234567890123456.0"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {1.5e300, "1.5e300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {18446744073709551616.0, "1.8446744073709552e19"},
  };
  for (const auto& [d, expected] : cases) {
    EXPECT_EQ(json::format_float(d), expected) << expected;
  }
}

TEST(JsonDescribe, QuotesStringsUnambiguously) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"it's", R"("it's")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\n\t\r", R"("\n\t\r")"},
      {std::string(1, '\0'), R"("\0")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\b\f", R"("\u{8}\u{c}")"},
      {"\xC2\x85", R"("\u{85}")"},                     // C1 control
      {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},  // precomposed: shown
      {"e\xCC\x81", R"("e\u{301}")"},                  // combining accent
      {"\xC2\xA0", R"("\u{a0}")"},                     // no-break space
      {"\xE2\x80\x8B", R"("\u{200b}")"},               // zero width space (format)
      {"\xE2\x80\xA8", R"("\u{2028}")"},               // line separator
      {"\xEE\x80\x80", R"("\u{e000}")"},               // private use
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},    // emoji: shown
      {"\xE4\xB8\xAD\xE6\x96\x87", "\"\xE4\xB8\xAD\xE6\x96\x87\""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(json::quote_for_description(text), expected) << expected;
  }
}

TEST(JsonDescribe, FailureTexts) {
  // one_of changes form with the count: one name bare, two joined by "or", three or more after
  // "one of" with commas; unknown_field and unknown_variant reuse it after "expected", and an
  // empty list switches to "there are no fields" or "there are no variants".
  constexpr std::array<std::string_view, 1> one = {"id"};
  constexpr std::array<std::string_view, 2> two = {"id", "generation"};
  constexpr std::array<std::string_view, 3> three = {"id", "generation", "code"};
  EXPECT_EQ(json::one_of(one), "`id`");
  EXPECT_EQ(json::one_of(two), "`id` or `generation`");
  EXPECT_EQ(json::one_of(three), "one of `id`, `generation`, `code`");

  // invalid_type embeds the value's own description, so the string "true" is reported as a string
  // rather than mistaken for a boolean.
  EXPECT_EQ(json::invalid_type(parsed("\"true\""), "a boolean"), "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(json::invalid_type(parsed("null"), "a string"), "invalid type: null, expected a string");
  EXPECT_EQ(json::missing_field("type"), "missing field `type`");
  EXPECT_EQ(json::duplicate_field("id"), "duplicate field `id`");
  EXPECT_EQ(json::unknown_field("name", one), "unknown field `name`, expected `id`");
  EXPECT_EQ(json::unknown_field("name", three), "unknown field `name`, expected one of `id`, `generation`, `code`");
  EXPECT_EQ(json::unknown_field("name", {}), "unknown field `name`, there are no fields");
  // Names are shown as given, not quoted or escaped.
  EXPECT_EQ(json::unknown_variant("a\"b", two), "unknown variant `a\"b`, expected `id` or `generation`");
  EXPECT_EQ(json::unknown_variant("x", {}), "unknown variant `x`, there are no variants");
  // elements_in_sequence uses the singular only for exactly 1; 0 and 4 both take the plural.
  EXPECT_EQ(json::invalid_length(5, json::elements_in_sequence(4)),
            "invalid length 5, expected 4 elements in sequence");
  EXPECT_EQ(json::elements_in_sequence(1), "1 element in sequence");
  EXPECT_EQ(json::elements_in_sequence(0), "0 elements in sequence");
}

// Each reader returns either the value or the invalid_type text; integer 1 is not accepted as a
// boolean, nor false as a string.
TEST(JsonDescribe, TypedReads) {
  auto b = json::read_bool(parsed("true"));
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b.value());
  auto not_b = json::read_bool(parsed("1"));
  ASSERT_FALSE(not_b.ok());
  EXPECT_EQ(not_b.failure(), "invalid type: integer `1`, expected a boolean");

  auto s = json::read_string(parsed("\"\""));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value(), "");
  auto not_s = json::read_string(parsed("false"));
  ASSERT_FALSE(not_s.ok());
  EXPECT_EQ(not_s.failure(), "invalid type: boolean `false`, expected a string");
}

// take maps a known name to its declared index, e.g. "code" to 2; taking it again yields a
// duplicate failure, and a name differing only in case is unknown. missing reports the first
// declared field not yet taken: id, then generation once id is taken, and nothing once all three
// are.
TEST(JsonDescribe, FieldSetNamesUnknownRepeatedAndMissingFields) {
  constexpr std::array<std::string_view, 3> names = {"id", "generation", "code"};
  json::FieldSet fields(names);
  EXPECT_EQ(fields.missing()->description, "missing field `id`");
  EXPECT_EQ(std::get<std::size_t>(fields.take("code")), 2u);
  EXPECT_EQ(std::get<json::Failure>(fields.take("code")).description, "duplicate field `code`");
  EXPECT_EQ(std::get<json::Failure>(fields.take("Code")).description,
            "unknown field `Code`, expected one of `id`, `generation`, `code`");
  EXPECT_EQ(std::get<std::size_t>(fields.take("id")), 0u);
  EXPECT_TRUE(fields.given(0));
  EXPECT_FALSE(fields.given(1));
  EXPECT_EQ(fields.missing()->description, "missing field `generation`");
  EXPECT_EQ(std::get<std::size_t>(fields.take("generation")), 1u);
  EXPECT_FALSE(fields.missing().has_value());
}

}  // namespace
