/*
 * Exercises the WebSocket wrapper over connected loopback TCP pairs. A connection is upgraded
 * either between two of our own ends or between ours and a plain Beast stream, which can send
 * frames ours never would. Each fixture test runs one coroutine on the fixture's io_context
 * through run(), which bounds it in time and rethrows any exception. The tests cover sizes and
 * limits, refusal of frames that are not binary, receives that time out, lose a race or are
 * cancelled without losing data, sends near a peer's end, a blocking thread taking over a
 * connection, and streaming on several threads. The two ends of a handshake or exchange are joined
 * with the `&&` awaitable operator, because each end waits for the other.
 */
#include <array>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/async/thread.hpp"
#include "platform/async/token.hpp"
#include "platform/system/interrupt.hpp"
#include "platform/websocket/websocket.hpp"
#include "support/co_assert.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using asio::use_awaitable;
using kelm::error::KelmError;
using kelm::error::Result;
using kelm::error::Status;
using kelm::platform::system::Interrupt;
using kelm::platform::websocket::BlockingWebSocket;
using kelm::platform::websocket::Bytes;
using kelm::platform::websocket::kMaxMessageSize;
using kelm::platform::websocket::WebSocket;
using tcp = asio::ip::tcp;
using RawStream = beast::websocket::stream<tcp::socket>;
using Clock = std::chrono::steady_clock;

// The time given to handshakes, sends and receives that are expected to finish.
constexpr auto kLimit = 5s;

// Bytes that change from one index to the next: byte i is (i * 31 + 7) mod 256, so byte 0 is 7,
// byte 1 is 38 and byte 9 is 286 mod 256 = 30.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

// Waits on a timer on the current executor, so other coroutines on the same context keep running
// meanwhile.
asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

// A connected pair of TCP sockets on the loopback interface.
struct TcpPair {
  tcp::socket client;
  tcp::socket server;
};

// Binding to port 0 gets a free port. The connect completes before accept is called because the
// kernel queues the connection. The acceptor is closed on return, while the two sockets stay
// connected.
asio::awaitable<TcpPair> tcp_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(use_awaitable);
  co_return TcpPair{std::move(client), std::move(server)};
}

class WebSocketTest : public ::testing::Test {
 protected:
  // Runs a test coroutine on the test's own context, bounded in time.
  void run(std::function<asio::awaitable<void>()> body, Clock::duration limit = 30s) {
    bool done = false;
    std::exception_ptr failure;
    // The context stops once it runs out of work, so a second run() in the same test would do
    // nothing without restart.
    ctx_.restart();
    // The completion handler records the outcome, so the loop below can tell a finished body from
    // one that is still running.
    asio::co_spawn(ctx_, body(), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    const auto deadline = Clock::now() + limit;
    while (!done && Clock::now() < deadline) {
      // When run_one_until returns 0 and the context has stopped, there is no work left. The body
      // is then stuck, and waiting for the deadline would gain nothing.
      if (ctx_.run_one_until(deadline) == 0 && ctx_.stopped()) break;
    }
    ASSERT_TRUE(done) << "test coroutine did not finish";
    if (failure) std::rethrow_exception(failure);
  }

  // Both sides of one upgraded connection.
  asio::awaitable<void> upgraded(std::optional<WebSocket>& server, std::optional<WebSocket>& client,
                                 std::optional<std::string> server_path = std::nullopt,
                                 std::string client_path = "/control") {
    // Both upgrades run together because each side waits for the other's half of the handshake.
    // Only successful results are moved into the out parameters, so a refused upgrade leaves them
    // empty, which the wrong-path test checks.
    auto [c, s] = co_await tcp_pair();
    std::optional<Result<WebSocket>> rs, rc;
    co_await ([&]() -> asio::awaitable<void> {
      rs.emplace(co_await WebSocket::server_upgrade(std::move(s), kLimit, server_path));
    }() && [&]() -> asio::awaitable<void> {
      rc.emplace(co_await WebSocket::client_upgrade(std::move(c), "kelm.local", client_path, kLimit));
    }());
    if (rs->ok()) server.emplace(std::move(**rs));
    if (rc->ok()) client.emplace(std::move(**rc));
  }

  // Our server against a plain Beast client that may break the rules.
  asio::awaitable<void> server_with_raw_client(std::optional<WebSocket>& server, std::optional<RawStream>& raw) {
    auto [c, s] = co_await tcp_pair();
    raw.emplace(std::move(c));
    std::optional<Result<WebSocket>> rs;
    co_await ([&]() -> asio::awaitable<void> {
      rs.emplace(co_await WebSocket::server_upgrade(std::move(s), kLimit));
    }() && raw->async_handshake("kelm.local", "/control", use_awaitable));
    CO_ASSERT_TRUE(rs->ok());
    server.emplace(std::move(**rs));
  }

  // Our client against a plain Beast server.
  asio::awaitable<void> client_with_raw_server(std::optional<WebSocket>& client, std::optional<RawStream>& raw) {
    auto [c, s] = co_await tcp_pair();
    raw.emplace(std::move(s));
    std::optional<Result<WebSocket>> rc;
    co_await ([&]() -> asio::awaitable<void> {
      rc.emplace(co_await WebSocket::client_upgrade(std::move(c), "kelm.local", "/control", kLimit));
    }() && raw->async_accept(use_awaitable));
    CO_ASSERT_TRUE(rc->ok());
    client.emplace(std::move(**rc));
  }

  asio::awaitable<void> ours_with_raw(bool our_server, std::optional<WebSocket>& ours, std::optional<RawStream>& raw) {
    if (our_server) {
      co_await server_with_raw_client(ours, raw);
    } else {
      co_await client_with_raw_server(ours, raw);
    }
  }

  asio::io_context ctx_;
};

// Sizes 0, 1, 4096 and the largest allowed, each sent both ways. Send and receive run together
// because a message of the largest size need not fit the socket buffers before the reader drains
// them.
TEST_F(WebSocketTest, UpgradesAndCarriesBinaryMessagesBothWays) {
  run([&]() -> asio::awaitable<void> {
    std::optional<WebSocket> server, client;
    co_await upgraded(server, client, "/control", "/control");
    CO_ASSERT_TRUE(server && client);
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, kMaxMessageSize}) {
      SCOPED_TRACE(size);
      const Bytes msg = pattern(size);
      for (int dir = 0; dir < 2; ++dir) {
        WebSocket& from = dir == 0 ? *client : *server;
        WebSocket& to = dir == 0 ? *server : *client;
        // Starts as a failure, so a send that never ran cannot pass for one that succeeded.
        Status sent = KelmError::InvalidState;
        std::optional<Result<Bytes>> got;
        co_await ([&]() -> asio::awaitable<void> { sent = co_await from.send(msg, kLimit); }() &&
                               [&]() -> asio::awaitable<void> { got.emplace(co_await to.receive(kLimit)); }());
        EXPECT_TRUE(sent.ok());
        EXPECT_TRUE(got->ok());
        if (got->ok()) {
          EXPECT_EQ(**got, msg);
        }
      }
    }
  });
}

