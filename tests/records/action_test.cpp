/*
 * Checks how Action::from_command turns the text of a kelm_action command's arguments into either
 * an Action or a failure message, which are the two alternatives of the variant it returns. Each
 * table-driven test wraps a candidate value under the top-level action key with args, reads it,
 * and compares the result with an expected Action or with an exact message behind kPrefix.
 * Coverage runs from the tagged object form and the positional array form, through the rules that
 * decide which fault is reported first, to raw parse failures, the bytes-payload message and
 * equality between Actions.
 */
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "application/action/action.hpp"

namespace {

using kelm::application::Action;
using kelm::database::Settings;

// Every failure message starts with this prefix, parse errors included, so the tables hold only
// the text that follows it.
const std::string kPrefix = "invalid args `action` for command `kelm_action`: ";
// Variant names in the order the unknown-variant message lists them, shared by every case that
// reports a bad tag.
const std::string kVariants =
    "one of `refresh_discovery`, `connect_address`, `connect`, `approve`, `deny`, `disconnect`, `forget`, "
    "`block`, `sync`, `settings`";
// The settings reader's own field list, which is quoted when a settings object carries a key it
// does not know.
const std::string kSettingsNames = "one of `start_with_windows`, `keep_in_tray`, `reconnect`, `notifications`";

// Wraps one JSON value as the action member of an argument object, so args("5") gives
// {"action":5}. The value is pasted in unescaped, so the caller must pass valid JSON text.
std::string args(const std::string& action) { return R"({"action":)" + action + "}"; }

// Object form of all ten variants, with sync under both booleans and settings given both as an
// object and as a four-element array.
TEST(ActionRecord, ReadsEveryVariant) {
  // The object-form settings case expects Settings{} to equal false, true, true, true for
  // start_with_windows, keep_in_tray, reconnect and notifications, so it also pins that default.
  const std::pair<std::string, Action> cases[] = {
      {R"({"type":"refresh_discovery"})", Action{Action::RefreshDiscovery{}}},
      {R"({"type":"connect_address","address":"192.168.1.20"})", Action{Action::ConnectAddress{"192.168.1.20"}}},
      {R"({"type":"connect","id":"bm_1"})", Action{Action::Connect{"bm_1"}}},
      {R"({"type":"approve","id":"bm_1","generation":"g","code":"123456"})",
       Action{Action::Approve{"bm_1", "g", "123456"}}},
      {R"({"type":"deny","id":"bm_1","generation":"g"})", Action{Action::Deny{"bm_1", "g"}}},
      {R"({"type":"disconnect","id":"bm_1"})", Action{Action::Disconnect{"bm_1"}}},
      {R"({"type":"forget","id":"bm_1"})", Action{Action::Forget{"bm_1"}}},
      {R"({"type":"block","id":"bm_1"})", Action{Action::Block{"bm_1"}}},
      {R"({"type":"sync","enabled":false})", Action{Action::Sync{false}}},
      {R"({"type":"sync","enabled":true})", Action{Action::Sync{true}}},
      {R"({"type":"settings","settings":{"start_with_windows":false,"keep_in_tray":true,"reconnect":true,"notifications":true}})",
       Action{Action::Settings{Settings{}}}},
      {R"({"type":"settings","settings":[true,false,false,false]})",
       Action{Action::Settings{Settings{true, false, false, false}}}},
  };
  for (const auto& [action, expected] : cases) {
    const auto read = Action::from_command(args(action));
    // The streamed message is only built when the assertion fails, so std::get<std::string> runs
    // only when read holds the failure text, which then appears in the report.
    ASSERT_TRUE(std::holds_alternative<Action>(read)) << action << ": " << std::get<std::string>(read);
    EXPECT_EQ(std::get<Action>(read), expected) << action;
  }
}

TEST(ActionRecord, ReadsShapeOnly) {
  const std::pair<std::string, Action> cases[] = {
      // A unit variant ignores every other key, repeated ones included.
      {R"({"type":"refresh_discovery","name":1})", Action{Action::RefreshDiscovery{}}},
      {R"({"name":{"x":[1]},"type":"refresh_discovery","name":null})", Action{Action::RefreshDiscovery{}}},
      // Any string, the empty one included; content is the runtime's to check.
      {R"({"type":"connect","id":""})", Action{Action::Connect{""}}},
      {R"({"type":"connect_address","address":"  not an address "})",
       Action{Action::ConnectAddress{"  not an address "}}},
      {R"({"type":"connect","id":"a\"b\u00e9\n"})", Action{Action::Connect{"a\"b\xC3\xA9\n"}}},
      // Keys in any order, the tag anywhere.
      {R"({"code":"1","generation":"g","id":"x","type":"approve"})", Action{Action::Approve{"x", "g", "1"}}},
      {R"({"generation":"g","type":"deny","id":"x"})", Action{Action::Deny{"x", "g"}}},
  };
  for (const auto& [action, expected] : cases) {
    const auto read = Action::from_command(args(action));
    ASSERT_TRUE(std::holds_alternative<Action>(read)) << action << ": " << std::get<std::string>(read);
    EXPECT_EQ(std::get<Action>(read), expected) << action;
  }
}

