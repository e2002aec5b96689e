/*
 * Checks json::parse: which texts it accepts and the Values they become, how integers keep exact
 * 64-bit values apart from floats, which failure kind each malformed text yields, UTF-8
 * validation, the nesting bound, handling of repeated keys, and the describe text of a ParseError.
 * Most cases pass a ParseError out-parameter and check its kind, so the reason for a refusal is
 * pinned down as well as the refusal itself. Expected objects are built in text order, since
 * parsed members keep that order.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/json/json.hpp"

namespace {

using kelm::platform::json::parse;
using kelm::platform::json::ParseError;
using kelm::platform::json::ParseOptions;
using kelm::platform::json::Value;
using Kind = ParseError::Kind;

// Builders for expected values; u and i choose the unsigned or signed integer constructor,
// matching the Uint kind the parser gives non-negative integers and the Int kind it gives negative
// ones.
Value obj(Value::Object members) { return Value(std::move(members)); }
Value arr(Value::Array elements) { return Value(std::move(elements)); }
Value u(std::uint64_t x) { return Value(x); }
Value i(std::int64_t x) { return Value(x); }

TEST(JsonParse, AcceptsValuesWithExactIntegers) {
  struct Case {
    std::string text;
    Value expected;
  };
  // 9223372036854775808 is one past the int64 maximum yet stays an exact uint64 because it is
  // non-negative; only negatives take the signed kind, down to the int64 minimum.
  const Case cases[] = {
      {"null", Value()},
      {" true ", Value(true)},
      {"\t\r\nfalse\n", Value(false)},
      {"0", u(0)},
      {"-0", u(0)},  // integer zero, not a float
      {"5", u(5)},
      {"-5", i(-5)},
      {"9223372036854775807", u(9223372036854775807ULL)},
      {"9223372036854775808", u(9223372036854775808ULL)},
      {"18446744073709551615", u(std::numeric_limits<std::uint64_t>::max())},
      {"-9223372036854775808", i(std::numeric_limits<std::int64_t>::min())},
      // Past both 64-bit ranges: the nearest double, never an integer.
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"1e2", Value(100.0)},
      {"1E2", Value(100.0)},
      {"1.0", Value(1.0)},
      {"-1.5e-3", Value(-0.0015)},
      {"\"\"", Value("")},
      {"\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"", Value("a\"b\\c/d\b\f\n\r\t")},
      {"\"\\u00e9\\u20ac\"", Value("\xC3\xA9\xE2\x82\xAC")},
      {"\"\\ud83d\\ude00\"", Value("\xF0\x9F\x98\x80")},
      {"\"\xC3\xA9\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"", Value("\xC3\xA9\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF")},
      {"\"\\u0000\"", Value(std::string(1, '\0'))},
      {"[]", arr({})},
      {"{}", obj({})},
      {"[1,[true,null],{\"k\":\"v\"}]", arr({u(1), arr({Value(true), Value()}), obj({{"k", Value("v")}})})},
      // Members keep the order of the text.
      {"{\"b\":1,\"a\":2}", obj({{"b", u(1)}, {"a", u(2)}})},
      {"{\"\":0}", obj({{"", u(0)}})},
  };
  for (const auto& c : cases) {
    ParseError error;
    // Empty braces take default ParseOptions; if parsing fails, the error's description is printed
    // beside the text.
    const auto v = parse(c.text, {}, &error);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << error.describe();
    EXPECT_EQ(*v, c.expected) << c.text;
  }
}

TEST(JsonParse, NumberKindsStayApart) {
  EXPECT_EQ(parse("1")->kind(), Value::Kind::Uint);
  EXPECT_EQ(parse("-1")->kind(), Value::Kind::Int);
  EXPECT_EQ(parse("1.0")->kind(), Value::Kind::Float);
  EXPECT_EQ(parse("1e2")->kind(), Value::Kind::Float);
  // An integer literal past the uint64 range becomes a Float, and negative zero written with a
  // fraction keeps its sign bit.
  EXPECT_EQ(parse("18446744073709551616")->kind(), Value::Kind::Float);
  const auto neg_zero = parse("-0.0");
  ASSERT_TRUE(neg_zero && neg_zero->if_float());
  EXPECT_TRUE(std::signbit(*neg_zero->if_float()));
}

// to_u64 and to_i64 succeed only for integer kinds whose value fits the target: the uint64 maximum
// has no int64 form, -1 has no unsigned one, and floats or strings give nullopt even when
// integral.
TEST(JsonParse, IntegerConversionsAreExact) {
  EXPECT_EQ(parse("18446744073709551615")->to_u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse("18446744073709551615")->to_i64(), std::nullopt);
  EXPECT_EQ(parse("9223372036854775807")->to_i64(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(parse("-9223372036854775808")->to_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse("-1")->to_u64(), std::nullopt);
  EXPECT_EQ(parse("1.0")->to_u64(), std::nullopt);
  EXPECT_EQ(parse("1e2")->to_i64(), std::nullopt);
  EXPECT_EQ(parse("\"1\"")->to_u64(), std::nullopt);
  // 2^53 + 1 is not representable as a double; an exact reader must keep it.
  EXPECT_EQ(parse("9007199254740993")->to_u64(), 9007199254740993ULL);
  EXPECT_EQ(parse("-9007199254740993")->to_i64(), -9007199254740993LL);
}

TEST(JsonParse, RefusesMalformedText) {
  struct Case {
    std::string text;
    Kind kind;
  };
  // The kind shows where parsing stopped: a complete value followed by more text is TrailingData,
  // e.g. "01" reads 0 and then meets 1, and "0x10" reads 0 and then meets x; text that never forms
  // a value is Syntax, including a leading comment or byte order mark.
  const Case cases[] = {
      {"", Kind::Syntax},
      {"   ", Kind::Syntax},
      {"[", Kind::Syntax},
      {"[1,]", Kind::Syntax},
      {"{\"a\":1,}", Kind::Syntax},
      {"{\"a\"}", Kind::Syntax},
      {"{a:1}", Kind::Syntax},
      {"'a'", Kind::Syntax},
      {"tru", Kind::Syntax},
      {"True", Kind::Syntax},
      {"NaN", Kind::Syntax},
      {"Infinity", Kind::Syntax},
      {"-Infinity", Kind::Syntax},
      {"+1", Kind::Syntax},
      {".5", Kind::Syntax},
      {"1.", Kind::Syntax},
      {"1e", Kind::Syntax},
      {"-", Kind::Syntax},
      {"0x10", Kind::TrailingData},
      {"01", Kind::TrailingData},
      {"/*c*/1", Kind::Syntax},
      {"1 // c", Kind::TrailingData},
      {"\xEF\xBB\xBF{}", Kind::Syntax},  // byte order mark
      {"\"\\x\"", Kind::Syntax},
      {"\"\\u12\"", Kind::Syntax},
      {"\"a\x01\"", Kind::Syntax},  // raw control character
      {"\"a\nb\"", Kind::Syntax},
      {"\"abc", Kind::Syntax},
      // Lone surrogates in escapes.
      {"\"\\ud800\"", Kind::Syntax},
      {"\"\\udbff\\u0041\"", Kind::Syntax},
      {"\"\\udc00\"", Kind::Syntax},
      {"\"\\ude00\\ud83d\"", Kind::Syntax},
      {"{\"\\ud800\":1}", Kind::Syntax},
      // Trailing data after a complete value.
      {"{} x", Kind::TrailingData},
      {"{}}", Kind::TrailingData},
      {"1 2", Kind::TrailingData},
      {"[] []", Kind::TrailingData},
      {"nullnull", Kind::TrailingData},
      {"\"a\"\"b\"", Kind::TrailingData},
      {"{},", Kind::TrailingData},
      // NUL bytes: the library would take one for the end of the input.
      {std::string("{}\0garbage", 10), Kind::Syntax},
      {std::string("\0", 1), Kind::Syntax},
      {std::string("[1\0]", 4), Kind::Syntax},
      // Numbers beyond a double.
      {"1e400", Kind::NumberOutOfRange},
      {"-1e400", Kind::NumberOutOfRange},
      {"[1e309]", Kind::NumberOutOfRange},
      // Repeated keys, at any depth.
      {"{\"a\":1,\"a\":1}", Kind::DuplicateKey},
      {"{\"a\":1,\"b\":2,\"a\":3}", Kind::DuplicateKey},
      {"[{\"x\":{\"y\":1,\"y\":2}}]", Kind::DuplicateKey},
      {"{\"\\u0061\":1,\"a\":2}", Kind::DuplicateKey},  // equal after unescaping
  };
  for (const auto& c : cases) {
    ParseError error;
    EXPECT_FALSE(parse(c.text, {}, &error).has_value()) << c.text;
    EXPECT_EQ(error.kind, c.kind) << c.text << ": " << error.describe();
  }
}

