/*
 * Implements one direction of the Noise cipher: an optional key plus a 64-bit counter that becomes
 * each ChaChaPoly nonce. The allocating and the _into variants run the same checks in the same
 * order. The size limit comes first, then pass-through when no key is set, then the nonce limit.
 * The counter moves only after the AEAD call succeeds.
 */
#include <limits>

#include "platform/noise/noise.hpp"

namespace kelm::platform::noise {
namespace {

using error::KelmError;

constexpr std::uint64_t kNonceLimit = std::numeric_limits<std::uint64_t>::max();

// ChaChaPoly nonce: 32 zero bits, then the counter in little-endian order.
std::array<std::uint8_t, 12> nonce_bytes(std::uint64_t n) {
  std::array<std::uint8_t, 12> out{};
  // For example, n = 1 sets byte 4 to 1 and leaves the other eleven bytes zero, and n = 256 sets
  // byte 5 instead.
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}

}  // namespace

void CipherState::initialize_key(const crypto::Key32& key) {
  key_.emplace(key);
  n_ = 0;
}

error::Result<Bytes> CipherState::encrypt_with_ad(ByteView ad, ByteView plaintext) {
  // Holding plaintext to 65535 - 16 bytes keeps the sealed message within kMaxMessageSize. The
  // limit applies even before a key is set.
  if (plaintext.size() > kMaxPlaintextSize) return KelmError::IdentityUnverified;
  if (!key_) return Bytes(plaintext.begin(), plaintext.end());
  // The top counter value is refused outright, so n_ never wraps back to a nonce already used.
  if (n_ == kNonceLimit) return KelmError::IdentityUnverified;
  auto sealed = crypto::aead_seal(key_->bytes, nonce_bytes(n_), ad, plaintext);
  if (!sealed) return KelmError::IdentityUnverified;
  ++n_;
  return std::move(*sealed);
}

error::Result<SecretBytes> CipherState::decrypt_with_ad(ByteView ad, ByteView ciphertext) {
  if (ciphertext.size() > kMaxMessageSize) return KelmError::IdentityUnverified;
  if (!key_) return SecretBytes(ciphertext.begin(), ciphertext.end());
  // A keyed message shorter than the 16-byte tag cannot authenticate.
  if (n_ == kNonceLimit || ciphertext.size() < kTagSize) return KelmError::IdentityUnverified;
  auto opened = crypto::aead_open(key_->bytes, nonce_bytes(n_), ad, ciphertext);
  if (!opened) return KelmError::IdentityUnverified;
  // This is reached only after the tag verifies, so a rejected message leaves the counter in step
  // with the sender.
  ++n_;
  SecretBytes out(opened->begin(), opened->end());
  // The plaintext is copied into SecretBytes, and the intermediate buffer is then wiped.
  crypto::wipe(*opened);
  return out;
}

error::Status CipherState::encrypt_with_ad_into(ByteView ad, ByteView plaintext, Bytes& out) {
  if (plaintext.size() > kMaxPlaintextSize) return KelmError::IdentityUnverified;
  if (!key_) {
    out.assign(plaintext.begin(), plaintext.end());
    return error::success();
  }
  if (n_ == kNonceLimit) return KelmError::IdentityUnverified;
  // This makes room for the ciphertext plus its tag; a reused out keeps its capacity from call to
  // call.
  out.resize(plaintext.size() + kTagSize);
  if (!crypto::aead_seal_to(key_->bytes, nonce_bytes(n_), ad, plaintext, out.data()))
    return KelmError::IdentityUnverified;
  ++n_;
  return error::success();
}

error::Status CipherState::decrypt_with_ad_into(ByteView ad, ByteView ciphertext, SecretBytes& out) {
  if (ciphertext.size() > kMaxMessageSize) return KelmError::IdentityUnverified;
  if (!key_) {
    out.assign(ciphertext.begin(), ciphertext.end());
    return error::success();
  }
  if (n_ == kNonceLimit || ciphertext.size() < kTagSize) return KelmError::IdentityUnverified;
  out.resize(ciphertext.size() - kTagSize);
  if (!crypto::aead_open_to(key_->bytes, nonce_bytes(n_), ad, ciphertext, out.data())) {
    // Clearing out keeps unauthenticated bytes from reaching the caller.
    out.clear();
    return KelmError::IdentityUnverified;
  }
  ++n_;
  return error::success();
}

}  // namespace kelm::platform::noise