// Keys beside action at the top level are skipped, unlike unknown keys inside a variant with
// fields, which fail.
TEST(ActionRecord, TakesOnlyTheActionArgument) {
  const auto read = Action::from_command(R"({"other":5,"action":{"type":"sync","enabled":true},"more":[]})");
  ASSERT_TRUE(std::holds_alternative<Action>(read));
  EXPECT_EQ(std::get<Action>(read), Action{Action::Sync{true}});
}

// In the array form the first element is the tag and the remaining elements fill the variant's
// fields in declaration order, as Approve's id, generation and code show.
TEST(ActionRecord, ReadsTheArrayForm) {
  const std::pair<std::string, Action> cases[] = {
      {R"(["refresh_discovery"])", Action{Action::RefreshDiscovery{}}},
      {R"(["connect_address","10.0.0.2"])", Action{Action::ConnectAddress{"10.0.0.2"}}},
      {R"(["connect","x"])", Action{Action::Connect{"x"}}},
      {R"(["approve","x","g","123456"])", Action{Action::Approve{"x", "g", "123456"}}},
      {R"(["deny","x","g"])", Action{Action::Deny{"x", "g"}}},
      {R"(["block","x"])", Action{Action::Block{"x"}}},
      {R"(["sync",false])", Action{Action::Sync{false}}},
      {R"(["settings",[false,false,true,true]])", Action{Action::Settings{Settings{false, false, true, true}}}},
  };
  for (const auto& [action, expected] : cases) {
    const auto read = Action::from_command(args(action));
    ASSERT_TRUE(std::holds_alternative<Action>(read)) << action << ": " << std::get<std::string>(read);
    EXPECT_EQ(std::get<Action>(read), expected) << action;
  }
}