TEST_F(WebSocketTest, WrongPathIsRefused) {
  run([&]() -> asio::awaitable<void> {
    std::optional<WebSocket> server, client;
    // The server expects /files and the client asks for /control. Both sides must fail, and
    // neither is placed.
    co_await upgraded(server, client, "/files", "/control");
    EXPECT_FALSE(server.has_value());
    EXPECT_FALSE(client.has_value());
  });
}

TEST_F(WebSocketTest, UpgradeTimeLimits) {
  run([&]() -> asio::awaitable<void> {
    // A server whose client never sends its request, and a client whose
    // server never answers.
    for (bool server_side : {true, false}) {
      SCOPED_TRACE(server_side ? "server" : "client");
      // The other socket of the pair stays idle, so the side under test never gets a request or an
      // answer. It must give up between 200 ms and 3 s with ConnectionInterrupted.
      auto [c, s] = co_await tcp_pair();
      const auto start = Clock::now();
      Result<WebSocket> r = server_side
                                ? co_await WebSocket::server_upgrade(std::move(s), 200ms)
                                : co_await WebSocket::client_upgrade(std::move(c), "kelm.local", "/control", 200ms);
      const auto took = Clock::now() - start;
      CO_ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), KelmError::ConnectionInterrupted);
      EXPECT_GE(took, 200ms);
      EXPECT_LT(took, 3s);
    }
  });
}

TEST_F(WebSocketTest, OversizedMessagesAreRefused) {
  run([&]() -> asio::awaitable<void> {
    {
      // Ours: refused before anything is written.
      std::optional<WebSocket> server, client;
      co_await upgraded(server, client);
      CO_ASSERT_TRUE(server && client);
      CO_ASSERT_TRUE(server && client);
      // Our own message one byte over the limit is refused with UnsupportedMessage. The 3-byte
      // send that follows still arrives, so nothing of the refused message reached the stream.
      EXPECT_EQ((co_await client->send(pattern(kMaxMessageSize + 1), kLimit)).error(), KelmError::UnsupportedMessage);
      EXPECT_TRUE((co_await client->send(pattern(3), kLimit)).ok());
      auto got = co_await server->receive(kLimit);
      CO_ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, pattern(3));
    }
    {
      // A peer's: a failure of the connection.
      std::optional<WebSocket> server;
      std::optional<RawStream> raw;
      co_await server_with_raw_client(server, raw);
      CO_ASSERT_TRUE(server);
      const Bytes big = pattern(kMaxMessageSize + 1);
      raw->binary(true);
      std::optional<Result<Bytes>> got;
      co_await ([&]() -> asio::awaitable<void> {
        try {
          // The write may fail partway once our side drops the connection, so any exception is
          // ignored. Only the receive result counts, and it is ConnectionInterrupted, not
          // UnsupportedMessage.
          co_await raw->async_write(asio::buffer(big), use_awaitable);
        } catch (const std::exception&) {
        }
      }() && [&]() -> asio::awaitable<void> { got.emplace(co_await server->receive(kLimit)); }());
      CO_ASSERT_FALSE(got->ok());
      EXPECT_EQ(got->error(), KelmError::ConnectionInterrupted);
    }
  });
}

