#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/settings/settings.hpp"
#include "error/error.hpp"
#include "platform/ip/ip.hpp"
#include "security/identity/identity.hpp"

struct sqlite3;

namespace kelm::platform::keychain {
class Keychain;
}

namespace kelm::database {

// A paired device as stored.
struct TrustedDevice {
  std::string device_id;
  std::string device_name;
  std::vector<std::uint8_t> public_key;
  bool blocked = false;
  std::optional<platform::ip::SocketAddressV4> address;  // only a usable saved address

  bool operator==(const TrustedDevice&) const = default;
};

inline constexpr std::string_view kStoreFileName = "kelm.sqlite3";
inline constexpr std::uint32_t kSchemaVersion = 1;

// The one connection to the store file. Every method runs to completion on the
// calling thread; through a Store it runs under the store lock.
class Database {
 public:
  // Opens or creates the file and brings it to schema version 1; error 6.
  static error::Result<Database> open(const std::filesystem::path& path);

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Loads and verifies the stored identity, or makes, protects and stores a
  // new one under default_name: error 6, 7 or 8.
  error::Result<security::identity::Identity> identity(std::string_view default_name,
                                                       platform::keychain::Keychain& keychain);

  error::Result<Settings> settings();
  error::Status set_settings(const Settings& settings);
  error::Result<bool> sync_enabled();
  error::Status set_sync(bool enabled);
  error::Result<std::vector<TrustedDevice>> trusted();
  // Records a completed pairing: error 8 (name), 7 (key, blocked), 6.
  error::Status trust(std::string_view device_id, std::string_view device_name,
                      std::span<const std::uint8_t> public_key);
  // Both also drop the saved address; each runs as one transaction.
  error::Status block(std::string_view device_id);
  error::Status forget(std::string_view device_id);
  // Saves a trusted, unblocked device's address: error 0, 9, 6.
  error::Status set_endpoint(std::string_view device_id, const platform::ip::SocketAddressV4& address);

 private:
  struct Closer {
    void operator()(sqlite3* db) const noexcept;
  };
  explicit Database(std::unique_ptr<sqlite3, Closer> db) noexcept;

  std::unique_ptr<sqlite3, Closer> db_;
};

enum class TrustCheck { trusted, not_trusted };

// The session's trust check of a peer after the handshake: not_trusted for an
// unknown id, error 7 for a blocked device or another key, error 6.
error::Result<TrustCheck> check_trust(Database& db, std::string_view device_id,
                                      std::span<const std::uint8_t> public_key);

// The runtime's "block" (block true) and "forget" store operation.
error::Status block_or_forget(Database& db, std::string_view device_id, bool block);

// The session's trust store operation: error 9 when its session was cancelled
// by the time the store is reached, otherwise Database::trust.
template <class Cancelled>
error::Status trust_unless_cancelled(Database& db, Cancelled&& cancelled, std::string_view device_id,
                                     std::string_view device_name, std::span<const std::uint8_t> public_key) {
  if (cancelled()) return error::KelmError::InvalidState;
  return db.trust(device_id, device_name, public_key);
}

}  // namespace kelm::database