// Each row pairs the whole argument text with the message expected after kPrefix; the first block
// fails on the top-level argument itself, whether it is missing, wrongly cased, null or an array.
TEST(ActionRecord, FailureTextsAreExact) {
  // Worth noting: with a repeated tag the first value is read before the duplicate is seen, so a
  // bogus first tag wins. Array length errors count only the elements after the tag, so
  // ["connect","x","y"] reports 2 against 1. A short array names the struct, while a long one says
  // elements in sequence. 1e2 is echoed as 100.0.
  const std::pair<std::string, std::string> cases[] = {
      // The argument itself.
      {"{}", "command kelm_action missing required key action"},
      {R"({"Action":{"type":"refresh_discovery"}})", "command kelm_action missing required key action"},
      {R"([{"type":"refresh_discovery"}])", "command kelm_action missing required key action"},
      {"null", "command kelm_action missing required key action"},
      // Not an object.
      {args("null"), "invalid type: null, expected internally tagged enum Action"},
      {args("5"), "invalid type: integer `5`, expected internally tagged enum Action"},
      {args("-3"), "invalid type: integer `-3`, expected internally tagged enum Action"},
      {args("1.5"), "invalid type: floating point `1.5`, expected internally tagged enum Action"},
      {args("true"), "invalid type: boolean `true`, expected internally tagged enum Action"},
      {args(R"("sync")"), R"(invalid type: string "sync", expected internally tagged enum Action)"},
      // The tag.
      {args("{}"), "missing field `type`"},
      {args(R"({"enabled":true})"), "missing field `type`"},
      {args(R"({"type":5})"), "invalid type: integer `5`, expected variant identifier"},
      {args(R"({"type":null})"), "invalid type: null, expected variant identifier"},
      {args(R"({"type":false})"), "invalid type: boolean `false`, expected variant identifier"},
      {args(R"({"type":["sync"]})"), "invalid type: sequence, expected variant identifier"},
      {args(R"({"type":{}})"), "invalid type: map, expected variant identifier"},
      {args(R"({"type":"Sync","enabled":true})"), "unknown variant `Sync`, expected " + kVariants},
      {args(R"({"type":"","enabled":true})"), "unknown variant ``, expected " + kVariants},
      {args(R"({"type":" sync"})"), "unknown variant ` sync`, expected " + kVariants},
      {args(R"({"type":"a\"b"})"), "unknown variant `a\"b`, expected " + kVariants},
      {args(R"({"id":5,"type":"bogus"})"), "unknown variant `bogus`, expected " + kVariants},
      {args(R"({"type":"sync","type":"sync","enabled":true})"), "duplicate field `type`"},
      {args(R"({"type":"bogus","type":"sync"})"), "unknown variant `bogus`, expected " + kVariants},
      // Unknown fields, named with the variant's own field list.
      {args(R"({"type":"connect","id":"x","name":"y"})"), "unknown field `name`, expected `id`"},
      {args(R"({"type":"connect_address","addr":"x"})"), "unknown field `addr`, expected `address`"},
      {args(R"({"type":"disconnect","ID":"x"})"), "unknown field `ID`, expected `id`"},
      {args(R"({"type":"forget","id":"x","x":1})"), "unknown field `x`, expected `id`"},
      {args(R"({"type":"block","name":"x"})"), "unknown field `name`, expected `id`"},
      {args(R"({"type":"deny","id":"x","code":"1"})"), "unknown field `code`, expected `id` or `generation`"},
      {args(R"({"type":"approve","id":"x","name":"y"})"),
       "unknown field `name`, expected one of `id`, `generation`, `code`"},
      {args(R"({"type":"sync","on":true})"), "unknown field `on`, expected `enabled`"},
      {args(R"({"type":"settings","prefs":{}})"), "unknown field `prefs`, expected `settings`"},
      // Field values.
      {args(R"({"type":"sync","enabled":"true"})"), R"(invalid type: string "true", expected a boolean)"},
      {args(R"({"type":"sync","enabled":1})"), "invalid type: integer `1`, expected a boolean"},
      {args(R"({"type":"sync","enabled":null})"), "invalid type: null, expected a boolean"},
      {args(R"({"type":"connect","id":5})"), "invalid type: integer `5`, expected a string"},
      {args(R"({"type":"connect","id":-5})"), "invalid type: integer `-5`, expected a string"},
      {args(R"({"type":"connect","id":1e2})"), "invalid type: floating point `100.0`, expected a string"},
      {args(R"({"type":"connect","id":{}})"), "invalid type: map, expected a string"},
      {args(R"({"type":"connect","id":[]})"), "invalid type: sequence, expected a string"},
      {args(R"({"type":"connect","id":true})"), "invalid type: boolean `true`, expected a string"},
      {args(R"({"type":"connect_address","address":null})"), "invalid type: null, expected a string"},
      {args(R"({"type":"approve","id":"x","generation":"g","code":123456})"),
       "invalid type: integer `123456`, expected a string"},
      {args(R"({"type":"connect","id":"x","id":"y"})"), "duplicate field `id`"},
      // The first fault in key order wins.
      {args(R"({"type":"connect","name":"y","id":5})"), "unknown field `name`, expected `id`"},
      {args(R"({"type":"connect","id":5,"name":"y"})"), "invalid type: integer `5`, expected a string"},
      // Missing fields, in declaration order.
      {args(R"({"type":"approve","id":"x","code":"123456"})"), "missing field `generation`"},
      {args(R"({"type":"approve"})"), "missing field `id`"},
      {args(R"({"type":"approve","code":"1"})"), "missing field `id`"},
      {args(R"({"type":"approve","id":"x","generation":"g"})"), "missing field `code`"},
      {args(R"({"type":"deny","id":"x"})"), "missing field `generation`"},
      {args(R"({"type":"connect_address"})"), "missing field `address`"},
      {args(R"({"type":"connect"})"), "missing field `id`"},
      {args(R"({"type":"sync"})"), "missing field `enabled`"},
      {args(R"({"type":"settings"})"), "missing field `settings`"},
      // The settings payload, with the settings reader's descriptions.
      {args(R"({"type":"settings","settings":{"start_with_windows":false,"keep_in_tray":true,"reconnect":true}})"),
       "missing field `notifications`"},
      {args(R"({"type":"settings","settings":{"keep_in_tray":true,"keep_in_tray":true}})"),
       "duplicate field `keep_in_tray`"},
      {args(R"({"type":"settings","settings":{"theme":"dark"}})"), "unknown field `theme`, expected " + kSettingsNames},
      {args(R"({"type":"settings","settings":{"reconnect":"yes"}})"),
       R"(invalid type: string "yes", expected a boolean)"},
      {args(R"({"type":"settings","settings":true})"), "invalid type: boolean `true`, expected struct Settings"},
      {args(R"({"type":"settings","settings":null})"), "invalid type: null, expected struct Settings"},
      {args(R"({"type":"settings","settings":[true,true,true]})"),
       "invalid length 3, expected struct Settings with 4 elements"},
      {args(R"({"type":"settings","settings":[true,true,true,true,true]})"),
       "invalid length 5, expected 4 elements in sequence"},
      // The array form.
      {args("[]"), "missing field `type`"},
      {args("[5]"), "invalid type: integer `5`, expected variant identifier"},
      {args(R"(["Sync",true])"), "unknown variant `Sync`, expected " + kVariants},
      {args(R"(["refresh_discovery",1])"), "invalid length 1, expected 0 elements in sequence"},
      {args(R"(["connect"])"), "invalid length 0, expected struct variant Action::Connect with 1 element"},
      {args(R"(["approve","x"])"), "invalid length 1, expected struct variant Action::Approve with 3 elements"},
      {args(R"(["connect","x","y"])"), "invalid length 2, expected 1 element in sequence"},
      {args(R"(["deny","x","g","c"])"), "invalid length 3, expected 2 elements in sequence"},
      {args(R"(["sync","true"])"), R"(invalid type: string "true", expected a boolean)"},
      {args(R"(["connect",5,"y"])"), "invalid type: integer `5`, expected a string"},
      {args(R"(["settings",{"reconnect":true}])"), "missing field `start_with_windows`"},
  };
  // The raw text goes in unwrapped here because some rows test the top-level object rather than
  // the action value.
  for (const auto& [text, description] : cases) {
    const auto read = Action::from_command(text);
    ASSERT_TRUE(std::holds_alternative<std::string>(read)) << text;
    EXPECT_EQ(std::get<std::string>(read), kPrefix + description) << text;
  }
}

