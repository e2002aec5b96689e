#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "platform/crypto/crypto.hpp"

namespace kelm::platform::keychain {
class Keychain;
}

namespace kelm::security::identity {

// Hashed in front of the public key to make a device id. Every device of the
// system must use this exact text, or peers cannot recompute each other's ids.
inline constexpr std::string_view kDeviceIdLabel = "tandemquill-device-id-v1-key";
static_assert(kDeviceIdLabel.size() == 28);

inline constexpr std::string_view kDeviceIdPrefix = "bm_";
inline constexpr std::size_t kDeviceIdLength = 67;
inline constexpr std::size_t kMaxNameLength = 80;  // Unicode scalar values

// Keychain item of the private key and the reference the store keeps to it.
inline constexpr std::string_view kKeychainService = "com.brackenmoor.kelm.identity";
inline constexpr std::string_view kReferencePrefix = "mac-keychain-v1:";

// This device's long-lived identity. The private key is wiped when released.
struct Identity {
  std::string installation_id;
  std::string device_id;
  std::string device_name;
  platform::crypto::Key32 public_key{};
  platform::crypto::SecretKey private_key;
};

// The identity row as read from the store, before verification.
struct StoredIdentity {
  std::string installation_id;
  std::string device_id;
  std::string device_name;
  std::vector<std::uint8_t> public_key;
  std::vector<std::uint8_t> reference;  // the protected_private_key column
};

// Error 8 unless the trimmed name is non-empty, the whole name has at most 80
// scalar values and holds no control character. Text that is not UTF-8 fails.
error::Status validate_name(std::string_view name);

// "bm_" + lowercase hex of SHA-256(label || key).
std::string device_id(std::span<const std::uint8_t> public_key);

// A new identity under the given name: error 8 (name) or 7 (key generation).
error::Result<Identity> generate(std::string_view name);

// Writes the private key to a new keychain item and returns the reference
// bytes ("mac-keychain-v1:" + account) that the store keeps; error 7.
error::Result<std::vector<std::uint8_t>> protect(const platform::crypto::Key32& private_key,
                                                 platform::keychain::Keychain& keychain);

// Verifies a stored identity against its keychain item and returns it with
// its private key: error 7, or 8 for a stored name that fails the name rule.
error::Result<Identity> restore(const StoredIdentity& stored, platform::keychain::Keychain& keychain);

}  // namespace kelm::security::identity