// A peer's message over the limit ends the connection the way every other
// error does: the TCP stream closes, and no close frame (1009) is sent.
TEST_F(WebSocketTest, OversizedPeerMessageDropsTheConnectionWithoutACloseFrame) {
  run([&]() -> asio::awaitable<void> {
    for (bool our_server : {true, false}) {
      SCOPED_TRACE(our_server ? "our server" : "our client");
      std::optional<WebSocket> ours;
      std::optional<RawStream> raw;
      co_await ours_with_raw(our_server, ours, raw);
      CO_ASSERT_TRUE(ours);
      // The header of a final binary frame of 65536 bytes, masked when the
      // peer is the client; the limit is judged on the header alone.
      std::vector<std::uint8_t> header = {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0};
      if (our_server) {
        // In WebSocket framing the top bit of the second byte marks the payload as masked, and the
        // four bytes that follow are the masking key.
        header[1] |= 0x80;
        // One byte at a time: g++ 12 misjudges an initializer-list insert
        // here as a copy out of bounds (-Warray-bounds).
        for (std::uint8_t b : {1, 2, 3, 4}) header.push_back(b);
      }
      tcp::socket& peer = raw->next_layer();
      // Only the header is written and no payload follows, so our side must refuse from the length
      // field alone and not wait for 65536 bytes.
      co_await asio::async_write(peer, asio::buffer(header), use_awaitable);
      auto got = co_await ours->receive(kLimit);
      CO_ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), KelmError::ConnectionInterrupted);
      std::vector<std::uint8_t> heard;
      std::array<std::uint8_t, 64> chunk{};
      // Reads until end of stream or reset. Any byte heard before that, such as a close frame,
      // fails the check below.
      for (;;) {
        auto [ec, n] = co_await peer.async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable));
        heard.insert(heard.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        if (ec) {
          EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
          break;
        }
      }
      EXPECT_TRUE(heard.empty()) << "the peer got " << heard.size() << " bytes, first "
                                 << int(heard.empty() ? 0 : heard[0]);
    }
  });
}

// What a peer puts where a binary message is awaited, on both sides.
TEST_F(WebSocketTest, NonBinaryMessagesAreUnsupported) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(RawStream&)> act;
  };
  const Case cases[] = {
      {"text",
       [](RawStream& r) -> asio::awaitable<void> {
         r.text(true);
         co_await r.async_write(asio::buffer(std::string("hello")), use_awaitable);
       }},
      {"ping", [](RawStream& r) -> asio::awaitable<void> { co_await r.async_ping({}, use_awaitable); }},
      {"pong", [](RawStream& r) -> asio::awaitable<void> { co_await r.async_pong({}, use_awaitable); }},
      {"close",
       [](RawStream& r) -> asio::awaitable<void> {
         co_await r.async_close(beast::websocket::close_code::normal, use_awaitable);
       }},
  };
  // Each case and role gets a new connection inside its own run() call, because every case ends
  // the connection.
  for (const auto& c : cases) {
    for (bool our_server : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (our_server ? " to our server" : " to our client"));
      run([&]() -> asio::awaitable<void> {
        std::optional<WebSocket> ours;
        std::optional<RawStream> raw;
        co_await ours_with_raw(our_server, ours, raw);
        CO_ASSERT_TRUE(ours);
        std::optional<Result<Bytes>> got;
        co_await ([&]() -> asio::awaitable<void> {
          try {
            co_await c.act(*raw);
            // Ping and pong are followed by data that must not be taken.
            raw->binary(true);
            co_await raw->async_write(asio::buffer(pattern(8)), use_awaitable);
          } catch (const std::exception&) {
            // Our side closes the connection.
          }
        }() && [&]() -> asio::awaitable<void> { got.emplace(co_await ours->receive(kLimit)); }());
        CO_ASSERT_FALSE(got->ok());
        EXPECT_EQ(got->error(), KelmError::UnsupportedMessage);
        // The connection is finished.
        EXPECT_FALSE((co_await ours->receive(kLimit)).ok());
      });
    }
  }
}

