#include "platform/system/socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kelm::platform::system {

namespace asio = boost::asio;
using asio::ip::tcp;
using error::KelmError;

error::Result<tcp::socket> open_tcp_socket(const asio::any_io_executor& executor) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return KelmError::ConnectionInterrupted;
  tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return KelmError::ConnectionInterrupted;
  }
  return socket;
}

error::Result<tcp::acceptor> open_tcp_acceptor(const asio::any_io_executor& executor) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return KelmError::PortUnavailable;
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return KelmError::PortUnavailable;
  }
  acceptor.native_non_blocking(true, ec);
  if (ec) return KelmError::PortUnavailable;
  return acceptor;
}

std::optional<tcp::socket> accept_ready(tcp::acceptor& acceptor, boost::system::error_code& ec) {
  ec = {};
  for (;;) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      tcp::socket socket(acceptor.get_executor());
      socket.assign(tcp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
        return std::nullopt;
      }
      return socket;
    }
    if (errno == EINTR) continue;
    ec = boost::system::error_code(errno, boost::system::system_category());
    if (errno == EAGAIN || errno == EWOULDBLOCK) ec = asio::error::would_block;
    return std::nullopt;
  }
}

}  // namespace kelm::platform::system
