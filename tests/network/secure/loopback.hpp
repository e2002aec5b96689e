#pragma once

#include "support/co_assert.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "platform/async/executor.hpp"
#include "platform/async/timing.hpp"

namespace kelm::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The tests' durations: every limit of the timing record a tenth of its
// real length, set before any test reads it.
class ScaledTiming : public ::testing::Environment {
 public:
  explicit ScaledTiming(double factor) : factor_(factor) {}
  void SetUp() override { platform::async::set_timing(platform::async::Timing{}.scaled_down(factor_)); }

 private:
  double factor_;
};

// A listening socket on 127.0.0.1, opened close-on-exec like everything the
// program itself opens.
inline tcp::acceptor loopback_acceptor(const asio::any_io_executor& ex) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  tcp::acceptor acceptor(ex);
  acceptor.assign(tcp::v4(), fd);
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acceptor.listen();
  return acceptor;
}

inline tcp::socket cloexec_socket(const asio::any_io_executor& ex) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  tcp::socket s(ex);
  s.assign(tcp::v4(), fd);
  return s;
}

// A connected pair of TCP sockets on the loopback interface.
struct TcpPair {
  tcp::socket client;
  tcp::socket server;
};

inline platform::async::Task<TcpPair> tcp_pair() {
  auto ex = co_await asio::this_coro::executor;
  auto acceptor = loopback_acceptor(ex);
  auto client = cloexec_socket(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  ::fcntl(server.native_handle(), F_SETFD, FD_CLOEXEC);
  co_return TcpPair{std::move(client), std::move(server)};
}

inline platform::async::Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace kelm::test
