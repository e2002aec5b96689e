/*
 * Wraps OpenSSL libcrypto for randomness, SHA-256 and HMAC, X25519 key agreement and
 * ChaCha20-Poly1305 sealing. Each OpenSSL handle is kept in a unique_ptr with its matching free
 * function, so every early return releases it. Failures come back as false or nullopt rather than
 * exceptions. The _to functions write into a caller's buffer; aead_seal and aead_open size a new
 * vector and call them.
 */
#include "platform/crypto/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <limits>

namespace kelm::platform::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};

// Builds an X25519 key from the 32 raw private bytes; a null result means OpenSSL refused it, and
// callers turn that into nullopt.
Pkey private_pkey(const Key32& k) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.data(), k.size()));
}

}  // namespace

void wipe(void* data, std::size_t size) noexcept { OPENSSL_cleanse(data, size); }

bool random_bytes(std::span<std::uint8_t> out) noexcept {
  if (out.empty()) return true;
  // RAND_bytes takes an int length, so a request larger than INT_MAX is refused instead of being
  // truncated.
  if (out.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

struct Sha256::Impl {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx{EVP_MD_CTX_new()};
};

// The digest context is set to SHA-256 once here; update feeds it and finish writes the 32-byte
// result.
Sha256::Sha256() : impl_(std::make_unique<Impl>()) { EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  if (!data.empty()) EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size());
}

Digest Sha256::finish() {
  Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx.get(), d.data(), &len);
  return d;
}

Digest sha256(std::span<const std::uint8_t> data) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

Digest sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string hex(std::span<const std::uint8_t> data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    // High nibble first: 0xA7 gives "a7", so a 32-byte digest becomes 64 characters.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }

Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Digest d{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), d.data(), &len);
  return d;
}

std::optional<KeyPair> x25519_generate() {
  KeyPair kp;
  // The private key is 32 fresh random bytes and the public key is derived from it; failure of
  // either step yields nullopt.
  if (!random_bytes(kp.private_key.bytes)) return std::nullopt;
  auto pub = x25519_public(kp.private_key.bytes);
  if (!pub) return std::nullopt;
  kp.public_key = *pub;
  return kp;
}

std::optional<Key32> x25519_public(const Key32& private_key) {
  Pkey pk = private_pkey(private_key);
  if (!pk) return std::nullopt;
  Key32 pub{};
  std::size_t len = pub.size();
  // Both the status and the written length must match, so only a full 32-byte key is returned.
  if (EVP_PKEY_get_raw_public_key(pk.get(), pub.data(), &len) != 1 || len != pub.size()) return std::nullopt;
  return pub;
}

std::optional<SecretKey> x25519(const Key32& private_key, const Key32& peer_public) {
  Pkey mine = private_pkey(private_key);
  Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!mine || !theirs) return std::nullopt;
  PkeyCtx ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1)
    return std::nullopt;
  SecretKey out;
  std::size_t len = out.bytes.size();
  // OpenSSL refuses an all-zero result, which is what a low-order key gives.
  if (EVP_PKEY_derive(ctx.get(), out.bytes.data(), &len) != 1 || len != out.bytes.size()) return std::nullopt;
  return out;
}

bool aead_seal_to(const Key32& key, const std::array<std::uint8_t, 12>& nonce, std::span<const std::uint8_t> ad,
                  std::span<const std::uint8_t> plaintext, std::uint8_t* out) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  // The cipher is chosen first and the nonce length set to 12 before key and nonce are loaded, so
  // OpenSSL takes the nonce at that length.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    return false;
  int len = 0;
  // Associated data goes in with a null output pointer, so it is authenticated but produces no
  // output; empty data is skipped.
  if (!ad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return false;
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
      return false;
    written = len;
  }
  // Output layout is ciphertext then tag. A 5-byte plaintext fills out[0..5) with ciphertext and
  // out[5..21) with the 16-byte tag, 21 bytes in all.
  if (EVP_EncryptFinal_ex(ctx.get(), out + written, &len) != 1) return false;
  written += len;
  // The cipher must have produced exactly one output byte per plaintext byte, or the tag written
  // at out + written would not sit right after the ciphertext.
  if (static_cast<std::size_t>(written) != plaintext.size()) return false;
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, out + written) == 1;
}

bool aead_open_to(const Key32& key, const std::array<std::uint8_t, 12>& nonce, std::span<const std::uint8_t> ad,
                  std::span<const std::uint8_t> ciphertext, std::uint8_t* out) {
  // Anything shorter than a tag cannot be a sealed message. body is the ciphertext length without
  // the tag, which is also the plaintext length.
  if (ciphertext.size() < kTagSize) return false;
  const std::size_t body = ciphertext.size() - kTagSize;
  // The tag is read before `out` (possibly the same memory) is written.
  std::array<std::uint8_t, kTagSize> tag{};
  std::memcpy(tag.data(), ciphertext.data() + body, kTagSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    return false;
  int len = 0;
  if (!ad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return false;
  int written = 0;
  if (body > 0) {
    if (EVP_DecryptUpdate(ctx.get(), out, &len, ciphertext.data(), static_cast<int>(body)) != 1) {
      // The partly written plaintext is wiped so no unauthenticated bytes are left in out.
      wipe(out, body);
      return false;
    }
    written = len;
  }
  // The expected tag is handed over before the final step, which is where the check happens. A
  // mismatch fails there after all plaintext has been written, hence the wipe.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + written, &len) != 1) {
    wipe(out, body);
    return false;
  }
  return true;
}

std::optional<Bytes> aead_seal(const Key32& key, const std::array<std::uint8_t, 12>& nonce,
                               std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext) {
  // Room for the ciphertext plus the tag: 100 plaintext bytes need 116.
  Bytes out(plaintext.size() + kTagSize);
  if (!aead_seal_to(key, nonce, ad, plaintext, out.data())) return std::nullopt;
  return out;
}

std::optional<Bytes> aead_open(const Key32& key, const std::array<std::uint8_t, 12>& nonce,
                               std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext) {
  // Checked here too so the subtraction below cannot wrap around for a short input.
  if (ciphertext.size() < kTagSize) return std::nullopt;
  Bytes out(ciphertext.size() - kTagSize);
  if (!aead_open_to(key, nonce, ad, ciphertext, out.data())) return std::nullopt;
  return out;
}

}  // namespace kelm::platform::crypto
