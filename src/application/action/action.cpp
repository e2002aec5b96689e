/*
 * Turns the arguments of the kelm_action command into an Action or into one failure text. The JSON
 * text is parsed with repeated keys kept, and the value under the single "action" key is read
 * either as an object tagged by "type" or as an array whose first element is the tag. Each field
 * value goes into a Slots record, which build turns into the variant. kVariants, kFields and
 * kVariantTypes share one index, so a variant must sit at the same position in all three and in
 * build's switch. Every failure text passes through wrap, so each one carries the same prefix.
 */
#include "application/action/action.hpp"

#include <array>
#include <optional>

#include "platform/json/describe.hpp"

namespace kelm::application {
namespace json = platform::json;

namespace {

constexpr std::string_view kCommand = "kelm_action";
constexpr std::string_view kArgument = "action";

// The count of ten ties this table to kFields, kVariantTypes and the cases in build.
constexpr std::array<std::string_view, 10> kVariants = {
    "refresh_discovery", "connect_address", "connect", "approve", "deny",
    "disconnect",        "forget",          "block",   "sync",    "settings"};

// Field names of each variant, in declaration order; the index follows kVariants.
constexpr std::string_view kAddress[] = {"address"};
constexpr std::string_view kId[] = {"id"};
constexpr std::string_view kApprove[] = {"id", "generation", "code"};
constexpr std::string_view kDeny[] = {"id", "generation"};
constexpr std::string_view kEnabled[] = {"enabled"};
constexpr std::string_view kSettings[] = {"settings"};
// Connect, Disconnect, Forget and Block all share kId, and RefreshDiscovery has no fields, so its
// span is empty.
const std::array<std::span<const std::string_view>, 10> kFields = {
    std::span<const std::string_view>{}, kAddress, kId, kApprove, kDeny, kId, kId, kId, kEnabled, kSettings};

// Type names of the variants, used where an array form is too short.
constexpr std::array<std::string_view, 10> kVariantTypes = {
    "RefreshDiscovery", "ConnectAddress", "Connect", "Approve", "Deny",
    "Disconnect",       "Forget",         "Block",   "Sync",    "Settings"};

std::string wrap(std::string_view description) {
  std::string out = "invalid args `";
  out.append(kArgument).append("` for command `").append(kCommand).append("`: ").append(description);
  return out;
}

// The variant's field values, filled as they are read.
struct Slots {
  // There are three slots because Approve, the largest variant, has three fields. A string field
  // is stored at its field index, so Approve's code lands in text[2].
  std::array<std::string, 3> text;
  bool enabled = false;
  database::Settings settings;
};

// Reads one field value into its slot.
std::optional<std::string> read_field(std::size_t variant, std::size_t field, const json::Value& v, Slots& slots) {
  const std::string_view name = kFields[variant][field];
  // The field is chosen by its name, not by its variant. Only Sync has "enabled" and only Settings
  // has "settings", so every other field, Approve's generation included, is read as a string.
  if (name == "enabled") {
    auto b = json::read_bool(v);
    if (!b) return std::move(b).take_failure();
    slots.enabled = b.value();
    return std::nullopt;
  }
  if (name == "settings") {
    auto s = database::read_settings(v);
    if (auto* failure = std::get_if<std::string>(&s)) return std::move(*failure);
    slots.settings = std::get<database::Settings>(s);
    return std::nullopt;
  }
  auto s = json::read_string(v);
  if (!s) return std::move(s).take_failure();
  slots.text[field] = std::move(s).value();
  return std::nullopt;
}

// Settings, index 9, is the default case. Indices reach this function only from read_tag, which
// yields 0 to 9.
Action build(std::size_t variant, Slots&& s) {
  switch (variant) {
    case 0: return Action{Action::RefreshDiscovery{}};
    case 1: return Action{Action::ConnectAddress{std::move(s.text[0])}};
    case 2: return Action{Action::Connect{std::move(s.text[0])}};
    case 3: return Action{Action::Approve{std::move(s.text[0]), std::move(s.text[1]), std::move(s.text[2])}};
    case 4: return Action{Action::Deny{std::move(s.text[0]), std::move(s.text[1])}};
    case 5: return Action{Action::Disconnect{std::move(s.text[0])}};
    case 6: return Action{Action::Forget{std::move(s.text[0])}};
    case 7: return Action{Action::Block{std::move(s.text[0])}};
    case 8: return Action{Action::Sync{s.enabled}};
    default: return Action{Action::Settings{s.settings}};
  }
}

// The variant named by a tag value: a string among the ten names, compared exactly.
std::variant<std::size_t, std::string> read_tag(const json::Value& tag) {
  const std::string* name = tag.if_string();
  if (name == nullptr) return json::invalid_type(tag, "variant identifier");
  for (std::size_t i = 0; i < kVariants.size(); ++i) {
    if (*name == kVariants[i]) return i;
  }
  return json::unknown_variant(*name, kVariants);
}

std::variant<Action, std::string> read_object(const json::Value::Object& members) {
  // The tag first, wherever it stands; the fields are read after it.
  std::optional<std::size_t> variant;
  for (const auto& [key, value] : members) {
    if (key != "type") continue;
    // Because the parser keeps repeated keys, a second "type" member is seen here and refused, so
    // neither one silently wins.
    if (variant) return json::duplicate_field("type");
    auto tag = read_tag(value);
    if (auto* failure = std::get_if<std::string>(&tag)) return std::move(*failure);
    variant = std::get<std::size_t>(tag);
  }
  if (!variant) return json::missing_field("type");

  // A unit variant ignores every other key.
  if (*variant == 0) return Action{Action::RefreshDiscovery{}};

  Slots slots;
  // take gives a field's index or a Failure for a key outside the variant's fields. missing then
  // reports any field that was never taken.
  json::FieldSet fields(kFields[*variant]);
  for (const auto& [key, value] : members) {
    if (key == "type") continue;
    auto index = fields.take(key);
    if (auto* failure = std::get_if<json::Failure>(&index)) return std::move(failure->description);
    if (auto failure = read_field(*variant, std::get<std::size_t>(index), value, slots)) return std::move(*failure);
  }
  if (auto missing = fields.missing()) return std::move(missing->description);
  return build(*variant, std::move(slots));
}

// ["connect", "bm_..."]: the name, then exactly the field values in order.
std::variant<Action, std::string> read_array(const json::Value::Array& elements) {
  if (elements.empty()) return json::missing_field("type");
  auto tag = read_tag(elements[0]);
  if (auto* failure = std::get_if<std::string>(&tag)) return std::move(*failure);
  const std::size_t variant = std::get<std::size_t>(tag);
  const auto names = kFields[variant];
  const std::size_t given = elements.size() - 1;

  Slots slots;
  if (variant != 0) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      // For example, ["deny","d1"] gives given 1. The loop reads "d1" into text[0], then i 1
      // equals given, so it fails with length 1 and "struct variant Action::Deny with 2 elements".
      if (i == given) {
        std::string expected = "struct variant Action::";
        expected.append(kVariantTypes[variant]).append(" with ").append(std::to_string(names.size()));
        expected.append(names.size() == 1 ? " element" : " elements");
        return json::invalid_length(i, expected);
      }
      if (auto failure = read_field(variant, i, elements[i + 1], slots)) return std::move(*failure);
    }
  }
  // Extra elements are checked only after the expected ones read without failure. For
  // refresh_discovery the loop is skipped and names is empty, so ["refresh_discovery", 1] fails
  // here with length 1.
  if (given > names.size()) return json::invalid_length(given, json::elements_in_sequence(names.size()));
  return build(variant, std::move(slots));
}

