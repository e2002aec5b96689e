/*
 * Checks the settings record's text form in both directions. write_settings emits compact JSON
 * with the four flags in declaration order, and read_stored_settings turns stored text back into a
 * Settings or nullopt. read_text runs read_settings and returns either a Settings or its failure
 * message. The round-trip test sends all sixteen flag combinations through the writer and then the
 * reader. The remaining tables list the accepted text forms, the refused ones, and the exact
 * message for each kind of malformed input, including which error wins when several apply.
 */
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "database/settings/settings.hpp"

namespace {

using kelm::database::read_settings;
using kelm::database::read_stored_settings;
using kelm::database::Settings;
using kelm::database::write_settings;
namespace json = kelm::platform::json;

// Parsed as the action reader parses, keeping repeated keys so the record
// reader names them.
std::variant<Settings, std::string> read_text(const std::string& text) {
  json::ParseOptions keep;
  keep.keep_duplicate_keys = true;
  auto v = json::parse(text, keep);
  // Text that is not JSON never reaches read_settings. Every row in FailureDescriptions is valid
  // JSON, so this marker could only show up as a mismatched message.
  if (!v) return std::string("<not JSON>");
  return read_settings(*v);
}

TEST(SettingsRecord, WritesCompactInKeyOrder) {
  // The default record has start_with_windows off and the other three flags on; keys follow
  // declaration order with no spaces.
  EXPECT_EQ(write_settings(Settings{}),
            R"({"start_with_windows":false,"keep_in_tray":true,"reconnect":true,"notifications":true})");
  // Aggregate order is start_with_windows, keep_in_tray, reconnect, notifications, the same order
  // the keys take in the text.
  EXPECT_EQ(write_settings(Settings{true, false, false, false}),
            R"({"start_with_windows":true,"keep_in_tray":false,"reconnect":false,"notifications":false})");
}

TEST(SettingsRecord, EveryRecordReadsBackAsWritten) {
  for (int bits = 0; bits < 16; ++bits) {
    // Each bit picks one flag. For example, bits = 5 (binary 0101) sets start_with_windows and
    // reconnect, and leaves keep_in_tray and notifications false.
    const Settings s{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
    EXPECT_EQ(read_stored_settings(write_settings(s)), s) << bits;
  }
}

TEST(SettingsRecord, ReadsStoredText) {
  // Accepted forms: keys in any order, whitespace (including tab, CR and LF) around tokens and
  // around the whole value, and a bare four-element boolean array read by position. For example,
  // [false,true,false,true] sets keep_in_tray and notifications.
  const std::pair<const char*, Settings> cases[] = {
      {R"({"start_with_windows":false,"keep_in_tray":true,"reconnect":true,"notifications":true})", Settings{}},
      {R"({"notifications":false,"reconnect":true,"keep_in_tray":false,"start_with_windows":true})",
       Settings{true, false, true, false}},
      {" \n{\"start_with_windows\" : true , \"keep_in_tray\":true,\"reconnect\":true,\"notifications\":true}\t\r\n",
       Settings{true, true, true, true}},
      {"[true,false,false,false]", Settings{true, false, false, false}},
      {"[false,true,false,true]  ", Settings{false, true, false, true}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(read_stored_settings(text), expected) << text;
  }
}

TEST(SettingsRecord, RefusesUnreadableStoredText) {
  // Each of these is refused whole, never partly read. Refused are: missing, extra or repeated
  // keys; the values 0, "false" or null; a key differing only in case; text after the value;
  // arrays of the wrong length or with a non-boolean; bare scalars; and a string holding object
  // text.
  const char* cases[] = {
      "",
      "  ",
      "{}",
      R"({"start_with_windows":false,"keep_in_tray":true,"reconnect":true})",
      R"({"start_with_windows":false,"keep_in_tray":true,"reconnect":true,"notifications":true,"theme":"dark"})",
      R"({"start_with_windows":false,"keep_in_tray":true,"reconnect":true,"notifications":true,"reconnect":true})",
      R"({"start_with_windows":0,"keep_in_tray":true,"reconnect":true,"notifications":true})",
      R"({"start_with_windows":"false","keep_in_tray":true,"reconnect":true,"notifications":true})",
      R"({"start_with_windows":null,"keep_in_tray":true,"reconnect":true,"notifications":true})",
      R"({"Start_with_windows":false,"keep_in_tray":true,"reconnect":true,"notifications":true})",
      R"({"start_with_windows":false,"keep_in_tray":true,"reconnect":true,"notifications":true}x)",
      R"({"start_with_windows":false,"keep_in_tray":true,"reconnect":true,"notifications":true}{})",
      "[true,false,false]",
      "[true,false,false,false,false]",
      "[true,false,false,1]",
      "true",
      "null",
      "\"{}\"",
      "[TRUE,false,false,false]",
  };
  for (const char* text : cases) {
    EXPECT_EQ(read_stored_settings(text), std::nullopt) << text;
  }
}

TEST(SettingsRecord, FailureDescriptions) {
  // Every unknown-field message ends with this list of the four accepted keys.
  const std::string names = "one of `start_with_windows`, `keep_in_tray`, `reconnect`, `notifications`";
  // Object keys are checked in text order, so the first problem wins: {"theme":1,"reconnect":1}
  // names theme, while {"reconnect":1,"theme":true} names the integer. A repeated key is reported
  // even when its second value has the wrong type. Missing fields are reported only after every
  // key passes, naming the first absent one in declaration order.
  const std::pair<std::string, std::string> cases[] = {
      // Neither an object nor an array.
      {"5", "invalid type: integer `5`, expected struct Settings"},
      {"-1", "invalid type: integer `-1`, expected struct Settings"},
      {"1.5", "invalid type: floating point `1.5`, expected struct Settings"},
      {"true", "invalid type: boolean `true`, expected struct Settings"},
      {"null", "invalid type: null, expected struct Settings"},
      {R"("x")", R"(invalid type: string "x", expected struct Settings)"},
      // An object, key by key.
      {R"({"start_with_windows":true,"theme":1})", "unknown field `theme`, expected " + names},
      {R"({"theme":1,"reconnect":1})", "unknown field `theme`, expected " + names},
      {R"({"reconnect":1,"theme":true})", "invalid type: integer `1`, expected a boolean"},
      {R"({"reconnect":true,"reconnect":true})", "duplicate field `reconnect`"},
      {R"({"reconnect":true,"reconnect":5})", "duplicate field `reconnect`"},
      {R"({"keep_in_tray":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"keep_in_tray":null})", "invalid type: null, expected a boolean"},
      {R"({"keep_in_tray":0})", "invalid type: integer `0`, expected a boolean"},
      {R"({"keep_in_tray":{}})", "invalid type: map, expected a boolean"},
      {R"({"keep_in_tray":[]})", "invalid type: sequence, expected a boolean"},
      // After the last key, the first missing one in table order.
      {"{}", "missing field `start_with_windows`"},
      {R"({"notifications":true})", "missing field `start_with_windows`"},
      {R"({"start_with_windows":false,"reconnect":true,"notifications":true})", "missing field `keep_in_tray`"},
      {R"({"start_with_windows":false,"keep_in_tray":true,"reconnect":true})", "missing field `notifications`"},
      // An array, element by element.
      {"[]", "invalid length 0, expected struct Settings with 4 elements"},
      {"[true,true,true]", "invalid length 3, expected struct Settings with 4 elements"},
      {"[true,true,true,true,true]", "invalid length 5, expected 4 elements in sequence"},
      {"[true,true,true,true,1]", "invalid length 5, expected 4 elements in sequence"},
      {"[true,1]", "invalid type: integer `1`, expected a boolean"},
      {"[true,true,true,\"x\",true,true]", R"(invalid type: string "x", expected a boolean)"},
      {"[[]]", "invalid type: sequence, expected a boolean"},
  };
  // Array elements are checked one by one. A non-boolean within the first four is reported by its
  // type, as the "x" in a six-element array shows. A fifth element is reported as overlong
  // whatever its type, and fewer than four gives a different length wording.
  for (const auto& [text, expected] : cases) {
    const auto read = read_text(text);
    // The assert ends this row if a Settings came back, so std::get below only ever reads the
    // string alternative.
    ASSERT_TRUE(std::holds_alternative<std::string>(read)) << text;
    EXPECT_EQ(std::get<std::string>(read), expected) << text;
  }
}

}  // namespace