TEST_F(WebSocketTest, FragmentedMessageIsJoinedEvenAcrossAnAbandonedReceive) {
  run([&]() -> asio::awaitable<void> {
    std::optional<WebSocket> server;
    std::optional<RawStream> raw;
    co_await server_with_raw_client(server, raw);
    CO_ASSERT_TRUE(server);
    raw->binary(true);
    const Bytes whole = pattern(3000);
    // A non-final fragment of 1000 bytes. 1000 + 1500 + 500 make up the 3000-byte whole.
    co_await raw->async_write_some(false, asio::buffer(whole.data(), 1000), use_awaitable);
    // Half a message is there; this receive gives up and must lose nothing.
    auto early = co_await server->receive(100ms);
    CO_ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error(), KelmError::ConnectionInterrupted);
    co_await raw->async_write_some(false, asio::buffer(whole.data() + 1000, 1500), use_awaitable);
    co_await raw->async_write_some(true, asio::buffer(whole.data() + 2500, 500), use_awaitable);
    // The result equals the whole message only if the first fragment, read during the abandoned
    // receive, was kept.
    auto got = co_await server->receive(kLimit);
    CO_ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, whole);
  });
}

TEST_F(WebSocketTest, AbandonedReceivesLoseNothing) {
  run([&]() -> asio::awaitable<void> {
    std::optional<WebSocket> server, client;
    co_await upgraded(server, client);
    CO_ASSERT_TRUE(server && client);
    auto ex = co_await asio::this_coro::executor;

    // 1. Time limit.
    auto r1 = co_await server->receive(50ms);
    // After the time limit passes, the next receive still gets the message sent afterwards.
    EXPECT_EQ(r1.error(), KelmError::ConnectionInterrupted);
    EXPECT_TRUE((co_await client->send(pattern(10), kLimit)).ok());
    auto m1 = co_await server->receive(kLimit);
    CO_ASSERT_TRUE(m1.ok());
    EXPECT_EQ(*m1, pattern(10));

    // 2. Lost a race against another source.
    asio::steady_timer timer(ex, 50ms);
    auto start = Clock::now();
    // `||` gives the index of the operation that finished first. Index 1 means the timer won.
    auto raced = co_await (server->receive(kLimit) || timer.async_wait(use_awaitable));
    EXPECT_EQ(raced.index(), 1u);
    // `||` waits for the loser to finish: the cancellation must reach it.
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_TRUE((co_await client->send(pattern(20), kLimit)).ok());
    EXPECT_TRUE((co_await client->send(pattern(30), kLimit)).ok());
    // The message arrives while nobody waits: it is kept for the next receive.
    co_await sleep_for(50ms);
    auto m2 = co_await server->receive(kLimit);
    auto m3 = co_await server->receive(kLimit);
    CO_ASSERT_TRUE(m2.ok() && m3.ok());
    EXPECT_EQ(*m2, pattern(20));
    EXPECT_EQ(*m3, pattern(30));

    // 3. Cancelled through a slot bound by the caller.
    asio::cancellation_signal signal;
    std::optional<Result<Bytes>> cancelled;
    // The receive runs as its own task with a cancellation slot, so the signal can reach it while
    // it waits.
    asio::co_spawn(ex, server->receive(kLimit),
                   asio::bind_cancellation_slot(
                       signal.slot(), [&](std::exception_ptr, Result<Bytes> r) { cancelled.emplace(std::move(r)); }));
    co_await sleep_for(20ms);
    start = Clock::now();
    // Terminal cancellation is sent after 20 ms, when the receive is certainly waiting.
    signal.emit(asio::cancellation_type::terminal);
    while (!cancelled) co_await sleep_for(1ms);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(cancelled->error(), KelmError::ConnectionInterrupted);
    EXPECT_TRUE((co_await client->send(pattern(40), kLimit)).ok());
    auto m4 = co_await server->receive(kLimit);
    CO_ASSERT_TRUE(m4.ok());
    EXPECT_EQ(*m4, pattern(40));
  });
}

// How a session races a receive against its cancellation token.
TEST_F(WebSocketTest, RacesAgainstACancellationToken) {
  run([&]() -> asio::awaitable<void> {
    std::optional<WebSocket> server, client;
    co_await upgraded(server, client);
    CO_ASSERT_TRUE(server && client);
    auto ex = co_await asio::this_coro::executor;
    {
      // The receive wins.
      kelm::platform::async::CancellationToken token;
      EXPECT_TRUE((co_await client->send(pattern(7), kLimit)).ok());
      // The message is already on its way, so the receive wins with index 0.
      auto r = co_await (server->receive(kLimit) || token.cancelled());
      CO_ASSERT_TRUE(r.index() == 0);
      EXPECT_EQ(*std::get<0>(r), pattern(7));
    }
    {
      // The token wins; the message sent afterwards is not lost.
      kelm::platform::async::CancellationToken token;
      // The copy of the token in the lambda cancels it after 20 ms, while the receive below waits.
      asio::co_spawn(
          ex,
          [token]() -> asio::awaitable<void> {
            co_await sleep_for(20ms);
            token.cancel();
          },
          asio::detached);
      const auto start = Clock::now();
      auto r = co_await (server->receive(kLimit) || token.cancelled());
      EXPECT_EQ(r.index(), 1u);
      EXPECT_LT(Clock::now() - start, 1s);
      EXPECT_TRUE((co_await client->send(pattern(8), kLimit)).ok());
      auto m = co_await server->receive(kLimit);
      CO_ASSERT_TRUE(m.ok());
      EXPECT_EQ(*m, pattern(8));
    }
  });
}

