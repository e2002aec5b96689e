// Every socket the program opens or accepts is close-on-exec from its first
// moment, and non-blocking exactly where its caller asked.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/socket.hpp"

namespace {

namespace asio = boost::asio;
namespace sys = kelm::platform::system;
using tcp = asio::ip::tcp;

// Close-on-exec is a descriptor flag, read with F_GETFD. Non-blocking is a file status flag, read
// with F_GETFL.
bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool non_blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// The requested type never includes SOCK_CLOEXEC, so open_socket_fd must add close-on-exec itself.
// SOCK_NONBLOCK, when given, must show up, and otherwise must not. This is checked for stream,
// datagram and netlink sockets.
TEST(Socket, EveryDescriptorIsCloseOnExecAndBlocksAsAsked) {
  struct Row {
    const char* name;
    int domain, type, protocol;
  };
  const std::vector<Row> rows = {
      {"stream", AF_INET, SOCK_STREAM, 0},
      {"datagram", AF_INET, SOCK_DGRAM, 0},
      {"netlink", AF_NETLINK, SOCK_RAW, NETLINK_ROUTE},
  };
  for (const auto& row : rows)
    for (bool nonblock : {false, true}) {
      const int fd = sys::open_socket_fd(row.domain, row.type | (nonblock ? SOCK_NONBLOCK : 0), row.protocol);
      ASSERT_GE(fd, 0) << row.name;
      EXPECT_TRUE(close_on_exec(fd)) << row.name;
      EXPECT_EQ(non_blocking(fd), nonblock) << row.name;
      ::close(fd);
    }

  asio::io_context io;
  auto stream = sys::open_tcp_socket(io.get_executor());
  auto acceptor = sys::open_tcp_acceptor(io.get_executor());
  auto datagram = sys::open_udp_socket(io.get_executor());
  // The three asio wrappers differ: the TCP stream blocks, while the acceptor must be non-blocking
  // so that accept_ready returns at once.
  ASSERT_TRUE(stream && acceptor && datagram);
  EXPECT_TRUE(close_on_exec(stream->native_handle()));
  EXPECT_FALSE(non_blocking(stream->native_handle()));
  EXPECT_TRUE(close_on_exec(acceptor->native_handle()));
  EXPECT_TRUE(non_blocking(acceptor->native_handle())) << "accept_ready must never wait";
  EXPECT_TRUE(close_on_exec(datagram->native_handle()));
}

TEST(Socket, AcceptReadyTakesOnlyWhatIsPendingAndTellsWhoConnected) {
  asio::io_context io;
  auto acceptor = sys::open_tcp_acceptor(io.get_executor());
  ASSERT_TRUE(acceptor);
  acceptor->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acceptor->listen();
  const auto at = acceptor->local_endpoint();

  boost::system::error_code ec;
  // With no connection pending, accept_ready returns nothing at once and sets would_block instead
  // of waiting.
  EXPECT_FALSE(sys::accept_ready(*acceptor, ec));
  EXPECT_EQ(ec, asio::error::would_block);

  for (bool nonblock : {false, true}) {
    tcp::socket client(io);
    client.connect(at);
    tcp::endpoint peer;
    std::optional<tcp::socket> accepted;
    // A connection may still be on its way to the queue, so this tries up to 200 times, 5 ms
    // apart, for about 1 s in all.
    for (int i = 0; i < 200 && !accepted; ++i) {
      // The peer address is handed back through the pointer in the options. The accepted socket's
      // non-blocking mode follows the flag, separately from the acceptor's own mode.
      accepted = sys::accept_ready(*acceptor, ec, {.non_blocking = nonblock, .peer = &peer});
      if (!accepted) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(accepted) << ec.message();
    EXPECT_TRUE(close_on_exec(accepted->native_handle()));
    EXPECT_EQ(non_blocking(accepted->native_handle()), nonblock);
    EXPECT_EQ(peer, client.local_endpoint());
    EXPECT_EQ(accepted->remote_endpoint(), client.local_endpoint());
  }
}

}  // namespace
