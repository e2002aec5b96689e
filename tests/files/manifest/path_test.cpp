/*
 * Checks the manifest's path rule and its case mapping. Each string in the first list must pass
 * `validate_path`, and each in the second must be refused with exactly UnsupportedMessage.
 * `lower_case` and `upper_case` must apply full Unicode mappings and give no value for input that
 * is not UTF-8. `repeat` and `long_path` build inputs that probe each limit from both sides: 255
 * against 256 UTF-16 units in one name, and 30000 against 30001 units in a whole path.
 */
#include <gtest/gtest.h>

#include <string>

#include "files/manifest/manifest.hpp"

namespace {

using kelm::files::manifest::lower_case;
using kelm::files::manifest::validate_path;

// Concatenates n copies of s; n of zero gives the empty string.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A path of `units` UTF-16 units made of 250-unit components.
std::string long_path(std::size_t units) {
  // Each component after the first costs one unit for its slash, so the result is exactly `units`
  // long.
  std::string out;
  while (units > 0) {
    if (!out.empty()) {
      out += '/';
      // The slash is taken from the budget before the next component is cut. Traced for 30000:
      // first 250 a's, then 118 groups of a slash and 250 a's, then a slash and 131 a's, for 250 +
      // 29618 + 132 = 30000.
      --units;
    }
    // Components stay at 250 units, under the 255-unit name limit probed elsewhere, so only the
    // total length can decide the long-path cases.
    const std::size_t n = std::min<std::size_t>(units, 250);
    out += repeat("a", n);
    units -= n;
  }
  return out;
}

// These names sit close to refused ones and must still pass. COM0, COM10, LPT and console are not
// in the exact reserved form. "AUX .txt" has a space before the dot. DEL (0x7F) is allowed where
// lower control bytes are not. The length probes sit exactly at their limits, with 255 two-byte
// é's and 127 surrogate pairs plus one letter.
TEST(ValidatePath, AcceptsPortableNames) {
  for (const std::string& p :
       {std::string("a/b"), std::string(".hidden"), std::string("console"), std::string("COM0"),
        std::string("a\x7F"
                    "b"),
        repeat("x", 255), repeat("\u00e9", 255), repeat("\U0001F600", 127) + "x", long_path(30000),
        std::string("AUX .txt"), std::string("Photos/2024/a.jpg"), std::string("COM10"), std::string("LPT")}) {
    // Only the first 60 bytes are printed, so a failing 30000-unit path does not flood the output.
    EXPECT_TRUE(validate_path(p).ok()) << p.substr(0, 60);
  }
}

// Every refusal must map to UnsupportedMessage rather than any other error. The cases are empty or
// absolute paths, empty, dot and dot-dot components, a trailing space or dot, one unit past each
// length limit, reserved device names in any case, with an extension or in a later component,
// superscript digits after COM and LPT, reserved punctuation, control bytes, invalid UTF-8 and an
// embedded NUL.
TEST(ValidatePath, RefusesWhatCouldEscapeOrCollide) {
  // The NUL case is built with an explicit length of 3 so the string really holds the zero byte; a
  // plain literal would end there.
  for (const std::string& p : {std::string(""),
                               std::string("/a"),
                               std::string("a/"),
                               std::string("a//b"),
                               std::string("."),
                               std::string(".."),
                               std::string("a/../b"),
                               std::string("a/./b"),
                               std::string("a "),
                               std::string("a."),
                               repeat("x", 256),
                               repeat("\U0001F600", 128),
                               long_path(30001),
                               std::string("con"),
                               std::string("Con.txt"),
                               std::string("lpt9.log"),
                               std::string("conout$"),
                               std::string("CONIN$"),
                               std::string("COM\u00B9"),
                               std::string("lpt\u00B3.x"),
                               std::string("a/nul"),
                               std::string("a:b"),
                               std::string("a\\b"),
                               std::string("..\\x"),
                               std::string("a*"),
                               std::string("a\tb"),
                               std::string("a\"b"),
                               std::string("a<b"),
                               std::string("a>b"),
                               std::string("a|b"),
                               std::string("a?b"),
                               std::string("\x01"),
                               std::string("bad\xff"
                                           "utf8"),
                               std::string("a\0b", 3)}) {
    EXPECT_EQ(validate_path(p), kelm::error::KelmError::UnsupportedMessage) << p.substr(0, 60);
  }
}

// Full mappings can change the length of the text. U+0130 lowers to two code points and ß uppers
// to "SS", so one code point in need not give one code point out.
TEST(CaseMapping, UsesFullUnicodeMappings) {
  EXPECT_EQ(lower_case("ABC"), "abc");
  // Full mappings, not one code point each: dotted capital I becomes two.
  EXPECT_EQ(lower_case("\u0130"), "i\u0307");
  EXPECT_EQ(lower_case("\u00C9T\u00C9"), "\u00e9t\u00e9");
  EXPECT_EQ(kelm::files::manifest::upper_case("stra\u00DFe"), "STRASSE");
  // A lone 0xFF byte is never valid UTF-8, so the mapping must report failure rather than pass the
  // byte through.
  EXPECT_FALSE(lower_case("\xff").has_value());
}

}  // namespace
