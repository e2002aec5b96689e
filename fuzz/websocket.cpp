// WebSocket frame reading: the input is everything a peer sends on one real
// loopback TCP connection, after which the peer ends its side. Our side
// upgrades and receives messages until the first error. The first byte picks
// the case: bit 0 set puts a valid upgrade request before the rest, so the
// fuzzer spends its time on frames; bit 1 set makes our side the client, so
// the rest is read as the upgrade answer.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/websocket/websocket.hpp"

namespace asio = boost::asio;
using asio::use_awaitable;
using kelm::platform::websocket::WebSocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kUpgradeRequest =
    "GET /control HTTP/1.1\r\nHost: kelm.local\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// Either side's close resets the connection at once, so a run of many short
// connections leaves no TIME_WAIT behind to use up local ports.
void reset_on_close(tcp::socket& s) {
  boost::system::error_code ignored;
  s.set_option(asio::socket_base::linger(true, 0), ignored);
}

// The peer: writes everything, ends its sending side, then reads and drops
// whatever our side sends until it closes.
asio::awaitable<void> peer(tcp::socket& socket, std::vector<std::uint8_t> bytes) {
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(bytes), asio::redirect_error(use_awaitable, ec));
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::array<std::uint8_t, 4096> sink;
  for (;;) {
    co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
  }
}

asio::awaitable<void> ours(tcp::socket socket, bool client, bool& done) {
  auto upgraded = client ? co_await WebSocket::client_upgrade(std::move(socket), "kelm.local", "/control", 2s)
                         : co_await WebSocket::server_upgrade(std::move(socket), 2s);
  if (upgraded) {
    WebSocket ws = std::move(upgraded).value();
    for (;;) {
      auto message = co_await ws.receive(2s);
      if (!message) break;
      if (message.value().size() > kelm::platform::websocket::kMaxMessageSize) std::abort();
    }
  }
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static asio::io_context io;
  static tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));

  const bool canned_request = (data[0] & 1) != 0;
  const bool client = (data[0] & 2) != 0;
  std::vector<std::uint8_t> bytes;
  if (canned_request && !client) bytes.assign(kUpgradeRequest.begin(), kUpgradeRequest.end());
  bytes.insert(bytes.end(), data + 1, data + size);

  tcp::socket theirs(io);
  theirs.connect(acceptor.local_endpoint());
  tcp::socket mine = acceptor.accept();
  reset_on_close(theirs);
  reset_on_close(mine);

  bool done = false;
  asio::co_spawn(io, ours(std::move(mine), client, done), asio::detached);
  asio::co_spawn(io, peer(theirs, std::move(bytes)), asio::detached);
  while (!done) io.run_one();
  boost::system::error_code ignored;
  theirs.close(ignored);
  io.run();
  io.restart();
  return 0;
}
