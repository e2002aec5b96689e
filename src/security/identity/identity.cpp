/*
 * Creates, stores and checks this device's long-lived X25519 identity. generate validates the
 * name, makes a key pair and a fresh installation UUID, and derives the device id from the public
 * key. protect puts a private key into a keychain item under a new UUID account and returns the
 * reference bytes the store keeps. restore reverses that, accepting a stored row only if its
 * reference, keychain item, device id, public key and name all pass; validate_name and device_id
 * serve both paths.
 */
#include "security/identity/identity.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <exception>

#include "platform/keychain/keychain.hpp"
#include "platform/system/utf8.hpp"
#include "platform/system/uuid.hpp"

namespace kelm::security::identity {

namespace crypto = platform::crypto;
namespace keychain = platform::keychain;
using error::KelmError;

namespace {

bool is_control(UChar32 c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

}  // namespace

// Counts scalar values, not bytes, with ICU's U8_NEXT: a two-byte "é" counts once. The size check
// comes first because U8_NEXT takes int32_t indices.
error::Status validate_name(std::string_view name) {
  const char* s = name.data();
  if (name.size() > static_cast<std::size_t>(INT32_MAX)) return KelmError::UnsupportedMessage;
  int32_t len = static_cast<int32_t>(name.size());
  std::size_t scalars = 0;
  bool has_non_space = false;
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    // U8_NEXT gives a negative value for ill-formed input, surrogates included.
    if (c < 0 || is_control(c)) return KelmError::UnsupportedMessage;
    // Fails on the 81st scalar, so exactly 80 passes; an empty name skips the loop and fails at
    // the non-space check below.
    if (++scalars > kMaxNameLength) return KelmError::UnsupportedMessage;
    if (!u_isUWhiteSpace(c)) has_non_space = true;
  }
  if (!has_non_space) return KelmError::UnsupportedMessage;
  return error::success();
}

// One SHA-256 pass over the label, then the key; 64 hex digits after the three-character prefix
// make the 67 of kDeviceIdLength.
std::string device_id(std::span<const std::uint8_t> public_key) {
  crypto::Sha256 h;
  h.update(std::span(reinterpret_cast<const std::uint8_t*>(kDeviceIdLabel.data()), kDeviceIdLabel.size()));
  h.update(public_key);
  auto digest = h.finish();
  return std::string(kDeviceIdPrefix) + crypto::hex(digest);
}

error::Result<Identity> generate(std::string_view name) {
  KELM_TRY(validate_name(name));
  auto pair = crypto::x25519_generate();
  if (!pair) return KelmError::IdentityUnverified;
  Identity id;
  try {
    id.installation_id = platform::system::new_uuid();
  } catch (const std::exception&) {
    return KelmError::IdentityUnverified;
  }
  id.public_key = pair->public_key;
  id.private_key = pair->private_key;
  id.device_id = device_id(id.public_key);
  id.device_name = std::string(name);
  return id;
}

error::Result<std::vector<std::uint8_t>> protect(const crypto::Key32& private_key, keychain::Keychain& kc) {
  std::string account;
  try {
    account = platform::system::new_uuid();
  } catch (const std::exception&) {
    return KelmError::IdentityUnverified;
  }
  auto status = kc.add(kKeychainService, account, private_key);
  // A duplicate under the same account is overwritten by update, so the call still ends with this
  // key stored; any other status is error 7.
  if (status == keychain::ItemStatus::duplicate_item) status = kc.update(kKeychainService, account, private_key);
  if (status != keychain::ItemStatus::ok) return KelmError::IdentityUnverified;
  std::string ref = std::string(kReferencePrefix) + account;
  return std::vector<std::uint8_t>(ref.begin(), ref.end());
}

error::Result<Identity> restore(const StoredIdentity& stored, keychain::Keychain& kc) {
  const auto& ref = stored.reference;
  // Checks run from cheapest to dearest and every failure is error 7: UTF-8 form, prefix, UUID
  // form, keychain lookup, 32-byte sizes, recomputed device id, then the public key derived from
  // the private one.
  if (!platform::system::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(ref.data()), ref.size())))
    return KelmError::IdentityUnverified;
  if (ref.size() < kReferencePrefix.size() ||
      !std::equal(kReferencePrefix.begin(), kReferencePrefix.end(), ref.begin()))
    return KelmError::IdentityUnverified;
  // The account is looked up exactly as stored; parsing only checks its form.
  std::string account(ref.begin() + static_cast<std::ptrdiff_t>(kReferencePrefix.size()), ref.end());
  if (!platform::system::parse_uuid(account)) return KelmError::IdentityUnverified;

  auto item = kc.copy(kKeychainService, account);  // wiped on every return below
  if (item.status != keychain::ItemStatus::ok) return KelmError::IdentityUnverified;
  if (stored.public_key.size() != 32 || item.data.size() != 32) return KelmError::IdentityUnverified;
  if (device_id(stored.public_key) != stored.device_id) return KelmError::IdentityUnverified;

  crypto::SecretKey secret;
  std::copy(item.data.bytes().begin(), item.data.bytes().end(), secret.bytes.begin());
  item.data.clear();
  auto computed = crypto::x25519_public(secret.bytes);
  // The private key must derive exactly the stored public key, which ties the keychain item to
  // this row.
  if (!computed || !std::equal(computed->begin(), computed->end(), stored.public_key.begin()))
    return KelmError::IdentityUnverified;
  // The name is checked last, so a row whose keys verify but whose name breaks the rule is error 8
  // rather than 7.
  KELM_TRY(validate_name(stored.device_name));

  Identity id;
  id.installation_id = stored.installation_id;
  id.device_id = stored.device_id;
  id.device_name = stored.device_name;
  std::copy(stored.public_key.begin(), stored.public_key.end(), id.public_key.begin());
  id.private_key = secret;
  return id;
}

}  // namespace kelm::security::identity
