#pragma once

// The state of one WebSocket connection, shared by its async side
// (websocket.cpp) and its blocking side (blocking.cpp). Internal to
// platform/websocket: only the two implementation files include it.

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <optional>
#include <string>

#include "platform/websocket/transport.hpp"
#include "platform/websocket/websocket.hpp"

namespace kelm::platform::websocket {

namespace detail {

namespace http = beast::http;
namespace ws = beast::websocket;

// One waiting caller: its completion handler and the id that ties timer and
// cancellation events to this wait and not to a later one.
template <class R>
struct Pending {
  asio::any_completion_handler<void(R)> handler;
  asio::any_io_executor executor;  // the caller's, where it resumes
  std::uint64_t id = 0;

  Pending() = default;
  Pending(Pending&&) noexcept = default;
  // Boost 1.81's any_completion_handler move assignment recurses without end;
  // go through its move constructor and swap instead.
  Pending& operator=(Pending&& o) noexcept {
    asio::any_completion_handler<void(R)> taken(std::move(o.handler));
    handler.swap(taken);
    executor = std::move(o.executor);
    id = o.id;
    return *this;
  }
  explicit operator bool() const noexcept { return static_cast<bool>(handler); }
};

// Completes the caller on its own executor, never inline on our strand.
template <class R>
void complete(Pending<R>& p, R result) {
  asio::any_completion_handler<void(R)> h = std::move(p.handler);
  asio::any_io_executor ex = std::move(p.executor);
  p.handler = nullptr;
  p.executor = nullptr;
  p.id = 0;
  if (!h) return;
  asio::post(ex, [h = std::move(h), result = std::move(result)]() mutable {
    asio::get_associated_cancellation_slot(h).clear();
    std::move(h)(std::move(result));
  });
}

// Now plus `limit`; a limit too long to add never ends.
inline Clock::time_point deadline_after(Duration limit) {
  const auto now = Clock::now();
  if (limit > Duration::zero() && limit >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + limit;
}

inline void arm(asio::steady_timer& timer, Duration limit) { timer.expires_at(deadline_after(limit)); }

}  // namespace detail

using detail::Pending;
using detail::Transport;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

// All state below is touched only on `strand`; the socket is rebound to it, so
// every Beast handler runs there too.
struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  using Strand = asio::strand<asio::any_io_executor>;

  Impl(Strand s, tcp::socket socket);
  static error::Result<std::shared_ptr<Impl>> create(tcp::socket socket);

  // Marks the connection unusable and closes the TCP stream; pending Beast
  // operations then finish at once with an error.
  void fail(error::KelmError e);
  void cancel(std::uint64_t id);

  // A time limit ends the wait of `id` the same way a cancellation does.
  void arm_limit(asio::steady_timer& timer, Duration limit, std::uint64_t id);

  // --- upgrade ---

  void start_client(Pending<error::Status> p, Duration limit);
  void start_server(Pending<error::Status> p, Duration limit);
  void on_request(beast::error_code ec);
  void on_upgrade(beast::error_code ec);

  // --- receive ---

  void start_receive(Pending<error::Result<Bytes>> p, Duration limit, Bytes reuse = {});

  // What a finished read means: nothing for a binary message in `buffer`.
  std::optional<error::KelmError> read_failure(beast::error_code ec) const;
  void on_read(beast::error_code ec);

  // --- send ---

  // Whether `message` may go out now; if so, lets its frame's bytes through.
  error::Status begin_send(ByteView message);
  void start_send(Pending<error::Status> p, ByteView message, Duration limit);
  void on_write(beast::error_code ec);
  void drop();

  Strand strand;
  ws::stream<Transport> stream;
  beast::flat_buffer buffer;
  std::atomic<std::uint64_t> next_id{1};
  std::optional<error::KelmError> fatal;
  bool control_seen = false;
  std::string host, target;
  std::optional<std::string> expected_path;
  std::optional<http::request_parser<http::empty_body>> request;
  Pending<error::Status> upgrader;
  asio::steady_timer receive_timer, send_timer, upgrade_timer;
  bool upgrade_abandoned = false;

  Pending<error::Result<Bytes>> receiver;
  bool reading = false;
  std::optional<error::Result<Bytes>> unclaimed;
  Bytes spare;  // a caller's old message buffer, for the next message

  Pending<error::Status> sender;
  bool send_abandoned = false;
  std::uint64_t send_end = 0;  // the transport's byte count once the frame is out
  bool client = false;
};

}  // namespace kelm::platform::websocket
