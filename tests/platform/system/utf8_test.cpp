#include <gtest/gtest.h>

#include <string>

#include "platform/system/utf8.hpp"

namespace {

using kelm::platform::system::first_invalid_utf8;
using kelm::platform::system::utf8_sequence_at;

TEST(Utf8, SequencesAndTheirLongestIllFormedStarts) {
  struct Case {
    std::string text;
    std::size_t length;
    bool valid;
  };
  const Case cases[] = {
      {"a", 1, true},
      {"\xC3\xA9", 2, true},
      {"\xE2\x82\xAC", 3, true},
      {"\xF0\x9F\x98\x80", 4, true},
      {"\x80", 1, false},              // a continuation byte on its own
      {"\xC0\xAF", 1, false},          // overlong lead byte
      {"\xE0\x80\x80", 1, false},      // overlong three-byte form
      {"\xED\xA0\x80", 1, false},      // a surrogate
      {"\xF4\x90\x80\x80", 1, false},  // above U+10FFFF
      {"\xE2\x82", 2, false},          // cut short
      {"\xF0\x9F\x98"
       "a",
       3, false},  // cut short before another character
  };
  for (const auto& c : cases) {
    const auto seq = utf8_sequence_at(c.text);
    EXPECT_EQ(seq.length, c.length) << c.text;
    EXPECT_EQ(seq.valid, c.valid) << c.text;
  }
  EXPECT_EQ(first_invalid_utf8("ok \xC3\xA9 \xE2\x82"), 6u);
  EXPECT_EQ(first_invalid_utf8("ok \xC3\xA9"), std::string::npos);
}

}  // namespace
