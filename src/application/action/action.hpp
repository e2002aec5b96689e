#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "database/settings/settings.hpp"

namespace kelm::application {

// One request of the user to the runtime. The reader checks only the shape;
// every check of content (known device, current generation, right code,
// valid address) is the runtime's.
struct Action {
  struct RefreshDiscovery {
    bool operator==(const RefreshDiscovery&) const = default;
  };
  struct ConnectAddress {
    std::string address;
    bool operator==(const ConnectAddress&) const = default;
  };
  struct Connect {
    std::string id;
    bool operator==(const Connect&) const = default;
  };
  struct Approve {
    std::string id, generation, code;
    bool operator==(const Approve&) const = default;
  };
  struct Deny {
    std::string id, generation;
    bool operator==(const Deny&) const = default;
  };
  struct Disconnect {
    std::string id;
    bool operator==(const Disconnect&) const = default;
  };
  struct Forget {
    std::string id;
    bool operator==(const Forget&) const = default;
  };
  struct Block {
    std::string id;
    bool operator==(const Block&) const = default;
  };
  struct Sync {
    bool enabled;
    bool operator==(const Sync&) const = default;
  };
  struct Settings {
    database::Settings settings;
    bool operator==(const Settings&) const = default;
  };

  std::variant<RefreshDiscovery, ConnectAddress, Connect, Approve, Deny, Disconnect, Forget, Block, Sync, Settings>
      value;

  bool operator==(const Action&) const = default;

  // Reads the arguments of the page command kelm_action (the JSON text of the
  // arguments object) and takes its argument "action": an object whose "type"
  // names the variant and whose other keys are its fields, or an array of the
  // variant name followed by the field values in declaration order.
  // Result: the action, or the complete failure text the page receives
  // ("invalid args `action` for command `kelm_action`: ...").
  // Arguments that are not JSON text at all (the shell never passes such)
  // give the same prefix followed by the parse failure, e.g.
  // "invalid args `action` for command `kelm_action`: invalid JSON at byte 1";
  // arguments that are JSON but not an object hold no key "action". A key
  // "action" given twice is refused the same way ("duplicate key `action`").
  static std::variant<Action, std::string> from_command(std::string_view args_json);
  // The same for arguments already parsed (with repeated keys kept, so that
  // they are reported as repeated fields).
  static std::variant<Action, std::string> from_command(const platform::json::Value& args);

  // The same call made with a byte payload instead of JSON arguments.
  static std::string from_command_bytes_failure();
};

}  // namespace kelm::application
