#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>

#include "error/error.hpp"

// TCP sockets that no program we start can inherit: each is made with
// SOCK_CLOEXEC (and accepted with accept4), never marked afterwards, so a
// child started from another thread meanwhile gets none of them.
namespace kelm::platform::system {

// A new IPv4 stream socket, not yet connected; error 2 when none can be made.
error::Result<boost::asio::ip::tcp::socket> open_tcp_socket(const boost::asio::any_io_executor& executor);

// A new IPv4 listening socket, not yet bound, in non-blocking mode (for
// accept_ready); error 1 when none can be made.
error::Result<boost::asio::ip::tcp::acceptor> open_tcp_acceptor(const boost::asio::any_io_executor& executor);

// Takes one pending connection off `acceptor` without waiting (after its
// wait_read completed). nullopt with `ec` set when there is none
// (would_block) or the accept failed.
std::optional<boost::asio::ip::tcp::socket> accept_ready(boost::asio::ip::tcp::acceptor& acceptor,
                                                         boost::system::error_code& ec);

}  // namespace kelm::platform::system
