/*
 * Runs the Noise handshake's symmetric state: a running hash `h_`, a chaining key `ck_` and a
 * cipher. Construction seeds both from the protocol name. `mix_key` feeds key material through
 * `hkdf2` to replace the chaining key and rekey the cipher. Encryption and decryption bind `h_` as
 * associated data and then fold the ciphertext into it. `split` turns the final chaining key into
 * two cipher states.
 */
#include <cstring>

#include "platform/noise/noise.hpp"

namespace kelm::platform::noise {
namespace {

// HKDF of the Noise framework with two outputs, over HMAC-SHA256.
void hkdf2(const crypto::Key32& chaining_key, ByteView ikm, crypto::SecretKey& out1, crypto::SecretKey& out2) {
  // The HMAC of the input under the chaining key is the pseudorandom key. The first output is
  // HMAC(temp, 0x01) and the second is HMAC(temp, out1 || 0x02).
  crypto::SecretKey temp(crypto::hmac_sha256(chaining_key, ikm));
  const std::uint8_t one = 0x01;
  out1.bytes = crypto::hmac_sha256(temp.bytes, ByteView(&one, 1));
  std::array<std::uint8_t, kHashSize + 1> second{};
  std::memcpy(second.data(), out1.bytes.data(), kHashSize);
  second[kHashSize] = 0x02;
  out2.bytes = crypto::hmac_sha256(temp.bytes, second);
  // `second` holds a copy of the first output key, so it is wiped before it leaves the stack.
  crypto::wipe(second.data(), second.size());
}

}  // namespace

SymmetricState::SymmetricState(std::string_view protocol_name) {
  // A name that fits in one hash is used as it stands; a longer one is hashed.
  if (protocol_name.size() <= kHashSize) {
    std::memcpy(h_.data(), protocol_name.data(), protocol_name.size());
  } else {
    h_ = crypto::sha256(protocol_name);
  }
  ck_.bytes = h_;
}

void SymmetricState::mix_key(ByteView input_key_material) {
  crypto::SecretKey next_ck, temp_k;
  hkdf2(ck_.bytes, input_key_material, next_ck, temp_k);
  ck_ = next_ck;
  cipher_.initialize_key(temp_k.bytes);
}

void SymmetricState::mix_hash(ByteView data) {
  crypto::Sha256 hash;
  hash.update(h_);
  hash.update(data);
  h_ = hash.finish();
}

error::Result<Bytes> SymmetricState::encrypt_and_hash(ByteView plaintext) {
  auto ciphertext = cipher_.encrypt_with_ad(h_, plaintext);
  // Only a successful encryption updates the hash; a failed one leaves `h_` untouched.
  if (ciphertext) mix_hash(*ciphertext);
  return ciphertext;
}

error::Result<SecretBytes> SymmetricState::decrypt_and_hash(ByteView ciphertext) {
  auto plaintext = cipher_.decrypt_with_ad(h_, ciphertext);
  // Both sides hash the ciphertext, not the plaintext, so their hashes stay equal.
  if (plaintext) mix_hash(ciphertext);
  return plaintext;
}

std::pair<CipherState, CipherState> SymmetricState::split() const {
  crypto::SecretKey k1, k2;
  // Split uses empty input key material.
  hkdf2(ck_.bytes, {}, k1, k2);
  return {CipherState(k1.bytes), CipherState(k2.bytes)};
}

}  // namespace kelm::platform::noise