TEST_F(WebSocketTest, UnmaskedClientFrameIsRefused) {
  run([&]() -> asio::awaitable<void> {
    auto [c, s] = co_await tcp_pair();
    std::optional<Result<WebSocket>> rs;
    co_await ([&]() -> asio::awaitable<void> {
      rs.emplace(co_await WebSocket::server_upgrade(std::move(s), kLimit));
    }() && [&]() -> asio::awaitable<void> {
      // A handshake written out by hand, so the raw socket can send frames without a mask
      // afterwards. The response is read up to its blank line and not checked.
      const std::string request =
          "GET /control HTTP/1.1\r\nHost: kelm.local\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
      co_await asio::async_write(c, asio::buffer(request), use_awaitable);
      asio::streambuf response;
      co_await asio::async_read_until(c, response, "\r\n\r\n", use_awaitable);
    }());
    CO_ASSERT_TRUE(rs->ok());
    WebSocket server = std::move(**rs);
    // A final binary frame of three bytes, without the mask a client must use.
    const std::uint8_t frame[] = {0x82, 0x03, 'a', 'b', 'c'};
    co_await asio::async_write(c, asio::buffer(frame), use_awaitable);
    // The raw client keeps its end open: the failure is reported all the same.
    const auto start = Clock::now();
    // The raw client neither closes nor sends more. The refusal must still come from the frame
    // itself, within 1 s.
    auto got = co_await server.receive(kLimit);
    EXPECT_LT(Clock::now() - start, 1s);
    CO_ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), KelmError::ConnectionInterrupted);
  });
}

TEST_F(WebSocketTest, DropClosesWithoutClosingHandshake) {
  run([&]() -> asio::awaitable<void> {
    std::optional<WebSocket> server, client;
    co_await upgraded(server, client);
    CO_ASSERT_TRUE(server && client);
    auto ex = co_await asio::this_coro::executor;
    // A receive pending on the dropped side ends too.
    std::optional<Result<Bytes>> pending;
    // This receive is pending on the client when the client is dropped. Its handler records how it
    // ended.
    asio::co_spawn(ex, client->receive(kLimit),
                   [&](std::exception_ptr, Result<Bytes> r) { pending.emplace(std::move(r)); });
    co_await sleep_for(20ms);
    // After drop, the peer's receive, the pending receive and any later send on the dropped side
    // all end with ConnectionInterrupted.
    client->drop();
    // The peer sees the stream end (error 2), not a close message (error 8).
    auto got = co_await server->receive(kLimit);
    CO_ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), KelmError::ConnectionInterrupted);
    while (!pending) co_await sleep_for(1ms);
    EXPECT_EQ(pending->error(), KelmError::ConnectionInterrupted);
    EXPECT_EQ((co_await client->send(pattern(1), kLimit)).error(), KelmError::ConnectionInterrupted);
  });
}

// The peer ends its side right after it got what it waited for (a deny, say):
// our read sees the end before our write's completion runs. The message did
// go out, so the send succeeds.
TEST_F(WebSocketTest, ASendThatWentOutSucceedsEvenWhenThePeerHasAlreadyEnded) {
  run([&]() -> asio::awaitable<void> {
    // Client frames carry a mask, so both roles and both short header forms.
    for (bool ours_is_client : {false, true})
      for (std::size_t size : {std::size_t{3}, std::size_t{300}}) {
        SCOPED_TRACE(testing::Message() << "client " << ours_is_client << " size " << size);
        std::optional<WebSocket> ours;
        std::optional<RawStream> raw;
        // ours_with_raw takes "our server" as its flag, so !ours_is_client picks the role. Sizes 3
        // and 300 give the two short forms of the length header.
        co_await ours_with_raw(!ours_is_client, ours, raw);
        CO_ASSERT_TRUE(ours && raw);
        // Only the raw side's sending half is shut, so it can still read what we send.
        raw->next_layer().shutdown(tcp::socket::shutdown_send);
        // This sleep blocks the whole context thread, so no coroutine reads before the end has
        // arrived.
        std::this_thread::sleep_for(20ms);  // the end is in our kernel before we read
        auto ex = co_await asio::this_coro::executor;
        std::optional<Result<Bytes>> got;
        std::optional<Status> sent;
        const Bytes msg = pattern(size);
        // Both are started together. The receive sees the end of the stream, while the send must
        // still report success because its bytes went out.
        asio::co_spawn(ex, ours->receive(kLimit),
                       [&](std::exception_ptr, Result<Bytes> r) { got.emplace(std::move(r)); });
        asio::co_spawn(ex, ours->send(msg, kLimit), [&](std::exception_ptr, Status st) { sent.emplace(st); });
        while (!got || !sent) co_await sleep_for(1ms);
        EXPECT_EQ(got->error(), KelmError::ConnectionInterrupted);
        EXPECT_TRUE(sent->ok());
        beast::flat_buffer buffer;
        // The raw side reads the message to show it was really delivered.
        co_await raw->async_read(buffer, use_awaitable);
        const auto data = buffer.cdata();
        const auto* p = static_cast<const std::uint8_t*>(data.data());
        EXPECT_EQ(Bytes(p, p + data.size()), msg);
      }
  });
}