TEST(JsonParse, RefusesInvalidUtf8Anywhere) {
  const std::string cases[] = {
      "\"\xFF\"",              // never valid
      "\"\x80\"",              // stray continuation byte
      "\"\xC0\xAF\"",          // overlong '/'
      "\"\xC1\xBF\"",          // overlong
      "\"\xE0\x80\xAF\"",      // overlong three-byte form
      "\"\xF0\x80\x80\xAF\"",  // overlong four-byte form
      "\"\xED\xA0\x80\"",      // encoded surrogate U+D800
      "\"\xED\xBF\xBF\"",      // encoded surrogate U+DFFF
      "\"\xF4\x90\x80\x80\"",  // above U+10FFFF
      "\"\xF5\x80\x80\x80\"",  // lead byte past F4
      "\"\xE2\x82\"",          // truncated
      "\"\xE2\x28\xA1\"",      // bad continuation
      "{\"k\xFF\":1}",         // in a key
      "[1]\xFF",               // after the value
      "\xC3",                  // truncated at the end of the text
  };
  // PrintToString is used because the raw invalid bytes would garble the failure output.
  for (const auto& text : cases) {
    ParseError error;
    EXPECT_FALSE(parse(text, {}, &error).has_value()) << ::testing::PrintToString(text);
    EXPECT_EQ(error.kind, Kind::InvalidUtf8) << ::testing::PrintToString(text);
  }
}

