#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/noise/secret_bytes.hpp"

// The Noise protocol framework (revision 34) for the suite 25519_ChaChaPoly_SHA256,
// with the handshake patterns NN and XX. Every failure is error 7
// (IdentityUnverified): a message that does not authenticate, a low-order key,
// a call out of turn, a nonce that would wrap.
namespace kelm::platform::noise {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kKeySize = 32;   // DHLEN
inline constexpr std::size_t kHashSize = 32;  // HASHLEN
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMaxMessageSize = 65535;
inline constexpr std::size_t kMaxPlaintextSize = kMaxMessageSize - kTagSize;

// One direction of an encrypted channel: a key and its message counter.
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const crypto::Key32& key) { initialize_key(key); }

  // Sets the key and starts the counter at zero.
  void initialize_key(const crypto::Key32& key);
  bool has_key() const noexcept { return key_.has_value(); }
  std::uint64_t nonce() const noexcept { return n_; }
  void set_nonce(std::uint64_t n) noexcept { n_ = n; }

  // Without a key both pass the data through unchanged. With a key the counter
  // rises by one per successful call; 2^64-1 is never used, so it cannot wrap.
  // A failed decryption leaves the counter as it was.
  error::Result<Bytes> encrypt_with_ad(ByteView ad, ByteView plaintext);
  error::Result<SecretBytes> decrypt_with_ad(ByteView ad, ByteView ciphertext);
  // The same into a buffer the caller keeps from message to message, so a
  // stream of messages allocates nothing per message.
  error::Status encrypt_with_ad_into(ByteView ad, ByteView plaintext, Bytes& out);
  error::Status decrypt_with_ad_into(ByteView ad, ByteView ciphertext, SecretBytes& out);

 private:
  std::optional<crypto::SecretKey> key_;
  std::uint64_t n_ = 0;
};

// The chaining key, handshake hash and cipher of a handshake in progress.
class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocol_name);

  void mix_key(ByteView input_key_material);
  void mix_hash(ByteView data);
  error::Result<Bytes> encrypt_and_hash(ByteView plaintext);
  error::Result<SecretBytes> decrypt_and_hash(ByteView ciphertext);
  // The two transport ciphers: first initiator-to-responder, then the reverse.
  std::pair<CipherState, CipherState> split() const;

  bool has_key() const noexcept { return cipher_.has_key(); }
  const crypto::Digest& handshake_hash() const noexcept { return h_; }

 private:
  crypto::SecretKey ck_;
  crypto::Digest h_{};
  CipherState cipher_;
};

enum class Pattern : std::uint8_t { NN, XX };

// "Noise_XX_25519_ChaChaPoly_SHA256" and its NN counterpart.
std::string_view protocol_name(Pattern pattern) noexcept;

// The two ciphers after a handshake, oriented for this side.
struct Transport {
  CipherState send;
  CipherState receive;

  error::Result<Bytes> encrypt(ByteView plaintext) { return send.encrypt_with_ad({}, plaintext); }
  error::Result<SecretBytes> decrypt(ByteView message) { return receive.decrypt_with_ad({}, message); }
  error::Status encrypt_into(ByteView plaintext, Bytes& out) { return send.encrypt_with_ad_into({}, plaintext, out); }
  error::Status decrypt_into(ByteView message, SecretBytes& out) {
    return receive.decrypt_with_ad_into({}, message, out);
  }
};

struct HandshakeOptions {
  Pattern pattern = Pattern::XX;
  bool initiator = false;
  ByteView prologue;                               // copied by create
  std::optional<crypto::SecretKey> static_key;     // this side's static private key; XX needs it
  std::optional<crypto::SecretKey> ephemeral_key;  // fixed ephemeral for known-answer tests; else fresh
};

class HandshakeState {
 public:
  // Error 7 when the pattern needs a static key that is missing, or a key fails.
  static error::Result<HandshakeState> create(HandshakeOptions options);

  bool initiator() const noexcept { return initiator_; }
  // True when the next message is ours to write.
  bool is_write_turn() const noexcept;
  // True once every message of the pattern has been written or read.
  bool is_finished() const noexcept;

  // Writes the next message with the payload. Any failure leaves the state
  // failed for good.
  error::Result<Bytes> write_message(ByteView payload);
  // Reads the peer's next message and returns its payload. Any failure leaves
  // the state failed for good.
  error::Result<SecretBytes> read_message(ByteView message);

  // The peer's static public key, once a message has carried it.
  const std::optional<crypto::Key32>& remote_static() const noexcept { return rs_; }
  const crypto::Digest& handshake_hash() const noexcept { return symmetric_.handshake_hash(); }

  // After the last message: the transport ciphers. The handshake state is
  // spent afterwards (its hash and remote key stay readable).
  error::Result<Transport> into_transport();

 private:
  HandshakeState(Pattern pattern, bool initiator, ByteView prologue);

  error::Status write_tokens(Bytes& out);
  error::Status read_tokens(ByteView& in);
  error::Status dh_mix(const crypto::SecretKey& local, const std::optional<crypto::Key32>& remote);
  // A DH token: our ephemeral or static key with their ephemeral or static one.
  error::Status mix_keys(bool our_ephemeral, bool their_ephemeral);

  Pattern pattern_;
  bool initiator_;
  SymmetricState symmetric_;
  std::size_t next_ = 0;  // index of the next message of the pattern
  bool failed_ = false;
  bool spent_ = false;
  std::optional<crypto::SecretKey> s_;
  crypto::Key32 s_pub_{};
  crypto::SecretKey e_;
  crypto::Key32 e_pub_{};
  std::optional<crypto::Key32> rs_;
  std::optional<crypto::Key32> re_;
};

}  // namespace kelm::platform::noise