TEST_F(WebSocketTest, SendTimeLimit) {
  run([&]() -> asio::awaitable<void> {
    std::optional<WebSocket> server, client;
    co_await upgraded(server, client);
    CO_ASSERT_TRUE(server && client);
    // The server never reads; once the socket buffers are full a send must
    // give up within its limit.
    const Bytes msg = pattern(kMaxMessageSize);
    Status last;
    int sent = 0;
    // The server never reads, so sends of the largest size fill the buffers. At most 2000 tries
    // are made before one must time out at 200 ms.
    for (; sent < 2000; ++sent) {
      last = co_await client->send(msg, 200ms);
      if (!last.ok()) break;
    }
    CO_ASSERT_FALSE(last.ok());
    EXPECT_EQ(last.error(), KelmError::ConnectionInterrupted);
    // Once a send has timed out the connection is finished, so even a 1-byte send with the full
    // limit fails.
    EXPECT_EQ((co_await client->send(pattern(1), kLimit)).error(), KelmError::ConnectionInterrupted);
  });
}

TEST_F(WebSocketTest, OneReceiverAtATime) {
  run([&]() -> asio::awaitable<void> {
    std::optional<WebSocket> server, client;
    co_await upgraded(server, client);
    CO_ASSERT_TRUE(server && client);
    auto ex = co_await asio::this_coro::executor;
    std::optional<Result<Bytes>> first;
    asio::co_spawn(ex, server->receive(kLimit),
                   [&](std::exception_ptr, Result<Bytes> r) { first.emplace(std::move(r)); });
    co_await sleep_for(20ms);
    // A second receive while the first is pending is refused at once with InvalidState. The first
    // still gets the message sent afterwards.
    EXPECT_EQ((co_await server->receive(kLimit)).error(), KelmError::InvalidState);
    EXPECT_TRUE((co_await client->send(pattern(5), kLimit)).ok());
    while (!first) co_await sleep_for(1ms);
    CO_ASSERT_TRUE(first->ok());
    EXPECT_EQ(**first, pattern(5));
  });
}

// What the blocking side saw, on its own thread.
struct BlockingSeen {
  std::optional<Result<Bytes>> received;
  std::optional<Status> sent_long, sent_short;
  std::optional<KelmError> late;
};

// Copies the viewed bytes into an owned Bytes, or passes the error through, so what the worker
// thread saw can be handed back and checked.
Result<Bytes> copied(const Result<kelm::platform::websocket::ByteView>& r) {
  if (!r) return r.error();
  return Bytes(r->begin(), r->end());
}

