#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <optional>

// Sockets that no program we start can inherit: each is made with
// SOCK_CLOEXEC (and accepted with accept4), never marked afterwards, so a
// child started from another thread meanwhile gets none of them. Every
// socket of the program is opened here; a failure is plain (nullopt or -1),
// and each caller says what it means for its own work.
namespace kelm::platform::system {

// A new socket descriptor of socket(2)'s `domain`, `type` and `protocol`,
// close-on-exec; `type` may add SOCK_NONBLOCK. -1 (errno set) when none can
// be made.
int open_socket_fd(int domain, int type, int protocol);

// A new IPv4 stream socket, not yet connected.
std::optional<boost::asio::ip::tcp::socket> open_tcp_socket(const boost::asio::any_io_executor& executor);

// A new IPv4 listening socket, not yet bound, in non-blocking mode (for
// accept_ready).
std::optional<boost::asio::ip::tcp::acceptor> open_tcp_acceptor(const boost::asio::any_io_executor& executor);

// A new IPv4 datagram socket, not yet bound.
std::optional<boost::asio::ip::udp::socket> open_udp_socket(const boost::asio::any_io_executor& executor);

struct AcceptOptions {
  bool non_blocking = false;                       // the accepted descriptor starts non-blocking
  boost::asio::ip::tcp::endpoint* peer = nullptr;  // receives the connecting side's address
};

// Takes one pending connection off `acceptor` without waiting (after its
// wait_read completed). nullopt with `ec` set when there is none
// (would_block) or the accept failed.
std::optional<boost::asio::ip::tcp::socket> accept_ready(boost::asio::ip::tcp::acceptor& acceptor,
                                                         boost::system::error_code& ec, AcceptOptions options = {});

}  // namespace kelm::platform::system
