/*
 * Opens IPv4 TCP and UDP sockets and accepts connections through raw system calls, with
 * close-on-exec set atomically. Each new descriptor is then handed to an Asio object on the given
 * executor. open_ipv4 pairs open_socket_fd with adopt, and accept_ready does the same for accepted
 * connections. A descriptor that Asio cannot take over is closed, not returned.
 */
#include "platform/system/socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kelm::platform::system {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// `fd` as an Asio socket or acceptor of `protocol`; the descriptor is closed
// when it cannot be taken over.
template <class Socket>
std::optional<Socket> adopt(const asio::any_io_executor& executor, typename Socket::protocol_type protocol, int fd,
                            boost::system::error_code& ec) {
  Socket socket(executor);
  // assign takes ownership only on success, so on failure the raw descriptor is closed here.
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return socket;
}

template <class Socket>
std::optional<Socket> open_ipv4(const asio::any_io_executor& executor, int flags) {
  const auto protocol = Socket::protocol_type::v4();
  // flags join the socket type beside SOCK_CLOEXEC; of the three openers, only the acceptor passes
  // SOCK_NONBLOCK.
  const int fd = open_socket_fd(protocol.family(), protocol.type() | flags, protocol.protocol());
  if (fd < 0) return std::nullopt;
  boost::system::error_code ec;
  return adopt<Socket>(executor, protocol, fd, ec);
}

}  // namespace

int open_socket_fd(int domain, int type, int protocol) { return ::socket(domain, type | SOCK_CLOEXEC, protocol); }

std::optional<tcp::socket> open_tcp_socket(const asio::any_io_executor& executor) {
  return open_ipv4<tcp::socket>(executor, 0);
}

std::optional<tcp::acceptor> open_tcp_acceptor(const asio::any_io_executor& executor) {
  return open_ipv4<tcp::acceptor>(executor, SOCK_NONBLOCK);
}

std::optional<udp::socket> open_udp_socket(const asio::any_io_executor& executor) {
  return open_ipv4<udp::socket>(executor, 0);
}

std::optional<tcp::socket> accept_ready(tcp::acceptor& acceptor, boost::system::error_code& ec, AcceptOptions options) {
  ec = {};
  const int flags = SOCK_CLOEXEC | (options.non_blocking ? SOCK_NONBLOCK : 0);
  for (;;) {
    // When a peer buffer is given, its capacity is the address room offered to accept4. It is then
    // resized to the length the kernel reports.
    socklen_t length = options.peer ? static_cast<socklen_t>(options.peer->capacity()) : 0;
    const int fd = ::accept4(acceptor.native_handle(), options.peer ? options.peer->data() : nullptr,
                             options.peer ? &length : nullptr, flags);
    if (fd >= 0) {
      if (options.peer) options.peer->resize(length);
      return adopt<tcp::socket>(acceptor.get_executor(), tcp::v4(), fd, ec);
    }
    // Interrupted calls retry. Other failures go into ec, with EAGAIN and EWOULDBLOCK both mapped
    // to Asio's would_block, so callers test one value when nothing is pending.
    if (errno == EINTR) continue;
    ec = boost::system::error_code(errno, boost::system::system_category());
    if (errno == EAGAIN || errno == EWOULDBLOCK) ec = asio::error::would_block;
    return std::nullopt;
  }
}

}  // namespace kelm::platform::system
