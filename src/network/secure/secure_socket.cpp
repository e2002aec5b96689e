/*
 * Builds the secured channel: the control channel's WebSocket upgrades, then a three-message Noise
 * XX handshake bound to a prologue and a single deadline, yielding a SecureSocket that holds the
 * transport ciphers, the peer's static key, its device id and a six-digit pairing code. After
 * that, each plaintext is encrypted into one WebSocket binary message through a reused buffer, and
 * each received message is decrypted through another. Envelopes travel as compact JSON and are
 * checked against the authenticated peer id on arrival. BlockingSecureSocket::take moves the
 * stream, transport and peer id out of a finished SecureSocket, so the same message format
 * continues with blocking calls.
 */
#include "network/secure/secure_socket.hpp"

#include <array>
#include <string>
#include <utility>

#include "platform/log/log.hpp"
#include "platform/async/frame_warning.hpp"
#include "platform/system/failure.hpp"

namespace kelm::network::secure {
namespace {

namespace noise = platform::noise;
namespace async = platform::async;
using async::Clock;
using async::Duration;
using error::KelmError;
using error::Result;
using error::Status;
using tcp = boost::asio::ip::tcp;

// The view borrows the string's characters without copying, so it is valid only while the string
// lives.
ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Time left until `deadline`, or none at all; the maximum deadline never ends.
std::optional<Duration> left_until(Clock::time_point deadline) {
  // The maximum time point means no deadline at all, so it maps to the websocket's no-limit value
  // rather than a subtraction.
  if (deadline == Clock::time_point::max()) return platform::websocket::kNoLimit;
  const auto now = Clock::now();
  // A passed deadline gives nullopt, which the handshake turns into ConnectionInterrupted before
  // the step starts.
  if (now >= deadline) return std::nullopt;
  return deadline - now;
}

// Wipes a string's whole buffer, not only its used part, however the scope
// is left (a cancelled send unwinds through here).
struct WipeOnExit {
  std::string& s;
  ~WipeOnExit() {
    // Wiping the whole capacity also zeroes bytes past size() left by earlier, longer contents.
    platform::crypto::wipe(s.data(), s.capacity());
    s.clear();
  }
};

}  // namespace

async::Task<Result<WebSocket>> control_client_upgrade(tcp::socket socket) {
  auto r = co_await WebSocket::client_upgrade(std::move(socket), std::string(kControlHost), std::string(kControlPath),
                                              async::timing().handshake_step);
  // Every upgrade failure is reported as ConnectionInterrupted, and the underlying error is
  // dropped.
  if (!r) co_return KelmError::ConnectionInterrupted;
  co_return std::move(*r);
}

async::Task<Result<WebSocket>> control_server_upgrade(tcp::socket socket) {
  auto r = co_await WebSocket::server_upgrade(std::move(socket), async::timing().handshake_step, std::nullopt);
  if (!r) co_return KelmError::ConnectionInterrupted;
  co_return std::move(*r);
}

Result<noise::HandshakeState> builder_with_prologue(const security::identity::Identity& identity, bool initiator,
                                                    ByteView prologue) {
  noise::HandshakeOptions options;
  // In XX each side sends its static key during the handshake, so neither needs the other's key in
  // advance; it is learnt only when the handshake ends.
  options.pattern = noise::Pattern::XX;
  options.initiator = initiator;
  options.prologue = prologue;
  options.static_key = identity.private_key;
  auto state = noise::HandshakeState::create(std::move(options));
  // Any failure to build the state is reported as IdentityUnverified.
  if (!state) return KelmError::IdentityUnverified;
  return std::move(*state);
}

std::string pairing_code(ByteView handshake_hash) {
  SecretBytes input;
  input.reserve(kPairingLabel.size() + handshake_hash.size());
  input.insert(input.end(), kPairingLabel.begin(), kPairingLabel.end());
  input.insert(input.end(), handshake_hash.begin(), handshake_hash.end());
  auto digest = platform::crypto::sha256(std::span<const std::uint8_t>(input.data(), input.size()));
  // The first four digest bytes are read big-endian, e.g. 00 00 30 39 gives 12345, which becomes
  // "012345".
  const std::uint32_t n = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                          (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  // Both devices reach the same handshake hash, so they show the same code; the digest is wiped
  // once the number is taken from it.
  platform::crypto::wipe(digest.data(), digest.size());
  // Reduces to six digits, e.g. n = 4294967295 gives 967295.
  std::uint32_t value = n % 1000000;
  std::string code(6, '0');
  // Digits are written from the right, so positions never reached keep their initial '0'.
  for (int i = 5; i >= 0; --i) {
    code[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return code;
}

SecureSocket::SecureSocket(WebSocket stream, noise::Transport transport, const platform::crypto::Key32& remote_static,
                           std::string peer_id, std::string code)
    : stream_(std::move(stream)),
      transport_(std::move(transport)),
      remote_static_(remote_static),
      peer_id_(std::move(peer_id)),
      code_(std::move(code)) {}

async::Task<Result<SecureSocket>> SecureSocket::handshake(WebSocket stream,
                                                          const security::identity::Identity& identity,
                                                          bool initiator) {
  // The deadline is fixed once here, and the whole handshake shares it.
  co_return co_await handshake_until(std::move(stream), identity, initiator, bytes_of(kControlPrologue),
                                     Clock::now() + async::timing().handshake_step);
}

async::Task<Result<SecureSocket>> SecureSocket::handshake_files(WebSocket stream,
                                                                const security::identity::Identity& identity,
                                                                bool initiator) {
  co_return co_await handshake_until(std::move(stream), identity, initiator, bytes_of(kFilesPrologue),
                                     Clock::now() + async::timing().handshake_step);
}

async::Task<Result<SecureSocket>> SecureSocket::handshake_inner(WebSocket stream,
                                                                const security::identity::Identity& identity,
                                                                bool initiator, ByteView prologue) {
  // No deadline is set here, so each step waits without limit unless the stream ends or the caller
  // drops it.
  co_return co_await handshake_until(std::move(stream), identity, initiator, prologue, Clock::time_point::max());
}

// Every step gets what is left of one limit counted from the start, which is
// the same as abandoning the whole handshake when the limit passes.
KELM_ASIO_FRAME_WARNING_OFF
async::Task<Result<SecureSocket>> SecureSocket::handshake_until(WebSocket stream,
                                                                const security::identity::Identity& identity,
                                                                bool initiator, ByteView prologue,
                                                                Clock::time_point deadline) {
  auto built = builder_with_prologue(identity, initiator, prologue);
  if (!built) co_return built.error();
  noise::HandshakeState state = std::move(*built);

  for (int i = 0; i < 3; ++i) {
    // The initiator writes at steps 0 and 2 and reads at step 1, and the responder does the
    // opposite, e.g. initiator i=0 gives (0+1)%2 == 1, a write.
    const bool writes = (i + (initiator ? 1 : 0)) % 2 == 1;
    // The limit is recomputed at each step, so each wait gets only what remains of the shared
    // deadline.
    auto left = left_until(deadline);
    if (!left) co_return KelmError::ConnectionInterrupted;
    if (writes) {
      auto message = state.write_message({});
      if (!message) co_return KelmError::IdentityUnverified;
      // An outgoing message over 1024 bytes is refused before it is sent.
      if (message->size() > kHandshakeBufferSize) co_return KelmError::IdentityUnverified;
      auto sent = co_await stream.send(*message, *left);
      if (!sent) co_return KelmError::ConnectionInterrupted;
    } else {
      auto message = co_await stream.receive(*left);
      if (!message) co_return message.error();  // 2, or 8 for a message that is not binary
      // An oversized incoming message is refused as UnsupportedMessage before the Noise state
      // reads it.
      if (message->size() > kHandshakeBufferSize) co_return KelmError::UnsupportedMessage;
      auto payload = state.read_message(*message);
      if (!payload) co_return KelmError::IdentityUnverified;
      // Handshake payloads are always empty; anything in them is ignored.
    }
  }

  // A completed XX handshake is expected to hold the peer's static key, and without it the
  // connection is refused.
  if (!state.remote_static()) co_return KelmError::IdentityUnverified;
  const platform::crypto::Key32 remote = *state.remote_static();
  // The peer id is derived from the key the handshake proved, so later envelope checks are tied to
  // that key.
  std::string peer = security::identity::device_id(remote);
  // A device that reached its own listening address.
  if (peer == identity.device_id) co_return KelmError::IdentityUnverified;
  // The code comes from the handshake hash, which is read while the state is still a handshake
  // state, before it is turned into the transport.
  std::string code = pairing_code(state.handshake_hash());
  auto transport = state.into_transport();
  if (!transport) co_return KelmError::IdentityUnverified;
  co_return SecureSocket(std::move(stream), std::move(*transport), remote, std::move(peer), std::move(code));
}
KELM_ASIO_FRAME_WARNING_ON

async::Task<Status> SecureSocket::send_bytes(ByteView plaintext) {
  // The size is checked before encryption, so an oversized plaintext sends nothing and leaves the
  // cipher state untouched.
  if (plaintext.size() > kMaxPlaintextSize) co_return KelmError::UnsupportedMessage;
  if (!transport_.encrypt_into(plaintext, sealed_)) co_return KelmError::IdentityUnverified;
  auto sent = co_await stream_.send(sealed_, async::timing().send_limit);
  if (!sent) co_return KelmError::ConnectionInterrupted;
  co_return Status{};
}

async::Task<Result<SecretBytes>> SecureSocket::receive_bytes(Duration limit) {
  // The member buffer is lent to the receive, so its allocation is reused for the incoming
  // ciphertext.
  auto message = co_await stream_.receive(limit, std::move(received_));
  if (!message) co_return message.error();  // 2, or 8 for a message that is not binary
  // Decryption runs without waiting once the whole message is here, so an
  // abandoned receive never leaves the cipher state half-changed.
  auto plaintext = transport_.decrypt(*message);
  // The buffer goes back to the member before the decryption result is checked, so it is kept for
  // the next message either way.
  received_ = std::move(*message);
  if (!plaintext) co_return KelmError::IdentityUnverified;
  co_return std::move(*plaintext);
}

async::Task<Status> SecureSocket::receive_into(SecretBytes& plaintext, Duration limit) {
  // It is cleared first, so an early return on a receive failure leaves it empty.
  plaintext.clear();
  auto message = co_await stream_.receive(limit, std::move(received_));
  if (!message) co_return message.error();
  auto opened = transport_.decrypt_into(*message, plaintext);
  received_ = std::move(*message);
  if (!opened) co_return KelmError::IdentityUnverified;
  co_return Status{};
}

async::Task<Status> SecureSocket::send(protocol::Envelope envelope) {
  std::string json;
  // Declared before the text is assigned, so the buffer is wiped on every exit: a normal return,
  // the catch path, or an abandoned send.
  WipeOnExit wipe{json};
  try {
    json = envelope.to_json();
  } catch (...) {
    platform::log::warning("brackenmoor_kelm::network::secure", "Envelope could not be written",
                           {{"failure", platform::system::current_failure()}});
    co_return KelmError::UnsupportedMessage;
  }
  // The JSON is wiped only after send_bytes finishes, because the guard lives until this coroutine
  // ends.
  co_return co_await send_bytes(bytes_of(json));
}

async::Task<Result<protocol::Envelope>> SecureSocket::receive(Duration limit) {
  auto plaintext = co_await receive_bytes(limit);
  if (!plaintext) co_return plaintext.error();
  // `plaintext` zeroes itself when it goes out of scope.
  std::string_view text(reinterpret_cast<const char*>(plaintext->data()), plaintext->size());
  auto envelope = protocol::Envelope::from_json(text);
  // Every parse refusal is reported as UnsupportedMessage.
  if (!envelope) co_return KelmError::UnsupportedMessage;
  // The envelope's claimed source must match the device id proved in the handshake, and validate's
  // own error is passed on.
  auto valid = envelope->validate(peer_id_);
  if (!valid) co_return valid.error();
  co_return std::move(*envelope);
}

Result<BlockingSecureSocket> BlockingSecureSocket::take(SecureSocket socket,
                                                        std::shared_ptr<const platform::system::Interrupt> interrupt) {
  // Only the stream, transport and peer id carry over, while the remote key, code and buffers stay
  // with the consumed socket.
  auto stream = platform::websocket::BlockingWebSocket::take(std::move(socket.stream_), std::move(interrupt));
  if (!stream) return stream.error();
  return BlockingSecureSocket(std::move(*stream), std::move(socket.transport_), std::move(socket.peer_id_));
}

Status BlockingSecureSocket::send_bytes(ByteView plaintext) {
  if (plaintext.size() > kMaxPlaintextSize) return KelmError::UnsupportedMessage;
  if (!transport_.encrypt_into(plaintext, sealed_)) return KelmError::IdentityUnverified;
  // Sending uses the same send limit as the async socket.
  if (!stream_.send(sealed_, async::timing().send_limit)) return KelmError::ConnectionInterrupted;
  return {};
}

Status BlockingSecureSocket::receive_into(SecretBytes& plaintext, Duration limit) {
  plaintext.clear();
  auto message = stream_.receive(limit);
  if (!message) return message.error();
  // The ciphertext is decrypted straight into the caller's reused buffer.
  if (!transport_.decrypt_into(*message, plaintext)) return KelmError::IdentityUnverified;
  return {};
}

}  // namespace kelm::network::secure
