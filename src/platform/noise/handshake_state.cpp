/*
 * Runs a Noise NN or XX handshake from per-message token tables. write_message and read_message
 * take turns by the parity of next_, and each walks the current message's tokens in order. E and S
 * add or consume key bytes and feed the handshake hash, DH tokens mix shared secrets into the key,
 * and the payload follows, encrypted once a key exists. Any failure sets failed_ for good.
 * into_transport then splits the state into two ciphers oriented for this side and drops the
 * private keys.
 */
#include <cstring>
#include <utility>

#include "platform/noise/noise.hpp"

namespace kelm::platform::noise {
namespace {

using error::KelmError;

enum class Token : std::uint8_t { E, S, EE, ES, SE };

struct MessagePattern {
  const Token* tokens;
  std::size_t count;
};

constexpr Token kE[] = {Token::E};
constexpr Token kEEe[] = {Token::E, Token::EE};
constexpr Token kEEeSEs[] = {Token::E, Token::EE, Token::S, Token::ES};
constexpr Token kSSe[] = {Token::S, Token::SE};

// NN is: -> e; <- e, ee. XX is: -> e; <- e, ee, s, es; -> s, se. The initiator writes message i
// when i is even.
constexpr MessagePattern kNN[] = {{kE, 1}, {kEEe, 2}};
constexpr MessagePattern kXX[] = {{kE, 1}, {kEEeSEs, 4}, {kSSe, 2}};

std::span<const MessagePattern> messages(Pattern p) {
  switch (p) {
    case Pattern::NN: return kNN;
    case Pattern::XX: return kXX;
  }
  return {};
}

bool needs_static(Pattern p) { return p == Pattern::XX; }

}  // namespace

std::string_view protocol_name(Pattern pattern) noexcept {
  switch (pattern) {
    case Pattern::NN: return "Noise_NN_25519_ChaChaPoly_SHA256";
    case Pattern::XX: return "Noise_XX_25519_ChaChaPoly_SHA256";
  }
  return {};
}

HandshakeState::HandshakeState(Pattern pattern, bool initiator, ByteView prologue)
    : pattern_(pattern), initiator_(initiator), symmetric_(protocol_name(pattern)) {
  // The prologue is hashed in after the protocol name, so both sides must pass the same prologue
  // or the first authenticated payload will not open.
  symmetric_.mix_hash(prologue);
}

error::Result<HandshakeState> HandshakeState::create(HandshakeOptions options) {
  HandshakeState hs(options.pattern, options.initiator, options.prologue);
  // Only XX needs a static key, and its public half is derived here rather than taken from the
  // caller.
  if (needs_static(options.pattern)) {
    if (!options.static_key) return KelmError::IdentityUnverified;
    auto pub = crypto::x25519_public(options.static_key->bytes);
    if (!pub) return KelmError::IdentityUnverified;
    hs.s_ = *options.static_key;
    hs.s_pub_ = *pub;
  }
  // A fixed ephemeral makes the output reproducible; otherwise a fresh pair is generated for each
  // handshake.
  if (options.ephemeral_key) {
    auto pub = crypto::x25519_public(options.ephemeral_key->bytes);
    if (!pub) return KelmError::IdentityUnverified;
    hs.e_ = *options.ephemeral_key;
    hs.e_pub_ = *pub;
  } else {
    auto pair = crypto::x25519_generate();
    if (!pair) return KelmError::IdentityUnverified;
    hs.e_ = pair->private_key;
    hs.e_pub_ = pair->public_key;
  }
  return hs;
}

bool HandshakeState::is_write_turn() const noexcept {
  // The initiator writes the even-numbered messages.
  return !is_finished() && ((next_ % 2 == 0) == initiator_);
}

bool HandshakeState::is_finished() const noexcept { return next_ >= messages(pattern_).size(); }

error::Status HandshakeState::dh_mix(const crypto::SecretKey& local, const std::optional<crypto::Key32>& remote) {
  if (!remote) return KelmError::IdentityUnverified;
  // Fails on a low-order remote key (all-zero shared secret).
  auto shared = crypto::x25519(local.bytes, *remote);
  if (!shared) return KelmError::IdentityUnverified;
  symmetric_.mix_key(shared->bytes);
  return {};
}

namespace {

// "es" is the initiator's ephemeral with the responder's static, so on the
// responder it is our static with their ephemeral; "se" the other way round.
// Whether our key, then theirs, is the ephemeral one.
std::pair<bool, bool> dh_keys(Token t, bool initiator) {
  if (t == Token::EE) return {true, true};
  // On the initiator, ES gives (true == true), so our ephemeral is used with their static. On the
  // responder, ES gives our static with their ephemeral. SE is the mirror: on the initiator it is
  // our static with their ephemeral.
  const bool ours_ephemeral = (t == Token::ES) == initiator;
  return {ours_ephemeral, !ours_ephemeral};
}

}  // namespace

error::Status HandshakeState::write_tokens(Bytes& out) {
  const MessagePattern& m = messages(pattern_)[next_];
  for (std::size_t i = 0; i < m.count; ++i) {
    switch (m.tokens[i]) {
      case Token::E:
        out.insert(out.end(), e_pub_.begin(), e_pub_.end());
        symmetric_.mix_hash(e_pub_);
        break;
      case Token::S: {
        if (!s_) return KelmError::IdentityUnverified;
        // After ee a key is set, so the static public key goes out as 32 bytes plus a 16-byte tag.
        auto sealed = symmetric_.encrypt_and_hash(s_pub_);
        if (!sealed) return sealed.error();
        out.insert(out.end(), sealed->begin(), sealed->end());
        break;
      }
      case Token::EE:
      case Token::ES:
      case Token::SE: {
        const auto [ours, theirs] = dh_keys(m.tokens[i], initiator_);
        KELM_TRY(mix_keys(ours, theirs));
        break;
      }
    }
  }
  return {};
}

error::Status HandshakeState::mix_keys(bool our_ephemeral, bool their_ephemeral) {
  if (!our_ephemeral && !s_) return KelmError::IdentityUnverified;
  // If the remote key is not yet received (re_ or rs_ empty), dh_mix fails.
  return dh_mix(our_ephemeral ? e_ : *s_, their_ephemeral ? re_ : rs_);
}

error::Status HandshakeState::read_tokens(ByteView& in) {
  const MessagePattern& m = messages(pattern_)[next_];
  for (std::size_t i = 0; i < m.count; ++i) {
    switch (m.tokens[i]) {
      case Token::E: {
        if (in.size() < kKeySize) return KelmError::IdentityUnverified;
        crypto::Key32 key{};
        std::memcpy(key.data(), in.data(), kKeySize);
        in = in.subspan(kKeySize);
        re_ = key;
        symmetric_.mix_hash(key);
        break;
      }
      case Token::S: {
        // The expected length follows the writer's rule: 48 bytes once a key exists, 32 before
        // that.
        const std::size_t len = kKeySize + (symmetric_.has_key() ? kTagSize : 0);
        if (in.size() < len) return KelmError::IdentityUnverified;
        auto opened = symmetric_.decrypt_and_hash(in.first(len));
        if (!opened) return opened.error();
        in = in.subspan(len);
        crypto::Key32 key{};
        std::memcpy(key.data(), opened->data(), kKeySize);
        rs_ = key;
        break;
      }
      case Token::EE:
      case Token::ES:
      case Token::SE: {
        const auto [ours, theirs] = dh_keys(m.tokens[i], initiator_);
        KELM_TRY(mix_keys(ours, theirs));
        break;
      }
    }
  }
  return {};
}

error::Result<Bytes> HandshakeState::write_message(ByteView payload) {
  if (failed_ || spent_ || !is_write_turn()) {
    failed_ = true;
    return KelmError::IdentityUnverified;
  }
  failed_ = true;  // cleared only on success
  Bytes out;
  KELM_TRY(write_tokens(out));
  auto sealed = symmetric_.encrypt_and_hash(payload);
  if (!sealed) return sealed.error();
  out.insert(out.end(), sealed->begin(), sealed->end());
  // This is checked after the whole message is built. An oversized payload still fails the
  // handshake for good, and next_ has not moved.
  if (out.size() > kMaxMessageSize) return KelmError::IdentityUnverified;
  ++next_;
  failed_ = false;
  return out;
}

error::Result<SecretBytes> HandshakeState::read_message(ByteView message) {
  // is_finished is checked separately because is_write_turn is also false once the handshake is
  // finished, which would otherwise let a read through.
  if (failed_ || spent_ || is_finished() || is_write_turn() || message.size() > kMaxMessageSize) {
    failed_ = true;
    return KelmError::IdentityUnverified;
  }
  failed_ = true;
  KELM_TRY(read_tokens(message));
  // Whatever read_tokens left unconsumed is the payload.
  auto payload = symmetric_.decrypt_and_hash(message);
  if (!payload) return payload.error();
  ++next_;
  failed_ = false;
  return payload;
}

error::Result<Transport> HandshakeState::into_transport() {
  if (failed_ || spent_ || !is_finished()) return KelmError::IdentityUnverified;
  auto [c1, c2] = symmetric_.split();
  // spent_ blocks any further message and any second split.
  spent_ = true;
  // The private keys are of no further use.
  e_ = crypto::SecretKey{};
  s_.reset();
  // c1 carries initiator-to-responder traffic, so the initiator sends with it and the responder
  // receives with it.
  if (initiator_) return Transport{std::move(c1), std::move(c2)};
  return Transport{std::move(c2), std::move(c1)};
}

}  // namespace kelm::platform::noise
