/*
 * Copy and move assignment for SecretBytes wipe the held bytes through crypto::wipe before taking
 * the other's, and a move leaves the source empty.
 */
#include "platform/crypto/crypto.hpp"
#include "platform/keychain/keychain.hpp"

namespace kelm::platform::keychain {

SecretBytes& SecretBytes::operator=(const SecretBytes& o) {
  if (this != &o) {
    clear();
    bytes_ = o.bytes_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    clear();
    bytes_ = std::move(o.bytes_);
    o.bytes_.clear();
  }
  return *this;
}

void SecretBytes::clear() noexcept {
  crypto::wipe(bytes_);
  bytes_.clear();
}

}  // namespace kelm::platform::keychain
