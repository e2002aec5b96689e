#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "database/store.hpp"
#include "error/error.hpp"
#include "security/identity/identity.hpp"

namespace kelm::platform::keychain {
class Keychain;
}

namespace kelm::database {

// What the runtime needs from the store before its loop starts.
struct Bootstrap {
  std::shared_ptr<const security::identity::Identity> identity;
  Store store;
  bool sync_enabled = false;
  std::vector<TrustedDevice> trusted;
  Settings settings;
};

// Blocking start-up of the store: creates the data directory (0700, with any
// missing parents), opens "kelm.sqlite3" in it, loads or creates the identity
// (default_name is asked at every start, used only for a new identity) and
// reads the sharing switch, trusted devices and settings. Error 5, 6, 7 or 8.
error::Result<Bootstrap> bootstrap(std::filesystem::path data_dir, platform::keychain::Keychain& keychain,
                                   const std::function<std::string()>& default_name);

}  // namespace kelm::database
