#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Thin layer over OpenSSL 3 libcrypto: the only place that includes its headers.
namespace kelm::platform::crypto {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;
using Key32 = std::array<std::uint8_t, 32>;

// Overwrites memory in a way the compiler cannot drop.
void wipe(void* data, std::size_t size) noexcept;
template <class C>
void wipe(C& c) noexcept {
  if (!c.empty()) wipe(c.data(), c.size() * sizeof(c[0]));
}

// A fixed-size secret that is wiped when released.
struct SecretKey {
  Key32 bytes{};
  SecretKey() = default;
  explicit SecretKey(const Key32& k) : bytes(k) {}
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey() { wipe(bytes.data(), bytes.size()); }
};

// Fills the buffer from the system's secure random source; false on failure.
bool random_bytes(std::span<std::uint8_t> out) noexcept;

Digest sha256(std::span<const std::uint8_t> data);
Digest sha256(std::string_view data);
std::string hex(std::span<const std::uint8_t> data);  // lowercase
std::string sha256_hex(std::string_view data);

// Incremental SHA-256 for streams.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::span<const std::uint8_t> data);
  Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// X25519.
struct KeyPair {
  SecretKey private_key;
  Key32 public_key{};
};
std::optional<KeyPair> x25519_generate();
std::optional<Key32> x25519_public(const Key32& private_key);
// Fails for a low-order peer key (the shared secret would be all zeros).
std::optional<SecretKey> x25519(const Key32& private_key, const Key32& peer_public);

// ChaCha20-Poly1305 (RFC 8439) with a 12-byte nonce and a 16-byte tag.
inline constexpr std::size_t kTagSize = 16;
std::optional<Bytes> aead_seal(const Key32& key, const std::array<std::uint8_t, 12>& nonce,
                               std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext);
std::optional<Bytes> aead_open(const Key32& key, const std::array<std::uint8_t, 12>& nonce,
                               std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext);
// The same into `out` (plaintext size + 16 bytes, or ciphertext size - 16),
// which may be the input itself: a stream reuses one buffer per message
// instead of allocating one. A failed open leaves `out` zeroed.
bool aead_seal_to(const Key32& key, const std::array<std::uint8_t, 12>& nonce, std::span<const std::uint8_t> ad,
                  std::span<const std::uint8_t> plaintext, std::uint8_t* out);
bool aead_open_to(const Key32& key, const std::array<std::uint8_t, 12>& nonce, std::span<const std::uint8_t> ad,
                  std::span<const std::uint8_t> ciphertext, std::uint8_t* out);

}  // namespace kelm::platform::crypto