// A connection taken over by a blocking thread after the async side read
// from it: the message already on its way is not lost, messages go both ways
// in both roles (the client's frames masked), and a receive that runs out of
// time is error 2.
TEST_F(WebSocketTest, BlockingSideTakesOverWithoutLosingAMessage) {
  for (bool take_server : {true, false}) {
    SCOPED_TRACE(take_server ? "server taken" : "client taken");
    run([&]() -> asio::awaitable<void> {
      std::optional<WebSocket> server, client;
      co_await upgraded(server, client);
      CO_ASSERT_TRUE(server && client);
      WebSocket& mine = take_server ? *server : *client;
      WebSocket& peer = take_server ? *client : *server;
      // Two messages are sent, but only the first is read on the async side. The second may
      // already be partly read there, and take must carry it over.
      CO_ASSERT_TRUE((co_await peer.send(pattern(100), kLimit)).ok());
      CO_ASSERT_TRUE((co_await peer.send(pattern(kMaxMessageSize), kLimit)).ok());
      auto first = co_await mine.receive(kLimit);
      CO_ASSERT_TRUE(first.ok());
      EXPECT_EQ(*first, pattern(100));

      // take consumes `mine`. The blocking object is moved into the job, so it lives and is used
      // only on the worker thread.
      auto taken = BlockingWebSocket::take(std::move(mine), Interrupt::create());
      CO_ASSERT_TRUE(taken.ok());
      // Order: receive the pending large message, send a long message and then a short one, then a
      // receive with 50 ms that has nothing to get. `late` is InvalidState if that last receive
      // unexpectedly succeeds.
      auto job = [b = std::move(*taken)](const auto&) mutable {
        BlockingSeen s;
        s.received = copied(b.receive(kLimit));
        s.sent_long = b.send(pattern(kMaxMessageSize), kLimit);
        s.sent_short = b.send(pattern(1), kLimit);
        auto none = b.receive(50ms);
        s.late = none ? KelmError::InvalidState : none.error();
        return s;
      };
      std::optional<BlockingSeen> seen;
      std::optional<Result<Bytes>> long_one, short_one;
      // The peer receives at the same time, since a blocking send of the largest size may wait
      // until the peer reads.
      co_await ([&]() -> asio::awaitable<void> {
        if (auto r = co_await kelm::platform::async::run_on_thread("kelm-test", std::move(job))) seen = std::move(*r);
      }() && [&]() -> asio::awaitable<void> {
        long_one.emplace(co_await peer.receive(kLimit));
        short_one.emplace(co_await peer.receive(kLimit));
      }());
      CO_ASSERT_TRUE(seen && seen->received && seen->received->ok());
      EXPECT_EQ(**seen->received, pattern(kMaxMessageSize));
      EXPECT_TRUE(seen->sent_long->ok() && seen->sent_short->ok());
      EXPECT_EQ(seen->late, KelmError::ConnectionInterrupted);
      CO_ASSERT_TRUE(long_one->ok() && short_one->ok());
      EXPECT_EQ(**long_one, pattern(kMaxMessageSize));
      EXPECT_EQ(**short_one, pattern(1));
    });
  }
}

TEST_F(WebSocketTest, BlockingSideRefusalsAndInterrupt) {
  run([&]() -> asio::awaitable<void> {
    std::optional<WebSocket> server, client;
    co_await upgraded(server, client);
    CO_ASSERT_TRUE(server && client);

    // A read still under way for the async side cannot be taken over.
    EXPECT_EQ((co_await server->receive(10ms)).error(), KelmError::ConnectionInterrupted);
    EXPECT_EQ(BlockingWebSocket::take(std::move(*server), Interrupt::create()).error(), KelmError::InvalidState);

    // On a new connection: an over-long message is refused with nothing
    // sent, and the next one goes; a receive without limit ends at once when
    // the interrupt fires.
    server.reset();
    client.reset();
    co_await upgraded(server, client);
    CO_ASSERT_TRUE(server && client);
    auto interrupt = Interrupt::create();
    auto taken = BlockingWebSocket::take(std::move(*client), interrupt);
    CO_ASSERT_TRUE(taken.ok());
    std::optional<Status> too_long, fine;
    std::optional<KelmError> interrupted;
    // Set just before the receive with no limit, so the firer waits for it and 50 ms more. The
    // interrupt then lands while the receive is blocked, not before it starts.
    std::atomic<bool> receiving{false};
    auto job = [&, b = std::move(*taken)](const auto&) mutable {
      too_long = b.send(pattern(kMaxMessageSize + 1), kLimit);
      fine = b.send(pattern(3), kLimit);
      receiving = true;
      auto r = b.receive(kelm::platform::websocket::kNoLimit);
      interrupted = r ? KelmError::InvalidState : r.error();
      return 0;
    };
    std::optional<Result<Bytes>> got;
    auto started = Clock::now();
    co_await ([&]() -> asio::awaitable<void> {
      (void)co_await kelm::platform::async::run_on_thread("kelm-test", std::move(job));
    }() && [&]() -> asio::awaitable<void> { got.emplace(co_await server->receive(kLimit)); }() &&
                        [&]() -> asio::awaitable<void> {
      while (!receiving) co_await sleep_for(1ms);
      co_await sleep_for(50ms);
      // Timing restarts at the moment of the fire. All three branches must finish within 2 s of
      // it.
      started = Clock::now();
      interrupt->fire();
    }());
    EXPECT_LT(Clock::now() - started, 2s);
    // The oversized send is refused, and the 3-byte one is sent and arrives at the server as the
    // first and only message, so nothing of the refused one went out.
    EXPECT_EQ(too_long, Status(KelmError::UnsupportedMessage));
    EXPECT_EQ(fine, Status());
    EXPECT_EQ(interrupted, KelmError::ConnectionInterrupted);
    CO_ASSERT_TRUE(got && got->ok());
    EXPECT_EQ(**got, pattern(3));
  });
}

