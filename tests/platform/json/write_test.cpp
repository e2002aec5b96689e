/*
 * Tests the JSON string and number writers: `append_string` quotes text and escapes only the
 * quote, the backslash and control bytes. Each append call adds to the end of a caller-owned
 * string, so objects are built by mixing these calls with literal punctuation. The string tests
 * also feed the writer's output back through `json::parse` to show that every ASCII byte and
 * multi-byte UTF-8 text come back unchanged.
 */
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "platform/json/write.hpp"

namespace {

namespace json = kelm::platform::json;

// Starts from an empty buffer, so the result holds only what `append_string` produced for `s`.
std::string written(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

TEST(JsonWrite, EscapesOnlyWhatJsonRequires) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"/", R"("/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"\x01\x0b\x1f", R"("\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},                                                                  // DEL verbatim
      {"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\""},  // non-ASCII verbatim
      {"x\"\"y\\", R"("x\"\"y\\")"},
  };
  for (const auto& [text, expected] : cases) {
    // Streaming the expected text names the failing case, since the loop gives no other label.
    EXPECT_EQ(written(text), expected) << expected;
  }
}

TEST(JsonWrite, AppendsToWhatIsThere) {
  std::string out = "{";
  // The key call writes the quoted name and its colon, so a value call may follow at once.
  json::append_key(out, "k");
  json::append_string(out, "v");
  out += ',';
  json::append_key(out, "b");
  json::append_bool(out, false);
  out += '}';
  EXPECT_EQ(out, R"({"k":"v","b":false})");
}

TEST(JsonWrite, EveryByteStringReadsBackUnchanged) {
  // Each ASCII byte alone and inside text, plus multi-byte UTF-8.
  for (int c = 0; c < 0x80; ++c) {
    // Placing the byte between two letters also checks that an escape does not swallow or disturb
    // the bytes around it.
    const std::string s = "a" + std::string(1, static_cast<char>(c)) + "b";
    const auto v = json::parse(written(s));
    ASSERT_TRUE(v.has_value()) << c;
    EXPECT_EQ(*v->if_string(), s) << c;
  }
  const std::string utf8 = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(*json::parse(written(utf8))->if_string(), utf8);
}

TEST(JsonWrite, Integers) {
  std::string out;
  json::append_uint(out, 0);
  out += ' ';
  json::append_uint(out, std::numeric_limits<std::uint64_t>::max());
  out += ' ';
  json::append_int(out, std::numeric_limits<std::int64_t>::min());
  out += ' ';
  json::append_int(out, 42);
  // The int64 minimum has no positive counterpart in its own type, so this checks that a negative
  // value is written without first being negated in signed form.
  EXPECT_EQ(out, "0 18446744073709551615 -9223372036854775808 42");
}

}  // namespace
