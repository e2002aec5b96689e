/*
 * Exercises the encrypted socket layer end to end over loopback TCP connections. Each test builds
 * upgraded WebSocket ends, runs the handshake on both sides at once, and then checks what the
 * resulting SecureSocket pair sends, receives and refuses. upgraded_pair feeds secured_pair, so a
 * test gets two authenticated sockets from one await. Some tests instead put a hand-driven relay
 * or a raw WebSocket peer between the ends to feed the handshake or the data phase chosen bytes.
 * Failures are compared as KelmError values, wrapped in std::optional so that an unexpected
 * success prints as nullopt.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "network/protocol/recent_ids.hpp"
#include "network/secure/loopback.hpp"
#include "network/secure/secure_socket.hpp"
#include "platform/system/uuid.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
namespace secure = kelm::network::secure;
namespace protocol = kelm::network::protocol;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using kelm::error::KelmError;
using kelm::error::Result;
using kelm::error::Status;
using kelm::platform::async::Task;
using kelm::platform::async::timing;
using kelm::platform::websocket::Bytes;
using kelm::platform::websocket::WebSocket;
using kelm::security::identity::Identity;
using protocol::Body;
using protocol::Envelope;
using secure::SecureSocket;
using Clock = std::chrono::steady_clock;

// Registered during static initialisation, so the environment is in place before any test in this
// binary runs. The pointer is kept only so the call has somewhere to happen.
const auto* const kScaled = ::testing::AddGlobalTestEnvironment(new kelm::test::ScaledTiming(10));

// Throws instead of returning an empty identity, so a failed generation aborts fixture
// construction rather than letting a test run with no keys.
Identity make_identity(const char* name) {
  auto id = kelm::security::identity::generate(name);
  if (!id) throw std::runtime_error("identity");
  return std::move(*id);
}

// Builds a byte view over the string's own storage. The view is valid only while the string lives
// unchanged, which is why every caller passes a named local.
secure::ByteView view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
// Lets expectation tables put a successful string result next to KelmError values in one braced
// list.
Result<std::string> ok(const char* s) { return std::string(s); }
// Turns decrypted bytes back into a string so that mismatches print as readable text.
std::string text(const kelm::platform::noise::SecretBytes& b) { return std::string(b.begin(), b.end()); }

// Both ends of one upgraded control connection.
struct Upgraded {
  // Both ends default to InvalidState, so a side whose upgrade never ran reads as an error, not as
  // a usable socket.
  Result<WebSocket> client = KelmError::InvalidState;
  Result<WebSocket> server = KelmError::InvalidState;
};

// Runs the client and server upgrades concurrently with the && awaitable operator, because each
// upgrade needs the other end answering at the same time. Awaiting them one after the other would
// leave the first waiting on a peer that has not started.
Task<Upgraded> upgraded_pair() {
  auto [c, s] = co_await kelm::test::tcp_pair();
  Upgraded out;
  co_await ([&]() -> Task<void> { out.client = co_await secure::control_client_upgrade(std::move(c)); }() &&
                         [&]() -> Task<void> { out.server = co_await secure::control_server_upgrade(std::move(s)); }());
  co_return out;
}

enum class Prologue { Control, Files };

// Chooses between the control and files handshakes. Giving the two ends different variants is how
// HandshakeRefusals provokes a prologue mismatch.
Task<Result<SecureSocket>> handshake_with(Prologue p, WebSocket ws, const Identity& id, bool initiator) {
  if (p == Prologue::Control) co_return co_await SecureSocket::handshake(std::move(ws), id, initiator);
  co_return co_await SecureSocket::handshake_files(std::move(ws), id, initiator);
}

struct Secured {
  Result<SecureSocket> client = KelmError::InvalidState;
  Result<SecureSocket> server = KelmError::InvalidState;
};

// The dialling side (client) is the initiator, as on the control channel.
Task<Secured> secured_pair(const Identity& client, const Identity& server, Prologue cp = Prologue::Control,
                           Prologue sp = Prologue::Control) {
  auto up = co_await upgraded_pair();
  Secured out;
  // If either upgrade failed, both results keep their InvalidState default, so the caller's
  // assertion fails instead of dereferencing an empty WebSocket.
  if (!up.client || !up.server) {
    ADD_FAILURE() << "upgrade failed";
    co_return out;
  }
  // Both handshakes run at once, as the upgrades did; the client passes true as initiator and the
  // server false.
  co_await ([&]() -> Task<void> {
    out.client = co_await handshake_with(cp, std::move(*up.client), client, true);
  }() && [&]() -> Task<void> { out.server = co_await handshake_with(sp, std::move(*up.server), server, false); }());
  co_return out;
}

class SecureSocketTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for every test, so each test gets freshly generated identities.
  Identity alpha = make_identity("Alpha");
  Identity beta = make_identity("Beta");
};

TEST_F(SecureSocketTest, HandshakeAuthenticatesBothSidesAndGivesOneCode) {
  kelm::test::run([&]() -> Task<void> {
    auto s = co_await secured_pair(alpha, beta);
    CO_ASSERT_TRUE(s.client && s.server);
    EXPECT_EQ(s.client->peer_id(), beta.device_id);
    EXPECT_EQ(s.server->peer_id(), alpha.device_id);
    EXPECT_EQ(s.client->remote_static(), beta.public_key);
    EXPECT_EQ(s.server->remote_static(), alpha.public_key);
    // Each end computes the code on its own, so equality shows both reached the same handshake
    // result.
    EXPECT_EQ(s.client->code(), s.server->code());
    EXPECT_EQ(s.client->code().size(), 6u);
    for (char ch : s.client->code()) EXPECT_TRUE(ch >= '0' && ch <= '9');

    // A second handshake between the same devices gives (almost surely) another code.
    auto again = co_await secured_pair(alpha, beta);
    CO_ASSERT_TRUE(again.client && again.server);
    // Only agreement inside the second run is asserted; requiring it to differ from the first code
    // would fail by chance about once in a million runs.
    EXPECT_EQ(again.client->code(), again.server->code());
  }());
}

TEST_F(SecureSocketTest, EnvelopesTravelBothWaysAndAreValidatedAgainstThePeer) {
  kelm::test::run([&]() -> Task<void> {
    auto s = co_await secured_pair(alpha, beta);
    CO_ASSERT_TRUE(s.client && s.server);
    auto& a = *s.client;
    auto& b = *s.server;

    // Multi-byte UTF-8, quotes, a newline and a tab check that JSON escaping round-trips exactly.
    std::string content = "caf\xc3\xa9 \"quoted\"\n\ttabbed";
    auto text_env = Envelope::make(alpha.device_id, Body{Body::Clipboard{kelm::platform::system::new_uuid(), content,
                                                                         protocol::content_hash(content)}});
    // Copied before the move so the received envelope can be compared with what was sent.
    auto expected = text_env;
    EXPECT_TRUE(co_await a.send(std::move(text_env)));
    auto got = co_await b.receive();
    CO_ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, expected);

    auto hello = Envelope::make(beta.device_id, Body{Body::Hello{"Beta", "0.2.3"}});
    auto hello_copy = hello;
    EXPECT_TRUE(co_await b.send(std::move(hello)));
    auto back = co_await a.receive();
    CO_ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, hello_copy);

    // An envelope that names anyone but the authenticated sender is refused.
    auto forged = Envelope::make(beta.device_id, Body{Body::Ping{}});
    // The send succeeds, because the sending side does not check the sender name; only the
    // receiver refuses it.
    EXPECT_TRUE(co_await a.send(std::move(forged)));
    auto refused = co_await b.receive();
    EXPECT_EQ(refused, Result<Envelope>(KelmError::UnsupportedMessage));
  }());
}

TEST_F(SecureSocketTest, InvalidEnvelopesAndNonEnvelopesAreUnsupported) {
  struct Case {
    const char* name;
    // Takes the sender id so that each envelope names the authenticated client and fails only for
    // the reason under test.
    std::function<std::string(const std::string& sender)> plaintext;
  };
  const std::vector<Case> cases = {
      {"not json", [](const std::string&) { return std::string("hello"); }},
      {"empty name in hello",
       [](const std::string& sender) {
         // A name made only of spaces is expected to be refused like an empty one.
         return Envelope::make(sender, Body{Body::Hello{"  ", "0.2.3"}}).to_json();
       }},
      {"hash in upper case",
       [](const std::string& sender) {
         return Envelope::make(
                    sender, Body{Body::Clipboard{kelm::platform::system::new_uuid(), "x",
                                                 "2D711642B726B04401627CA9FBAC32F5C8530FB1903CC4DB02258717921A4881"}})
             .to_json();
       }},
      {"protocol 3",
       [](const std::string& sender) {
         auto e = Envelope::make(sender, Body{Body::Ping{}});
         // Only the protocol field is changed after make, so everything else in the envelope stays
         // valid.
         e.protocol = 3;
         return e.to_json();
       }},
  };
  kelm::test::run([&]() -> Task<void> {
    for (const auto& c : cases) {
      // Each case on a connection of its own: after an error a socket is only dropped.
      auto fresh = co_await secured_pair(alpha, beta);
      CO_ASSERT_TRUE(fresh.client && fresh.server);
      auto plain = c.plaintext(alpha.device_id);
      // send_bytes sends the prepared plaintext exactly as it is, bypassing send's own envelope
      // encoding.
      EXPECT_TRUE(co_await fresh.client->send_bytes(view(plain))) << c.name;
      auto got = co_await fresh.server->receive();
      EXPECT_EQ(got, Result<Envelope>(KelmError::UnsupportedMessage)) << c.name;
    }
  }());
}

TEST_F(SecureSocketTest, PlaintextLimitIs65519Bytes) {
  kelm::test::run([&]() -> Task<void> {
    auto s = co_await secured_pair(alpha, beta);
    CO_ASSERT_TRUE(s.client && s.server);
    auto& a = *s.client;
    auto& b = *s.server;

    // 65519 bytes plus the 16-byte tag gives 65535, the largest Noise transport message. One byte
    // more, as below, must be refused.
    std::string largest(65519, 'x');
    // Different first and last bytes make truncation or an off-by-one at either end show up in the
    // comparison.
    largest.front() = 'a';
    largest.back() = 'z';
    EXPECT_TRUE(co_await a.send_bytes(view(largest)));
    auto got = co_await b.receive_bytes();
    CO_ASSERT_TRUE(got.ok());
    EXPECT_EQ(text(*got), largest);

    std::string too_long(65520, 'y');
    // Refused on the sending side before encryption; the ciphertext would be 65536 bytes.
    EXPECT_EQ(co_await a.send_bytes(view(too_long)), Status(KelmError::UnsupportedMessage));

    // Nothing went out and no counter moved: the next message arrives and decrypts.
    std::string empty;
    // An empty plaintext is valid and arrives as empty bytes, not as an error.
    EXPECT_TRUE(co_await a.send_bytes(view(empty)));
    auto none = co_await b.receive_bytes();
    CO_ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());

    // An envelope whose JSON grows past the limit through escaping.
    std::string quotes(32768, '"');
    auto big = Envelope::make(alpha.device_id, Body{Body::Clipboard{kelm::platform::system::new_uuid(), quotes,
                                                                    protocol::content_hash(quotes)}});
    EXPECT_EQ(co_await a.send(std::move(big)), Status(KelmError::UnsupportedMessage));
    auto ping = Envelope::make(alpha.device_id, Body{Body::Ping{}});
    // A ping after the refused envelope shows the socket is still usable and the counters still
    // agree.
    EXPECT_TRUE(co_await a.send(std::move(ping)));
    auto after = co_await b.receive();
    CO_ASSERT_TRUE(after.ok());
    EXPECT_TRUE(std::holds_alternative<Body::Ping>(after->body.value));
  }());
}

// A man in the middle that forwards the handshake unchanged and then hands
// the server ciphertexts in an order of the test's choosing.
TEST_F(SecureSocketTest, ReplayedReorderedOrDamagedCiphertextFailsDecryption) {
  struct Case {
    const char* name;
    // deliver receives the client's two ciphertexts in send order and returns the frames the relay
    // forwards to the server. expected lists the result of each following receive_bytes call, in
    // order.
    std::function<std::vector<Bytes>(const Bytes& first, const Bytes& second)> deliver;
    std::vector<Result<std::string>> expected;
  };
  const std::vector<Case> cases = {
      {"in order",
       [](const Bytes& a, const Bytes& b) {
         return std::vector<Bytes>{a, b};
       },
       {ok("one"), ok("two")}},
      {"replayed",
       [](const Bytes& a, const Bytes&) {
         // After the first copy the receiver's counter has moved on, so the same ciphertext no
         // longer authenticates.
         return std::vector<Bytes>{a, a};
       },
       {ok("one"), KelmError::IdentityUnverified}},
      {"reordered",
       [](const Bytes& a, const Bytes& b) {
         // The second ciphertext was sealed under the next counter value, so it fails while the
         // receiver still expects the first. Only one result is checked.
         return std::vector<Bytes>{b, a};
       },
       {KelmError::IdentityUnverified}},
      {"second dropped", [](const Bytes& a, const Bytes&) { return std::vector<Bytes>{Bytes(a)}; }, {ok("one")}},
      {"damaged",
       [](const Bytes& a, const Bytes&) {
         Bytes d = a;
         // Flipping one bit anywhere in the frame breaks the tag check.
         d[0] ^= 1;
         return std::vector<Bytes>{d};
       },
       {KelmError::IdentityUnverified}},
      {"empty",
       [](const Bytes&, const Bytes&) { return std::vector<Bytes>{Bytes{}}; },
       {KelmError::IdentityUnverified}},
      {"shorter than a tag",
       [](const Bytes& a, const Bytes&) { return std::vector<Bytes>{Bytes(a.begin(), a.begin() + 15)}; },
       {KelmError::IdentityUnverified}},
  };

  for (const auto& c : cases) {
    // Each case gets its own run and new connections, since a socket that failed decryption is not
    // used again.
    kelm::test::run([&]() -> Task<void> {
      // client <-> relay_in ... relay_out <-> server
      auto near = co_await upgraded_pair();
      auto far = co_await upgraded_pair();
      CO_ASSERT_TRUE(near.client && near.server && far.client && far.server);
      WebSocket& relay_in = *near.server;
      WebSocket& relay_out = *far.client;
      Result<SecureSocket> client = KelmError::InvalidState, server = KelmError::InvalidState;
      auto limit = 5s;
      // Three tasks run at once: both handshakes and a relay. The relay forwards the three
      // handshake messages in turn: initiator to responder, back, then initiator again.
      co_await ([&]() -> Task<void> {
        client = co_await SecureSocket::handshake(std::move(*near.client), alpha, true);
      }() && [&]() -> Task<void> {
        server = co_await SecureSocket::handshake(std::move(*far.server), beta, false);
      }() && [&]() -> Task<void> {
        auto m0 = co_await relay_in.receive(limit);
        // If a relay read fails the relay stops, the handshakes give up on their time limit, and
        // the assertion below fails.
        if (!m0) co_return;
        co_await relay_out.send(*m0, limit);
        auto m1 = co_await relay_out.receive(limit);
        if (!m1) co_return;
        co_await relay_in.send(*m1, limit);
        auto m2 = co_await relay_in.receive(limit);
        if (!m2) co_return;
        co_await relay_out.send(*m2, limit);
      }());
      CO_ASSERT_TRUE(client && server);
      // Equal codes show the relay passed the handshake through unchanged.
      EXPECT_EQ(client->code(), server->code());

      std::string one = "one", two = "two";
      EXPECT_TRUE(co_await client->send_bytes(view(one)));
      EXPECT_TRUE(co_await client->send_bytes(view(two)));
      auto c1 = co_await relay_in.receive(limit);
      auto c2 = co_await relay_in.receive(limit);
      CO_ASSERT_TRUE(c1 && c2);
      // "one" is 3 bytes, and the frame adds only the 16-byte tag with no extra framing.
      EXPECT_EQ(c1->size(), 3u + 16u);
      for (auto& m : c.deliver(*c1, *c2)) EXPECT_TRUE(co_await relay_out.send(m, limit)) << c.name;

      for (const auto& want : c.expected) {
        auto got = co_await server->receive_bytes();
        if (want.ok()) {
          EXPECT_TRUE(got.ok()) << c.name;
          if (got.ok()) {
            EXPECT_EQ(text(*got), *want) << c.name;
          }
        } else {
          // Compared as an optional error, so a wrong success is reported instead of calling
          // error() on an ok result.
          EXPECT_EQ(got.ok() ? std::optional<KelmError>() : got.error(), want.error()) << c.name;
        }
      }
    }());
  }
}

TEST_F(SecureSocketTest, HandshakeRefusals) {
  kelm::test::run([&]() -> Task<void> {
    // The device reached itself: both sides complete the exchange and refuse it.
    auto self = co_await secured_pair(alpha, alpha);
    EXPECT_EQ(self.client.ok() ? std::optional<KelmError>() : self.client.error(), KelmError::IdentityUnverified);
    EXPECT_EQ(self.server.ok() ? std::optional<KelmError>() : self.server.error(), KelmError::IdentityUnverified);

    // Control prologue against files prologue: the initiator cannot read the
    // second message and hangs up; the responder sees the stream end.
    auto mixed = co_await secured_pair(alpha, beta, Prologue::Control, Prologue::Files);
    EXPECT_EQ(mixed.client.ok() ? std::optional<KelmError>() : mixed.client.error(), KelmError::IdentityUnverified);
    EXPECT_EQ(mixed.server.ok() ? std::optional<KelmError>() : mixed.server.error(), KelmError::ConnectionInterrupted);

    // Both on the files prologue works like the control channel.
    auto files = co_await secured_pair(alpha, beta, Prologue::Files, Prologue::Files);
    CO_ASSERT_TRUE(files.client && files.server);
    EXPECT_EQ(files.client->code(), files.server->code());
  }());
}

TEST_F(SecureSocketTest, OversizedOrGarbledHandshakeMessages) {
  struct Case {
    std::size_t size;
    KelmError expected;
  };
  // The second message, to the initiator: up to 1024 bytes reach the Noise
  // state (which cannot authenticate junk), more are refused unread.
  for (auto c : {Case{1025, KelmError::UnsupportedMessage}, Case{1024, KelmError::IdentityUnverified},
                 Case{3, KelmError::IdentityUnverified}}) {
    kelm::test::run([&]() -> Task<void> {
      auto up = co_await upgraded_pair();
      CO_ASSERT_TRUE(up.client && up.server);
      Result<SecureSocket> r = KelmError::InvalidState;
      co_await ([&]() -> Task<void> { r = co_await SecureSocket::handshake(std::move(*up.client), alpha, true); }() &&
                             [&]() -> Task<void> {
        // The server end plays the responder by hand: it reads the initiator's first message, then
        // answers with c.size bytes of filler.
        auto first = co_await up.server->receive(5s);
        if (!first) co_return;
        EXPECT_EQ(first->size(), 32u);  // an ephemeral key and an empty payload
        Bytes junk(c.size, 0x42);
        co_await up.server->send(junk, 5s);
      }());
      EXPECT_EQ(r.ok() ? std::optional<KelmError>() : r.error(), c.expected) << c.size;
    }());
  }
  // The first message, to the responder.
  kelm::test::run([&]() -> Task<void> {
    auto up = co_await upgraded_pair();
    CO_ASSERT_TRUE(up.client && up.server);
    Bytes junk(1025, 0x42);
    // Sent before the responder starts, so the oversized frame is already waiting when it reads.
    EXPECT_TRUE(co_await up.client->send(junk, 5s));
    auto r = co_await SecureSocket::handshake(std::move(*up.server), beta, false);
    EXPECT_EQ(r.ok() ? std::optional<KelmError>() : r.error(), KelmError::UnsupportedMessage);
  }());
}

TEST_F(SecureSocketTest, TimeLimits) {
  kelm::test::run([&]() -> Task<void> {
    // A peer that upgrades and then says nothing: the handshake gives up.
    auto up = co_await upgraded_pair();
    CO_ASSERT_TRUE(up.client && up.server);
    // The client never sends, so the responder waits a full handshake step before giving up.
    const auto start = Clock::now();
    auto r = co_await SecureSocket::handshake(std::move(*up.server), beta, false);
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.ok() ? std::optional<KelmError>() : r.error(), KelmError::ConnectionInterrupted);
    // 50ms of slack below allows for timer rounding; the 2s margin above allows for scheduling
    // delays.
    EXPECT_GE(took, timing().handshake_step - 50ms);
    EXPECT_LT(took, timing().handshake_step + 2s);

    // A receive that sees nothing within its limit.
    auto s = co_await secured_pair(alpha, beta);
    CO_ASSERT_TRUE(s.client && s.server);
    const auto before = Clock::now();
    // Nothing is sent, so the receive waits out the idle limit and reports an interruption.
    auto quiet = co_await s.server->receive_bytes();
    EXPECT_EQ(quiet.ok() ? std::optional<KelmError>() : quiet.error(), KelmError::ConnectionInterrupted);
    EXPECT_GE(Clock::now() - before, timing().idle_limit - 50ms);
  }());
}

TEST_F(SecureSocketTest, AbandonedReceiveLosesNothing) {
  kelm::test::run([&]() -> Task<void> {
    auto s = co_await secured_pair(alpha, beta);
    CO_ASSERT_TRUE(s.client && s.server);
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) {
      asio::steady_timer timer(ex, 20ms);
      // The || operator cancels the receive when the timer fires; index 1 shows the timer won each
      // of the three rounds.
      auto raced = co_await (s.server->receive_bytes() || timer.async_wait(asio::use_awaitable));
      EXPECT_EQ(raced.index(), 1u);
    }
    std::string message = "after three abandoned receives";
    // If a cancelled receive had consumed or half-read a frame, this message would be lost or fail
    // to decrypt.
    EXPECT_TRUE(co_await s.client->send_bytes(view(message)));
    auto got = co_await s.server->receive_bytes();
    CO_ASSERT_TRUE(got.ok());
    EXPECT_EQ(text(*got), message);
  }());
}

TEST_F(SecureSocketTest, EndsAreReportedAsInterruptions) {
  kelm::test::run([&]() -> Task<void> {
    auto s = co_await secured_pair(alpha, beta);
    CO_ASSERT_TRUE(s.client && s.server);
    // After drop, the server's pending read sees the stream end, and the client's own later send
    // is refused with the same error.
    s.client->drop();
    auto got = co_await s.server->receive_bytes();
    EXPECT_EQ(got.ok() ? std::optional<KelmError>() : got.error(), KelmError::ConnectionInterrupted);
    std::string m = "late";
    EXPECT_EQ(co_await s.client->send_bytes(view(m)), Status(KelmError::ConnectionInterrupted));
  }());
}

TEST(PairingCode, SixDigitsWithLeadingZerosFromTheLabelledHash) {
  // Walk through hashes until several give numbers below 100000, and check
  // every code against the rule computed here from scratch.
  int small = 0;
  // Stops after 2000 hashes or once five codes below 100000 have appeared, whichever comes first.
  for (std::uint32_t i = 0; i < 2000 && small < 5; ++i) {
    std::array<std::uint8_t, 32> hash{};
    // Writes i little-endian into the first four bytes and leaves the rest zero, giving 2000
    // distinct inputs.
    for (int k = 0; k < 4; ++k) hash[k] = static_cast<std::uint8_t>(i >> (8 * k));
    std::string input(secure::kPairingLabel);
    input.append(reinterpret_cast<const char*>(hash.data()), hash.size());
    // The expected rule: SHA-256 over the label followed by the 32 hash bytes.
    auto digest = kelm::platform::crypto::sha256(input);
    // The first four digest bytes are read big-endian as one 32-bit number.
    std::uint32_t n = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                      (std::uint32_t{digest[2]} << 8) | digest[3];
    char want[8];
    // %06u pads with zeros: for example, n % 1000000 = 4217 gives "004217".
    std::snprintf(want, sizeof want, "%06u", n % 1000000);
    auto code = secure::pairing_code(hash);
    ASSERT_EQ(code, want);
    if (n % 1000000 < 100000) {
      ++small;
      EXPECT_EQ(code[0], '0');
    }
  }
  // Fails if 2000 hashes yield fewer than five small values. With roughly one in ten below 100000,
  // that is very unlikely.
  EXPECT_EQ(small, 5);
}

}  // namespace