TEST(JsonParse, BoundsNesting) {
  // Builds depth opening levels, the inner value, then depth closers; an object level opens with
  // {"k": and closes with a single brace, so each level adds exactly one container, e.g. depth 2
  // of '{' around 1 gives {"k":{"k":1}}.
  const auto nested = [](std::size_t depth, char open, char close, const char* inner) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open == '{' ? "{\"k\":" : "[";
    s += inner;
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  // 128 levels pass and 129 fail for arrays and objects alike, so the default bound is 128 nested
  // containers.
  EXPECT_TRUE(parse(nested(128, '[', ']', "1")).has_value());
  EXPECT_TRUE(parse(nested(128, '{', '}', "1")).has_value());

  ParseError error;
  EXPECT_FALSE(parse(nested(129, '[', ']', "1"), {}, &error).has_value());
  EXPECT_EQ(error.kind, Kind::TooDeep);
  EXPECT_FALSE(parse(nested(129, '{', '}', "1"), {}, &error).has_value());
  EXPECT_EQ(error.kind, Kind::TooDeep);

  // Absurd depth is refused without exhausting the stack, closed or not.
  EXPECT_FALSE(parse(std::string(1'000'000, '['), {}, &error).has_value());
  EXPECT_EQ(error.kind, Kind::TooDeep);
  // A properly closed text 200000 levels deep is refused with TooDeep, the same as the unclosed
  // one.
  EXPECT_FALSE(parse(nested(200'000, '[', ']', "0"), {}, &error).has_value());
  EXPECT_EQ(error.kind, Kind::TooDeep);

  // max_depth counts containers: with 2, [[1]] passes and a third bracket is refused.
  ParseOptions shallow;
  shallow.max_depth = 2;
  EXPECT_TRUE(parse("[[1]]", shallow).has_value());
  EXPECT_FALSE(parse("[[[1]]]", shallow, &error).has_value());
  EXPECT_EQ(error.kind, Kind::TooDeep);
}

TEST(JsonParse, KeepsRepeatedKeysOnlyWhenAsked) {
  ParseOptions keep;
  keep.keep_duplicate_keys = true;
  // With keep_duplicate_keys every repeated member is kept in text order, and find returns the
  // first match.
  const auto v = parse("{\"a\":1,\"b\":2,\"a\":3}", keep);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, obj({{"a", u(1)}, {"b", u(2)}, {"a", u(3)}}));
  EXPECT_EQ(*v->find("a"), u(1));  // the first one

  ParseError error;
  // By default the repeat is refused, and error.key holds the repeated key, which describe quotes.
  EXPECT_FALSE(parse("{\"a\":1,\"b\":2,\"a\":3}", {}, &error).has_value());
  EXPECT_EQ(error.kind, Kind::DuplicateKey);
  EXPECT_EQ(error.key, "a");
  EXPECT_EQ(error.describe(), "duplicate key `a`");
}

TEST(JsonParse, FindsRepeatsInLargeObjects) {
  std::string distinct = "{";
  // Builds 200 distinct members k0 to k199, each holding its own index; only the first member, k
  // == 0, goes without a leading comma.
  for (int k = 0; k < 200; ++k) distinct += (k ? ",\"k" : "\"k") + std::to_string(k) + "\":" + std::to_string(k);
  const auto v = parse(distinct + "}");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->if_object()->size(), 200u);
  EXPECT_EQ(*v->find("k199"), u(199));

  // A repeat of an early key, of the key just before, and of one added after
  // the object grew large must all be seen.
  for (const char* repeat : {"k0", "k199", "k150"}) {
    ParseError error;
    EXPECT_FALSE(parse(distinct + ",\"" + repeat + "\":0}", {}, &error).has_value()) << repeat;
    EXPECT_EQ(error.kind, Kind::DuplicateKey) << repeat;
    EXPECT_EQ(error.key, repeat);
  }
}

// describe gives a byte offset where one applies: in "{} x" the x sits at byte 3, in "[1,]" the
// bracket where a value should be is at byte 3, and in the array holding the bad string the
// invalid byte is at index 2; the depth failure carries no offset.
TEST(JsonParse, DescribesFailures) {
  ParseError error;
  EXPECT_FALSE(parse("{} x", {}, &error));
  EXPECT_EQ(error.describe(), "trailing characters at byte 3");
  EXPECT_FALSE(parse("[1,]", {}, &error));
  EXPECT_EQ(error.describe(), "invalid JSON at byte 3");
  EXPECT_FALSE(parse("[\"\xFF\"]", {}, &error));
  EXPECT_EQ(error.describe(), "invalid UTF-8 at byte 2");
  EXPECT_FALSE(parse("[[1]]", ParseOptions{false, 1}, &error));
  EXPECT_EQ(error.describe(), "nesting too deep");
}

// find gives a pointer to the member with that key, or nullptr when it is absent or the value is
// not an object; each if_ accessor gives a pointer to the stored value only when the kind matches,
// nullptr otherwise.
TEST(JsonValue, FindAndAccessors) {
  const auto v = parse("{\"s\":\"x\",\"b\":false,\"a\":[],\"o\":{},\"f\":0.5}");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v->find("s")->if_string(), "x");
  EXPECT_EQ(*v->find("b")->if_bool(), false);
  EXPECT_TRUE(v->find("a")->if_array()->empty());
  EXPECT_TRUE(v->find("o")->if_object()->empty());
  EXPECT_EQ(*v->find("f")->if_float(), 0.5);
  EXPECT_EQ(v->find("missing"), nullptr);
  EXPECT_EQ(v->find("s")->find("s"), nullptr);  // not an object
  EXPECT_EQ(v->find("s")->if_bool(), nullptr);
  EXPECT_EQ(v->find("b")->if_string(), nullptr);
}

}  // namespace
