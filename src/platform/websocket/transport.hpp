#pragma once

// The TCP stream under a WebSocket, with the write guard that lets nothing
// but our own frames out. Internal to platform/websocket.

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/associator.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "platform/system/interrupt.hpp"

namespace kelm::platform::websocket::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Adds what a write took to a count, then completes Beast's own handler. It
// passes on that handler's executor, allocator and cancellation slot, so the
// write runs exactly as it would without it.
template <class Handler>
struct CountingHandler {
  Handler inner;
  std::uint64_t* count;
  void operator()(beast::error_code ec, std::size_t n) {
    *count += n;
    std::move(inner)(ec, n);
  }
};

// The TCP stream under the WebSocket. Every error drops the connection: no
// closing handshake, no close frame. Beast, when it fails a connection (a
// message over the limit, a protocol violation) or answers a peer's close or
// ping, writes a frame of its own and then tears the connection down, waiting
// for the peer to end the TCP stream first. Here only our own bytes are
// written (the upgrade, and the frames of our sends, up to `allowed_end`);
// any other write closes the socket instead, and so does the teardown, at once.
class Transport {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit Transport(tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() noexcept { return socket_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }
  // Beast reports a write that reached the kernel as aborted when a read
  // failed in the meantime (the peer closed right after our last message); the
  // count of bytes the socket took tells the two apart.
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (written_ >= allowed_end_ && asio::buffer_size(buffers) != 0) {
      beast::error_code ignored;
      socket_.close(ignored);
      asio::post(socket_.get_executor(),
                 beast::bind_front_handler(std::forward<Handler>(handler),
                                           beast::error_code(asio::error::connection_aborted), std::size_t{0}));
      return;
    }
    socket_.async_write_some(buffers,
                             CountingHandler<std::decay_t<Handler>>{std::forward<Handler>(handler), &written_});
  }

  // Blocking use (BlockingWebSocket): a call waits for the socket at most
  // until the deadline and ends early once the interrupt fires.
  void set_wait(const system::Interrupt* interrupt, Clock::time_point deadline) noexcept {
    interrupt_ = interrupt;
    deadline_ = deadline;
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    IoVectors iov(buffers);
    if (iov.bytes == 0) return 0;
    for (;;) {
      msghdr msg{};
      msg.msg_iov = iov.v.data();
      msg.msg_iovlen = iov.count;
      const ssize_t n = ::recvmsg(socket_.native_handle(), &msg, MSG_DONTWAIT);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (!wait_after(errno, POLLIN, ec)) return 0;
    }
  }
  // The throwing forms a synchronous stream must have as well.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return or_throw([&](beast::error_code& ec) { return read_some(buffers, ec); });
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    IoVectors iov(buffers);
    if (iov.bytes == 0) return 0;
    if (written_ >= allowed_end_) {
      socket_.close(ec);
      ec = asio::error::connection_aborted;
      return 0;
    }
    for (;;) {
      msghdr msg{};
      msg.msg_iov = iov.v.data();
      msg.msg_iovlen = iov.count;
      const ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        written_ += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
      }
      if (!wait_after(errno, POLLOUT, ec)) return 0;
    }
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return or_throw([&](beast::error_code& ec) { return write_some(buffers, ec); });
  }

  std::uint64_t written() const noexcept { return written_; }
  // Our bytes end at `end` (the byte count once the current frame is out).
  void allow_writes_until(std::uint64_t end) noexcept { allowed_end_ = end; }

 private:
  template <class F>
  static std::size_t or_throw(F f) {
    beast::error_code ec;
    const std::size_t n = f(ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // A buffer sequence as the system's scatter/gather list; Beast passes at
  // most a handful of buffers.
  struct IoVectors {
    static constexpr std::size_t kMax = 16;
    std::array<iovec, kMax> v{};
    std::size_t count = 0;
    std::size_t bytes = 0;
    template <class Buffers>
    explicit IoVectors(const Buffers& buffers) {
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && count < kMax;
           ++it) {
        const auto b = *it;
        if (b.size() == 0) continue;
        v[count].iov_base = const_cast<void*>(static_cast<const void*>(b.data()));
        v[count].iov_len = b.size();
        bytes += b.size();
        ++count;
      }
    }
  };

  // After a failed call: true to try again once the socket is ready, false
  // with `ec` set when the call has failed for good.
  bool wait_after(int err, short events, beast::error_code& ec) {
    if (err == EINTR) return true;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      ec = beast::error_code(err, boost::system::system_category());
      return false;
    }
    switch (system::wait_ready(socket_.native_handle(), events, interrupt_, deadline_)) {
      case system::Readiness::Ready: return true;
      case system::Readiness::TimedOut: ec = asio::error::timed_out; return false;
      case system::Readiness::Interrupted: ec = asio::error::operation_aborted; return false;
      case system::Readiness::Failed: ec = asio::error::bad_descriptor; return false;
    }
    return false;
  }

  tcp::socket socket_;
  std::uint64_t written_ = 0;
  std::uint64_t allowed_end_ = UINT64_MAX;  // the upgrade writes what it must
  const system::Interrupt* interrupt_ = nullptr;
  Clock::time_point deadline_ = Clock::time_point::max();
};

// Bytes of the single unfragmented frame Beast writes for a binary message.
inline std::uint64_t frame_size(std::size_t payload, bool masked) {
  return payload + 2 + (payload > 125 ? 2 : 0) + (masked ? 4 : 0);
}

inline void teardown(beast::role_type, Transport& t, beast::error_code& ec) { t.next_layer().close(ec); }

template <class Handler>
void async_teardown(beast::role_type, Transport& t, Handler&& handler) {
  beast::error_code ec;
  t.next_layer().close(ec);
  asio::post(t.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), ec));
}

}  // namespace kelm::platform::websocket::detail

template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct boost::asio::associator<Associator, kelm::platform::websocket::detail::CountingHandler<Handler>,
                               DefaultCandidate> : Associator<Handler, DefaultCandidate> {
  static auto get(const kelm::platform::websocket::detail::CountingHandler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.inner);
  }
  static auto get(const kelm::platform::websocket::detail::CountingHandler<Handler>& h,
                  const DefaultCandidate& c) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.inner, c);
  }
};
