/*
 * Checks the crypto wrappers against fixed digests and test vectors: SHA-256 hashed in one call
 * and byte by byte, X25519 key derivation and agreement, and ChaCha20-Poly1305 sealing and opening
 * in both allocating and in-place forms. Two hex helpers turn vector text into byte buffers and
 * 32-byte keys, and crypto::hex turns results back into text for comparison. The AEAD tests rely
 * on sealed output being the ciphertext followed by a 16-byte tag, so they slice the first and
 * last 16 bytes to compare each part on its own.
 */
#include "platform/crypto/crypto.hpp"

#include <gtest/gtest.h>

namespace crypto = kelm::platform::crypto;

namespace {

// Reads two hex digits per byte with std::stoi in base 16; the loop needs both digits of a pair,
// so an odd final digit is dropped, e.g. "abc" gives one byte from "ab".
crypto::Bytes from_hex(std::string_view h) {
  crypto::Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Zero-fills the key and copies the decoded bytes over its front, so shorter input leaves trailing
// zeros; every caller here passes 64 hex digits, which fills all 32 bytes.
crypto::Key32 key32(std::string_view h) {
  crypto::Key32 k{};
  auto b = from_hex(h);
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

}  // namespace

TEST(Sha256, KnownDigestsOneShotAndIncremental) {
  EXPECT_EQ(crypto::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  crypto::Sha256 h;
  std::string_view text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // Feeds one byte per update call, so the incremental state must agree with a one-shot hash; the
  // 56-byte text is long enough that SHA-256 padding spills into a second block.
  for (char c : text) h.update(std::span(reinterpret_cast<const std::uint8_t*>(&c), 1));
  EXPECT_EQ(crypto::hex(h.finish()), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(X25519, Rfc7748VectorAndLowOrderRefusal) {
  auto alice = key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob_pub = key32("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto alice_pub = crypto::x25519_public(alice);
  ASSERT_TRUE(alice_pub);
  EXPECT_EQ(crypto::hex(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto shared = crypto::x25519(alice, bob_pub);
  ASSERT_TRUE(shared);
  EXPECT_EQ(crypto::hex(shared->bytes), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  crypto::Key32 zero{};  // a low-order point: the shared secret would be all zeros
  EXPECT_FALSE(crypto::x25519(alice, zero).has_value());
  // A generated pair must agree with itself: deriving the public key again from its private bytes
  // gives the same value.
  auto pair = crypto::x25519_generate();
  ASSERT_TRUE(pair);
  EXPECT_EQ(crypto::x25519_public(pair->private_key.bytes), pair->public_key);
}

TEST(ChaCha20Poly1305, Rfc8439VectorAndTampering) {
  auto key = key32("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  std::array<std::uint8_t, 12> nonce{0x07, 0x00, 0x00, 0x00, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  auto ad = from_hex("50515253c0c1c2c3c4c5c6c7");
  std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  crypto::Bytes plain(text.begin(), text.end());
  // The result holds the ciphertext with the 16-byte tag appended, so the tag is read from the
  // last 16 bytes and the first ciphertext bytes from the front.
  auto sealed = crypto::aead_seal(key, nonce, ad, plain);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(crypto::hex(std::span(sealed->data() + sealed->size() - 16, 16)), "1ae10b594f09e26a7e902ecbd0600691");
  EXPECT_EQ(crypto::hex(std::span(sealed->data(), 16)), "d31a8d34648e60db7b86afbc53ef7ec2");
  auto opened = crypto::aead_open(key, nonce, ad, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);
  (*sealed)[5] ^= 1;
  // Flipping one ciphertext bit must make opening fail; the bit is flipped back right after, so
  // the next check changes only the nonce.
  EXPECT_FALSE(crypto::aead_open(key, nonce, ad, *sealed));
  (*sealed)[5] ^= 1;
  nonce[0] ^= 1;
  EXPECT_FALSE(crypto::aead_open(key, nonce, ad, *sealed));
  // Fifteen bytes cannot even hold a tag, so opening must refuse it.
  EXPECT_FALSE(crypto::aead_open(key, nonce, ad, crypto::Bytes(15)));
  // Sealing no plaintext with no associated data still yields the tag alone, 16 bytes, and that
  // tag opens.
  auto empty = crypto::aead_seal(key, nonce, {}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 16u);
  EXPECT_TRUE(crypto::aead_open(key, nonce, {}, *empty));
}

TEST(ChaCha20Poly1305, InPlaceMatchesAllocatingForms) {
  auto key = key32("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  std::array<std::uint8_t, 12> nonce{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  // Each byte is i*7 truncated to 8 bits, e.g. byte 37 is 259 mod 256 = 3, giving 1000 bytes of
  // varied data that span many 64-byte cipher blocks.
  crypto::Bytes plain(1000);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = std::uint8_t(i * 7);
  auto sealed = crypto::aead_seal(key, nonce, {}, plain);
  ASSERT_TRUE(sealed);
  // Sealed and opened within one buffer.
  crypto::Bytes buf = plain;
  // The buffer grows by 16 so the tag fits after the plaintext; sealing reads the first 1000 bytes
  // and writes ciphertext plus tag over the same memory, which must equal the allocating result.
  buf.resize(plain.size() + 16);
  ASSERT_TRUE(crypto::aead_seal_to(key, nonce, {}, std::span(buf.data(), plain.size()), buf.data()));
  EXPECT_EQ(buf, *sealed);
  // Opening in place reads all 1016 bytes and writes plaintext to the front; only the first 1000
  // bytes are compared, the last 16 are left unchecked.
  ASSERT_TRUE(crypto::aead_open_to(key, nonce, {}, buf, buf.data()));
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));
  // A damaged message leaves zeros where the plaintext would be.
  crypto::Bytes bad = *sealed;
  bad[3] ^= 1;
  // Pre-filled with 0xAA so the check can tell that a failed open wrote zeros over the output
  // instead of leaving it untouched.
  crypto::Bytes out(plain.size(), 0xAA);
  EXPECT_FALSE(crypto::aead_open_to(key, nonce, {}, bad, out.data()));
  EXPECT_EQ(out, crypto::Bytes(plain.size(), 0));
  EXPECT_FALSE(crypto::aead_open_to(key, nonce, {}, crypto::Bytes(15), out.data()));
}

TEST(Wipe, ZeroesSecrets) {
  crypto::Bytes b{1, 2, 3};
  crypto::wipe(b);
  EXPECT_EQ(b, (crypto::Bytes{0, 0, 0}));
}