// A text message where the blocking side awaits a binary one ends the
// connection with error 8, as on the async side.
TEST_F(WebSocketTest, BlockingSideRefusesATextMessage) {
  run([&]() -> asio::awaitable<void> {
    std::optional<WebSocket> ours;
    std::optional<RawStream> raw;
    co_await server_with_raw_client(ours, raw);
    CO_ASSERT_TRUE(ours);
    // The text message is written before the takeover, so the blocking receive finds it. The
    // receive after that must fail as well.
    raw->text(true);
    co_await raw->async_write(asio::buffer(std::string("hello")), use_awaitable);
    auto taken = BlockingWebSocket::take(std::move(*ours), Interrupt::create());
    CO_ASSERT_TRUE(taken.ok());
    auto job = [b = std::move(*taken)](const auto&) mutable {
      auto first = b.receive(kLimit);
      auto again = b.receive(kLimit);
      // The pair holds the first receive's error and whether the second receive succeeded, which
      // must be false.
      return std::pair(first ? KelmError::InvalidState : first.error(), again.ok());
    };
    auto r = co_await kelm::platform::async::run_on_thread("kelm-test", std::move(job));
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, KelmError::UnsupportedMessage);
    EXPECT_FALSE(r->second);
  });
}

// Both directions at once on several threads, with receives that keep giving
// up half-way: every message arrives once, in order.
TEST(WebSocketThreads, StreamsBothWaysWhileReceivesAreAbandoned) {
  // With four pool threads and a strand for each task, both senders and both receivers on the two
  // WebSockets really run in parallel. Each direction carries 300 messages.
  asio::thread_pool pool(4);
  constexpr int kCount = 300;
  auto body = [&]() -> asio::awaitable<void> {
    auto [c, s] = co_await tcp_pair();
    std::optional<Result<WebSocket>> rs, rc;
    co_await ([&]() -> asio::awaitable<void> {
      rs.emplace(co_await WebSocket::server_upgrade(std::move(s), kLimit));
    }() && [&]() -> asio::awaitable<void> {
      rc.emplace(co_await WebSocket::client_upgrade(std::move(c), "kelm.local", "/control", kLimit));
    }());
    CO_ASSERT_TRUE(rs->ok() && rc->ok());
    WebSocket server = std::move(**rs), client = std::move(**rc);
    auto sender = [](WebSocket& ws, std::uint8_t tag) -> asio::awaitable<void> {
      for (int i = 0; i < kCount; ++i) {
        // Sizes run from 1 to 9000 bytes before the extra byte is added. For example, i = 10 gives
        // 9770 mod 9000 = 770 + 1 = 771, then 772 with the index byte. Byte 0 is overwritten with
        // the direction tag.
        Bytes m = pattern(1 + (i * 977) % 9000);
        m[0] = tag;
        m.push_back(static_cast<std::uint8_t>(i));
        if (!(co_await ws.send(m, kLimit)).ok()) {
          ADD_FAILURE() << "send " << i;
          co_return;
        }
      }
    };
    auto receiver = [](WebSocket& ws, std::uint8_t tag) -> asio::awaitable<void> {
      int next = 0, abandoned = 0, attempt = 0;
      while (next < kCount) {
        // Mostly receives that give up at once, whether or not a read is under way.
        auto r = co_await ws.receive(++attempt % 4 != 0 ? Clock::duration::zero() : kLimit);
        if (!r.ok()) {
          if (r.error() != KelmError::ConnectionInterrupted || ++abandoned > 100000) {
            ADD_FAILURE() << "receive failed at " << next;
            co_return;
          }
          continue;
        }
        // Built the same way the sender builds message `next`. A match means each message came
        // once, in order, with nothing lost from the abandoned receives.
        Bytes expect = pattern(1 + (next * 977) % 9000);
        expect[0] = tag;
        expect.push_back(static_cast<std::uint8_t>(next));
        if (*r != expect) {
          ADD_FAILURE() << "message " << next << " differs";
          co_return;
        }
        ++next;
      }
    };
    auto ex = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(ex);
    // Each side's sender and receiver run as separate tasks.
    co_await (asio::co_spawn(asio::make_strand(ex), sender(client, 1), use_awaitable) &&
              asio::co_spawn(asio::make_strand(ex), receiver(server, 1), use_awaitable) &&
              asio::co_spawn(asio::make_strand(ex), sender(server, 2), use_awaitable) &&
              asio::co_spawn(strand, receiver(client, 2), use_awaitable));
  };
  // The body runs on a strand of the pool. The future bounds the whole test at 60 s, and get()
  // rethrows any exception from the body.
  auto done = asio::co_spawn(asio::make_strand(pool), body(), asio::use_future);
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  done.get();
  pool.join();
}

}  // namespace
