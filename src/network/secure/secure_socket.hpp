#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "network/protocol/envelope.hpp"
#include "platform/async/executor.hpp"
#include "platform/async/timing.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/noise/noise.hpp"
#include "platform/noise/secret_bytes.hpp"
#include "platform/websocket/websocket.hpp"
#include "security/identity/identity.hpp"

// An authenticated, encrypted message channel over one WebSocket connection:
// a Noise XX handshake with each device's identity key, then one Noise
// transport message per WebSocket binary message.
namespace kelm::network::secure {

using ByteView = std::span<const std::uint8_t>;
using platform::noise::SecretBytes;
using platform::websocket::WebSocket;

// Mixed into every handshake, so the control and file channels can never be
// confused with each other or with another program's Noise traffic. Every
// device must use these exact bytes.
inline constexpr std::string_view kControlPrologue = "tandemquill-control-noise-1";
inline constexpr std::string_view kFilesPrologue = "tandemquill-files-v1";
// Hashed in front of the handshake hash to make the pairing code.
inline constexpr std::string_view kPairingLabel = "tandemquill-pairing-code-v1";
static_assert(kControlPrologue.size() == 27 && kFilesPrologue.size() == 20 && kPairingLabel.size() == 27);

// The control channel's request target; the host is never resolved.
inline constexpr std::string_view kControlHost = "tandemquill.local";
inline constexpr std::string_view kControlPath = "/control";

// The largest Noise transport message fills the largest WebSocket message.
inline constexpr std::size_t kMaxPlaintextSize = platform::noise::kMaxPlaintextSize;  // 65519
inline constexpr std::size_t kHandshakeBufferSize = 1024;

// The control channel's WebSocket upgrades, each within the handshake step
// (10 s); any failure is error 2. The server takes any path and host.
platform::async::Task<error::Result<WebSocket>> control_client_upgrade(boost::asio::ip::tcp::socket socket);
platform::async::Task<error::Result<WebSocket>> control_server_upgrade(boost::asio::ip::tcp::socket socket);

// A Noise_XX_25519_ChaChaPoly_SHA256 handshake state with the identity's
// static key and the prologue; error 7.
error::Result<platform::noise::HandshakeState> builder_with_prologue(const security::identity::Identity& identity,
                                                                     bool initiator, ByteView prologue);

// Six decimal digits, leading zeros kept: SHA-256(label || hash), first four
// bytes big-endian, modulo one million.
std::string pairing_code(ByteView handshake_hash);

// One secured connection, owned by one task. One send and one receive may be
// outstanding at the same time (they use separate cipher states), but never
// two of either; both must be awaited on the same strand.
class SecureSocket {
 public:
  // The control prologue, within the handshake step (10 s): error 2, 7 or 8.
  static platform::async::Task<error::Result<SecureSocket>> handshake(WebSocket stream,
                                                                      const security::identity::Identity& identity,
                                                                      bool initiator);
  // The files prologue, within the handshake step (10 s).
  static platform::async::Task<error::Result<SecureSocket>> handshake_files(
      WebSocket stream, const security::identity::Identity& identity, bool initiator);
  // No time limit of its own.
  static platform::async::Task<error::Result<SecureSocket>> handshake_inner(
      WebSocket stream, const security::identity::Identity& identity, bool initiator, ByteView prologue);

  SecureSocket(SecureSocket&&) noexcept = default;
  SecureSocket& operator=(SecureSocket&&) noexcept = default;
  SecureSocket(const SecureSocket&) = delete;
  SecureSocket& operator=(const SecureSocket&) = delete;

  // Error 8 for more than 65519 bytes (nothing sent), 7, or 2 (failure, or
  // not sent within the send limit of 10 s).
  platform::async::Task<error::Status> send_bytes(ByteView plaintext);
  // The next message's plaintext, waiting at most `limit` (30 s unless told):
  // error 2 (time, stream end, failure), 8 (not binary), 7 (decryption).
  // Abandoning a receive loses nothing.
  platform::async::Task<error::Result<SecretBytes>> receive_bytes(
      platform::async::Duration limit = platform::async::timing().idle_limit);
  // receive_bytes into `plaintext`, whose buffer is kept from message to
  // message; the same errors. Left empty on failure.
  platform::async::Task<error::Status> receive_into(
      SecretBytes& plaintext, platform::async::Duration limit = platform::async::timing().idle_limit);

  // The envelope as compact JSON in one message; error 8 when it is too long.
  platform::async::Task<error::Status> send(protocol::Envelope envelope);
  // The next envelope, read and validated against peer_id(); receive_bytes'
  // errors, or 8.
  platform::async::Task<error::Result<protocol::Envelope>> receive(
      platform::async::Duration limit = platform::async::timing().idle_limit);

  const platform::crypto::Key32& remote_static() const noexcept { return remote_static_; }
  const std::string& peer_id() const noexcept { return peer_id_; }
  const std::string& code() const noexcept { return code_; }

  // Closes the connection at once; pending operations end with error 2.
  void drop() noexcept { stream_.drop(); }

 private:
  friend class BlockingSecureSocket;
  SecureSocket(WebSocket stream, platform::noise::Transport transport, const platform::crypto::Key32& remote_static,
               std::string peer_id, std::string code);

  static platform::async::Task<error::Result<SecureSocket>> handshake_until(
      WebSocket stream, const security::identity::Identity& identity, bool initiator, ByteView prologue,
      platform::async::Clock::time_point deadline);

  WebSocket stream_;
  platform::noise::Transport transport_;
  platform::crypto::Key32 remote_static_{};
  std::string peer_id_;
  std::string code_;
  // Ciphertext buffers kept from message to message, one per direction.
  platform::websocket::Bytes sealed_;
  platform::websocket::Bytes received_;
};

// A secured connection driven by blocking calls from one thread of the
// caller's (platform::websocket::BlockingWebSocket), for a bulk stream: the
// same messages, limits and errors as SecureSocket.
class BlockingSecureSocket {
 public:
  // Error 9 while an operation of `socket` is still under way.
  static error::Result<BlockingSecureSocket> take(SecureSocket socket,
                                                  std::shared_ptr<const platform::system::Interrupt> interrupt);

  BlockingSecureSocket(BlockingSecureSocket&&) noexcept = default;
  BlockingSecureSocket& operator=(BlockingSecureSocket&&) noexcept = default;

  // Error 8 for more than 65519 bytes (nothing sent), 7, or 2.
  error::Status send_bytes(ByteView plaintext);
  // The next message's plaintext into `plaintext`, whose buffer is kept from
  // message to message: error 2, 8 or 7, as SecureSocket::receive_into.
  error::Status receive_into(SecretBytes& plaintext,
                             platform::async::Duration limit = platform::async::timing().idle_limit);

  const std::string& peer_id() const noexcept { return peer_id_; }

 private:
  BlockingSecureSocket(platform::websocket::BlockingWebSocket stream, platform::noise::Transport transport,
                       std::string peer_id)
      : stream_(std::move(stream)), transport_(std::move(transport)), peer_id_(std::move(peer_id)) {}

  platform::websocket::BlockingWebSocket stream_;
  platform::noise::Transport transport_;
  std::string peer_id_;
  platform::websocket::Bytes sealed_;
};

}  // namespace kelm::network::secure