std::variant<Action, std::string> read_action(const json::Value& v) {
  if (const auto* members = v.if_object()) return read_object(*members);
  if (const auto* elements = v.if_array()) return read_array(*elements);
  return json::invalid_type(v, "internally tagged enum Action");
}

}  // namespace

std::variant<Action, std::string> Action::from_command(std::string_view args_json) {
  // Repeated keys are kept so that the record readers name them as repeated fields.
  json::ParseOptions options;
  options.keep_duplicate_keys = true;
  json::ParseError error;
  const auto args = json::parse(args_json, options, &error);
  if (!args) return wrap(error.describe());
  return from_command(*args);
}

std::variant<Action, std::string> Action::from_command(const json::Value& args) {
  const json::Value* action = nullptr;
  // Arguments that are not an object leave action null and take the missing-key path.
  if (const auto* members = args.if_object()) {
    for (const auto& [key, value] : *members) {
      if (key != kArgument) continue;
      // The parser keeps repeated keys, so a second "action" member shows up in this loop and is
      // refused.
      if (action != nullptr) return wrap("duplicate key `action`");
      action = &value;
    }
  }
  if (action == nullptr) {
    std::string missing = "command ";
    missing.append(kCommand).append(" missing required key ").append(kArgument);
    return wrap(missing);
  }

  auto read = read_action(*action);
  if (auto* failure = std::get_if<std::string>(&read)) return wrap(*failure);
  return std::get<Action>(std::move(read));
}

// This text is for an IPC call whose payload is raw bytes rather than a JSON value, and it carries
// the same prefix as every other failure.
std::string Action::from_command_bytes_failure() {
  std::string text = "command ";
  text.append(kCommand).append(" expected a value for key ").append(kArgument);
  text.append(" but the IPC call used a bytes payload");
  return wrap(text);
}

}  // namespace kelm::application