// Byte offsets are zero-based. In the trailing case the argument object ends at byte 40, a space
// sits at 41 and x at 42. In the UTF-8 case the ten bytes of {"action": plus the opening quote put
// the bad byte at 11. An empty text fails at byte 0 and a lone brace fails at 1, its end. A
// repeated action key is caught here too.
TEST(ActionRecord, UnreadableArguments) {
  // The shell always passes a parsed object; anything else is named by the
  // parse failure under the same prefix.
  const std::pair<std::string, std::string> cases[] = {
      {"", "invalid JSON at byte 0"},
      {"{", "invalid JSON at byte 1"},
      {R"({"action":{"type":"sync","enabled":true}} x)", "trailing characters at byte 42"},
      {"{\"action\":\"\xFF\"}", "invalid UTF-8 at byte 11"},
      {R"({"action":{"type":"refresh_discovery"},"action":{"type":"sync","enabled":true}})", "duplicate key `action`"},
  };
  for (const auto& [text, description] : cases) {
    const auto read = Action::from_command(text);
    ASSERT_TRUE(std::holds_alternative<std::string>(read)) << text;
    EXPECT_EQ(std::get<std::string>(read), kPrefix + description) << text;
  }
}

// The bytes-payload failure is a fixed text produced without any input; this expectation spells
// the prefix out in full instead of using kPrefix.
TEST(ActionRecord, BytesPayload) {
  EXPECT_EQ(Action::from_command_bytes_failure(),
            "invalid args `action` for command `kelm_action`: command kelm_action expected a value for key action but "
            "the IPC call used a bytes payload");
}

// Equality needs the same variant and equal fields: Forget and Block with the same id differ, and
// so do Settings values that differ in any flag.
TEST(ActionRecord, ComparesByVariantAndFields) {
  const Action deny_ab{Action::Deny{"a", "b"}};
  EXPECT_EQ(deny_ab, (Action{Action::Deny{"a", "b"}}));
  EXPECT_NE(deny_ab, (Action{Action::Deny{"a", "c"}}));
  EXPECT_NE((Action{Action::Forget{"a"}}), (Action{Action::Block{"a"}}));
  EXPECT_NE((Action{Action::Settings{Settings{}}}), (Action{Action::Settings{Settings{true, true, true, true}}}));
}

}  // namespace
