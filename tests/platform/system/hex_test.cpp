#include "platform/system/hex.hpp"

#include <gtest/gtest.h>

using kelm::platform::system::hex_value;

// Tries all 256 byte values, including those that are negative as a signed char. hex_value must
// give 0 to 15 for 0-9, a-f and A-F and -1 for every other byte, and is_hex_digit must agree with
// it exactly.
TEST(Hex, DigitsOfEitherCaseAndNothingBesideThem) {
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    int expected = -1;
    if (c >= '0' && c <= '9') expected = c - '0';
    if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
    EXPECT_EQ(hex_value(ch), expected) << "byte " << c;
    EXPECT_EQ(kelm::platform::system::is_hex_digit(ch), expected >= 0) << "byte " << c;
  }
}
