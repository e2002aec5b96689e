#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/error.hpp"

namespace kelm::platform::system {
class Interrupt;
}

// WebSocket (RFC 6455) over an already connected TCP stream, with the fixed
// settings both channels use: binary messages only, messages and frames of at
// most 65535 bytes, 128 KiB buffers, unmasked client frames refused.
//
// Errors: a network failure, a stream end, a protocol violation by the peer or
// a time limit is ConnectionInterrupted (2); a text, ping, pong or close where
// a binary message is awaited, or an outgoing message over the limit, is
// UnsupportedMessage (8). After any error the connection is unusable and only
// fit to be dropped.
//
// Cancellation: every operation is an awaitable that honours the cancellation
// slot of the coroutine awaiting it (Asio per-operation cancellation), so it
// can be raced with `||`, run in a parallel group, or co_spawned with a slot
// bound to a caller's token. A cancelled or timed-out operation ends with
// error 2.
namespace kelm::platform::websocket {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Duration = std::chrono::steady_clock::duration;

inline constexpr std::size_t kMaxMessageSize = 65535;
inline constexpr std::size_t kBufferSize = 131072;
// A time limit that never expires.
inline constexpr Duration kNoLimit = Duration::max();

class WebSocket {
 public:
  // Client side: sends the upgrade request for "ws://<host><path>" and waits for
  // the answer, all within `limit`. The host is only written into the request.
  static boost::asio::awaitable<error::Result<WebSocket>> client_upgrade(boost::asio::ip::tcp::socket socket,
                                                                         std::string host, std::string path,
                                                                         Duration limit);
  // Server side: reads the upgrade request and answers it within `limit`. With
  // `path`, a request for any other target is refused; without, any is taken.
  static boost::asio::awaitable<error::Result<WebSocket>> server_upgrade(
      boost::asio::ip::tcp::socket socket, Duration limit, std::optional<std::string> path = std::nullopt);

  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  // Drops the connection (see drop).
  ~WebSocket();

  // Sends one binary message, written and flushed within `limit`. `message`
  // must stay valid until the send ends. A send that runs out of time or is
  // cancelled closes the connection, since a half-written frame cannot be
  // taken back. One send at a time (a second concurrent one is error 9).
  boost::asio::awaitable<error::Status> send(ByteView message, Duration limit);

  // Receives the next whole binary message (fragments joined), waiting at most
  // `limit`. A receive that runs out of time or is cancelled loses nothing: the
  // read goes on in the background and the next receive gets its message.
  // One receiver at a time (a second concurrent one is error 9).
  boost::asio::awaitable<error::Result<Bytes>> receive(Duration limit);
  // The same, with the buffer of an earlier message to hold this one, so a
  // stream of messages allocates nothing per message.
  boost::asio::awaitable<error::Result<Bytes>> receive(Duration limit, Bytes reuse);

  // Closes the TCP connection at once, without a WebSocket closing handshake.
  // Pending operations end with error 2.
  void drop() noexcept;

 private:
  friend class BlockingWebSocket;
  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The connection of a WebSocket driven by blocking calls from one thread of
// the caller's, for a bulk stream, where handing every message between
// threads would cost more than the message's own work. The same settings,
// errors and rules as WebSocket, except that any failure, a receive that runs
// out of time included, leaves the connection unusable. Every call waits at
// most its limit and ends with error 2 once `interrupt` fires, which is the
// one thing another thread may do meanwhile.
class BlockingWebSocket {
 public:
  // Error 9 while an operation of `socket` is still under way.
  static error::Result<BlockingWebSocket> take(WebSocket socket, std::shared_ptr<const system::Interrupt> interrupt);

  BlockingWebSocket(BlockingWebSocket&&) noexcept;
  BlockingWebSocket& operator=(BlockingWebSocket&&) noexcept;
  // Drops the connection.
  ~BlockingWebSocket();

  error::Status send(ByteView message, Duration limit);
  // The next whole binary message; the view lasts until the next receive.
  error::Result<ByteView> receive(Duration limit);

 private:
  BlockingWebSocket(std::shared_ptr<WebSocket::Impl> impl, std::shared_ptr<const system::Interrupt> interrupt);
  std::shared_ptr<WebSocket::Impl> impl_;
  std::shared_ptr<const system::Interrupt> interrupt_;
};

}  // namespace kelm::platform::websocket
