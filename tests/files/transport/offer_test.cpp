// The offering side, against the real receiving side and against scripted
// receivers.

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include <array>
#include <functional>
#include <map>

#include "peers.hpp"

namespace kelm::test::files {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using manifest::Kind;
using manifest::Selection;

// gtest takes ownership of the environment. The pointer is kept only so the registration runs
// during static initialisation.
const auto* const kTiming = ::testing::AddGlobalTestEnvironment(new FilesTiming);

const std::string kEvent = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";

// Deterministic bytes for a given seed. The low byte of i * 131 + seed repeats every 256
// positions, and XOR with i >> 9 changes that cycle every 512 positions. Different seeds give
// files of equal size with different contents, so swapped contents would show.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed) ^ (i >> 9));
  return s;
}

// Every regular file under `root`, by path relative to it.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  // Keys are paths relative to `root`, so trees under different roots compare equal when their
  // layout and contents match.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    // Folders map to the marker "<dir>", so empty folders must match as well.
    out[rel] = e.is_directory() ? std::string("<dir>") : read_file(e.path());
  }
  return out;
}

// State for one receiving peer, shared by the offer task and the receiving task. It holds the
// identity and cache the receiver uses, the control channel on which the offer announces its
// FileOffer, the token that cancels the offer, and what each side recorded.
struct Side {
  std::shared_ptr<const Identity> id;
  fs::path cache;
  async::Sender<Control> control;
  async::Receiver<Control> control_rx;
  async::CancellationToken token;
  // What transport::offer returned, set by offer_task.
  std::optional<Status> offered;
  // The last Received event that accept drained; empty if none arrived.
  std::optional<FileEvent::Received> received;
  // The offer as accept saw it, kept for checks on its fields.
  std::optional<Body::FileOffer> body;
};

// alpha is the offering device in every test, and each Side is a peer it offers to.
class OfferTest : public ::testing::Test {
 protected:
  std::shared_ptr<const Identity> alpha = identity("Alpha");
  TempDir dir;

  // The offer sends on `control` and the tests read its FileOffer from `control_rx`; the channel
  // has room for 32 messages.
  std::shared_ptr<Side> side(const char* name) {
    auto s = std::make_shared<Side>();
    s->id = identity(name);
    s->cache = dir / (std::string(name) + "-cache");
    auto [tx, rx] = async::channel<Control>(32);
    s->control = std::move(tx);
    s->control_rx = std::move(rx);
    return s;
  }

  // The source carries the receiver's device id and control sender, so the FileOffer lands in that
  // Side's control_rx and cancelling its token stops the offer.
  transport::Source source(Side& s) { return {s.id->device_id, alpha, s.control, s.token, kLoopback}; }

  std::shared_ptr<const Selection> select(const std::vector<fs::path>& paths) {
    std::vector<std::string> p;
    for (const auto& x : paths) p.push_back(x.string());
    auto sel = manifest::scan(p, kEvent, alpha->device_id, {});
    // A test cannot go on without a selection, so a failed scan throws.
    if (!sel) throw std::runtime_error("scan");
    return *sel;
  }

  // A selection of the folder "d" holding only `entries`, made by hand.
  std::shared_ptr<Selection> folder_selection(std::vector<manifest::Entry> entries) {
    // file_count and total_bytes are left as constructed. The callers add only folder entries, so
    // no file handles are needed.
    auto sel = std::make_shared<Selection>();
    auto& m = sel->manifest;
    m.transfer_id = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    m.event_id = kEvent;
    m.source_device = alpha->device_id;
    m.top_level = {"d"};
    m.entries = {{"d", Kind::Directory, 0, std::nullopt}};
    m.entries.insert(m.entries.end(), entries.begin(), entries.end());
    return sel;
  }

  // One call consumes exactly one control message. It gives nullopt if the channel has closed or
  // if that message is not a Send carrying a FileOffer.
  Task<std::optional<Body::FileOffer>> next_offer(Side& s) {
    auto c = co_await s.control_rx.receive();
    if (!c) co_return std::nullopt;
    const auto* send = std::get_if<Control::Send>(&c->value);
    if (!send) co_return std::nullopt;
    const auto* o = std::get_if<Body::FileOffer>(&send->body.value);
    if (!o) co_return std::nullopt;
    co_return *o;
  }

  // The offer, and the real receiving side accepting it.
  Task<void> offer_task(std::shared_ptr<Side> s, std::shared_ptr<const Selection> sel) {
    s->offered = co_await transport::offer(source(*s), sel);
  }
  // Waits for this Side's offer and fetches it with the real receiving code; without an offer it
  // ends quietly.
  Task<void> receive_task(std::shared_ptr<Side> s) {
    auto o = co_await next_offer(*s);
    if (o) co_await accept(*s, *o);
  }
  // The real receiving side fetching the offer.
  Task<void> accept(Side& s, Body::FileOffer o) {
    // The offer is recorded before receiving, so tests can inspect it even when the fetch fails.
    s.body = o;
    auto [tx, rx] = async::channel<FileEvent>(64);
    transport::Destination d{alpha->device_id, "gen", s.cache, s.id, tx, {}, 3, kLoopback};
    co_await transport::receive(d, o);
    // Drains only what is already queued, without waiting; the last Received event is kept.
    while (auto ev = rx.try_receive())
      if (auto* r = std::get_if<FileEvent::Received>(&ev->value)) s.received = std::move(*r);
  }

  // Offers `sel` to `s` while `receiver` plays the other end of the offer.
  void offer_to(std::shared_ptr<Side> s, std::shared_ptr<const Selection> sel,
                std::function<Task<void>(Body::FileOffer)> receiver) {
    run([&]() -> Task<void> {
      auto other_end = [&]() -> Task<void> {
        auto o = co_await next_offer(*s);
        if (o) co_await receiver(*o);
      };
      // The && operator waits for both tasks, so the run ends only once the offer has returned and
      // the receiver has finished.
      co_await (offer_task(s, sel) && other_end());
    }());
  }

  void transfer(std::shared_ptr<Side> s, std::shared_ptr<const Selection> sel) {
    // Afterwards, `offered` and `received` on the Side hold both outcomes.
    run([&]() -> Task<void> { co_await (offer_task(s, sel) && receive_task(s)); }());
  }

  // A receiver that presents `line` (nullopt: the right one) from `from`
  // as `as`, and reports the messages it got.
  Task<std::vector<Bytes>> scripted_receiver(std::uint16_t port, const Identity& as, std::string line,
                                             asio::ip::address_v4 from = asio::ip::address_v4::loopback()) {
    // Dials the offer's port, optionally from another loopback address, and secures the connection
    // as `as`. It then sends `line` as the request and collects every message until the offer
    // closes. An empty result means nothing came back, or the dial or the send failed.
    auto secured = co_await dial_secured(port, as, from);
    if (!secured) co_return std::vector<Bytes>{};
    if (!co_await send(*secured, bytes(line))) co_return std::vector<Bytes>{};
    co_return co_await drain(*secured);
  }
};

TEST_F(OfferTest, SendsASelectionThatArrivesByteIdentical) {
  const fs::path src = dir / "src";
  // The multibyte names and the 3 MiB + 17 byte file exercise name handling and many pieces. The
  // 61440 and 61441 byte files sit on and just past the piece size. The empty file and the empty
  // folder have no pieces at all.
  write_file(src / "Photos 2024/summer/\u00e9t\u00e9 \u65e5\u672c.jpg", pattern(3 * 1024 * 1024 + 17, 1));
  write_file(src / "Photos 2024/exact", pattern(61440, 2));
  write_file(src / "Photos 2024/plus one", pattern(61441, 3));
  write_file(src / "Photos 2024/empty", "");
  fs::create_directories(src / "Photos 2024/empty folder");
  write_file(src / "notes.txt", "notes");
  auto sel = select({src / "Photos 2024", src / "notes.txt"});
  auto beta = side("Beta");
  transfer(beta, sel);

  ASSERT_TRUE(beta->offered.has_value());
  EXPECT_TRUE(beta->offered->ok());
  ASSERT_TRUE(beta->body.has_value());
  const auto& m = sel->manifest;
  EXPECT_EQ(beta->body->event_id, kEvent);
  EXPECT_EQ(beta->body->transfer_id, m.transfer_id);
  EXPECT_EQ(beta->body->file_count, m.file_count);
  EXPECT_EQ(beta->body->total_bytes, m.total_bytes);
  EXPECT_NE(beta->body->port, 0);
  // The token must be exactly 64 lowercase hex characters.
  EXPECT_EQ(beta->body->token.size(), 64u);
  EXPECT_EQ(beta->body->token.find_first_not_of("0123456789abcdef"), std::string::npos);

  ASSERT_TRUE(beta->received && beta->received->result.ok());
  const auto& area = *beta->received->result.value();
  // top_level keeps the selection's order, and each path points into the staging area.
  EXPECT_EQ(area.top_level(), (std::vector<fs::path>{area.path() / "Photos 2024", area.path() / "notes.txt"}));
  EXPECT_EQ(tree_of(area.path() / "Photos 2024"), tree_of(src / "Photos 2024"));
  EXPECT_EQ(read_file(area.path() / "notes.txt"), "notes");
}

TEST_F(OfferTest, EachReceiverReadsWithItsOwnPosition) {
  const fs::path src = dir / "src";
  write_file(src / "f/big", pattern(2 * 1024 * 1024 + 5, 9));
  write_file(src / "f/small", "s");
  auto sel = select({src / "f"});
  auto beta = side("Beta");
  auto gamma = side("Gamma");
  run([&]() -> Task<void> {
    // Two offers of one selection stream at the same time through the same file handles. Each
    // stream must read at its own offset, not from a shared file position.
    co_await (offer_task(beta, sel) && offer_task(gamma, sel) && receive_task(beta) && receive_task(gamma));
  }());
  for (auto* s : {beta.get(), gamma.get()}) {
    ASSERT_TRUE(s->offered && s->offered->ok());
    ASSERT_TRUE(s->received && s->received->result.ok());
    EXPECT_EQ(tree_of(s->received->result.value()->path() / "f"), tree_of(src / "f"));
  }
  // A later offer of the same selection starts from the first byte again.
  auto delta = side("Delta");
  transfer(delta, sel);
  ASSERT_TRUE(delta->received && delta->received->result.ok());
  EXPECT_EQ(tree_of(delta->received->result.value()->path() / "f"), tree_of(src / "f"));
}

TEST_F(OfferTest, StreamIsCutIntoTheWirePieces) {
  const fs::path src = dir / "src";
  write_file(src / "d/a", "");
  write_file(src / "d/b", pattern(61440, 4));
  write_file(src / "d/c", pattern(61441, 5));
  auto sel = select({src / "d"});
  auto beta = side("Beta");
  std::vector<Bytes> got;
  run([&]() -> Task<void> {
    auto receiver = [&]() -> Task<void> {
      auto o = co_await next_offer(*beta);
      if (!o) co_return;
      // Sends the correct request line, the transfer id then the token, so the offer streams and
      // its raw messages can be checked.
      got = co_await scripted_receiver(o->port, *beta->id, o->transfer_id + "\n" + o->token);
    };
    co_await (offer_task(beta, sel) && receiver());
  }());
  ASSERT_TRUE(beta->offered && beta->offered->ok());
  const std::string json = *sel->manifest.to_json();
  // The expected messages are the manifest length and text (2), the empty file's digest (1), one
  // piece and a digest for b (2), two pieces and a digest for c (3), and the end marker (1): 9 in
  // all.
  ASSERT_EQ(got.size(), 2u + 1 + 2 + 3 + 1);
  // The length message precedes the manifest text and carries its byte count.
  EXPECT_EQ(got[0], le32(std::uint32_t(json.size())));
  EXPECT_EQ(got[1], bytes(json));
  EXPECT_EQ(got[2], digest_of({}));  // the empty file: its digest only
  EXPECT_EQ(got[3].size(), 61440u);
  EXPECT_EQ(got[4], digest_of(bytes(pattern(61440, 4))));
  EXPECT_EQ(got[5].size(), 61440u);
  // 61441 bytes are cut into 61440 and 1. Every piece is full except the last.
  EXPECT_EQ(got[6].size(), 1u);
  EXPECT_EQ(got[7], digest_of(bytes(pattern(61441, 5))));
  EXPECT_EQ(got[8], bytes("selection.complete"));
}

TEST_F(OfferTest, ManifestOfExactlyOnePieceIsOneMessage) {
  auto sel = folder_selection({});
  auto& m = sel->manifest;
  auto size = [&] { return m.to_json()->size(); };
  // Adds directory entries with names of over 100 bytes until the JSON is within 260 bytes of
  // 61440.
  for (int i = 0; size() < 61440 - 260; ++i)
    m.entries.push_back({"d/" + std::to_string(100000 + i) + std::string(100, 'x'), Kind::Directory, 0, std::nullopt});
  m.entries.push_back({"d/y", Kind::Directory, 0, std::nullopt});
  // Each ASCII 'y' needs no escaping and adds exactly one byte of JSON. The shortfall is measured
  // with the new entry already in place, so padding by it lands on exactly 61440.
  m.entries.back().relative_path += std::string(61440 - size(), 'y');
  ASSERT_EQ(size(), 61440u);
  // The padding makes one name longer, so the manifest is checked against the path rule before it
  // is offered.
  ASSERT_TRUE(m.validate(alpha->device_id).ok());

  auto beta = side("Beta");
  std::vector<Bytes> got;
  run([&]() -> Task<void> {
    auto receiver = [&]() -> Task<void> {
      auto o = co_await next_offer(*beta);
      if (!o) co_return;
      got = co_await scripted_receiver(o->port, *beta->id, o->transfer_id + "\n" + o->token);
    };
    co_await (offer_task(beta, sel) && receiver());
  }());
  // A manifest of exactly one piece goes out as a single message, not as a full piece followed by
  // an empty one.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], le32(61440));
  EXPECT_EQ(got[1].size(), 61440u);
  EXPECT_EQ(got[2], bytes("selection.complete"));
}

TEST_F(OfferTest, BadConnectionsAreClosedAndTheRightPeerStillGetsIn) {
  const fs::path src = dir / "src";
  write_file(src / "a.txt", "payload");
  auto sel = select({src / "a.txt"});
  auto beta = side("Beta");
  auto gamma = identity("Gamma");
  std::vector<std::vector<Bytes>> bad;
  run([&]() -> Task<void> {
    auto receiver = [&]() -> Task<void> {
      auto o = co_await next_offer(*beta);
      if (!o) co_return;
      const std::string right = o->transfer_id + "\n" + o->token;
      EXPECT_EQ(inheritable_fds(), std::vector<int>{});  // the listener and the selection's handles
      // A wrong token, the right token from another device, a line with
      // more after the token, and eight connections from another address.
      bad.push_back(co_await scripted_receiver(o->port, *beta->id, o->transfer_id + "\n" + std::string(64, '0')));
      bad.push_back(co_await scripted_receiver(o->port, *gamma, right));
      bad.push_back(co_await scripted_receiver(o->port, *beta->id, right + "\n"));
      for (int i = 0; i < 8; ++i)
        bad.push_back(co_await scripted_receiver(o->port, *beta->id, right, asio::ip::make_address_v4("127.0.0.2")));
      // After eleven refused connections, the honest receiver must still be let in and must still
      // get the file.
      co_await accept(*beta, *o);
    };
    co_await (offer_task(beta, sel) && receiver());
  }());
  for (const auto& b : bad) EXPECT_TRUE(b.empty());  // not one byte of the selection
  ASSERT_TRUE(beta->offered && beta->offered->ok());
  ASSERT_TRUE(beta->received && beta->received->result.ok());
  EXPECT_EQ(read_file(beta->received->result.value()->path() / "a.txt"), "payload");
}

// Connections that are slower than the limit (10 s, scaled here) or fail
// the upgrade or the handshake are closed without a byte of the selection;
// the right peer still gets in afterwards.
TEST_F(OfferTest, SlowOrBrokenConnectionsAreClosedAndTheRightPeerStillGetsIn) {
  const fs::path src = dir / "src";
  write_file(src / "a.txt", "payload");
  auto sel = select({src / "a.txt"});
  auto beta = side("Beta");
  // Every closed connection must end within this scaled step plus 2 s, and the silent ones must
  // also last at least the step.
  const auto limit = async::timing().handshake_step;
  using Clock = async::Clock;
  struct Closed {
    std::string name;
    Clock::duration after{};  // from the dial to the offer closing it
    std::size_t bytes = 0;    // what reached this side before that, but a refusal
  };
  std::vector<Closed> bad;

  // A plain TCP connection that sends `first` and then waits for the end.
  auto raw = [&](std::uint16_t port, std::string name, std::string first) -> Task<void> {
    const auto start = Clock::now();
    auto sock = cloexec_socket(co_await asio::this_coro::executor);
    co_await sock.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
    if (!first.empty()) co_await asio::async_write(sock, asio::buffer(first), asio::use_awaitable);
    Closed c{std::move(name)};
    std::array<char, 4096> buf{};
    std::string seen;
    for (;;) {
      // Reads until the offer closes the connection. Any error, end of file included, stops the
      // loop.
      auto [ec, n] = co_await (sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)));
      if (ec) break;
      seen.append(buf.data(), n);
    }
    // At most an HTTP refusal of the upgrade comes back.
    if (!seen.empty() && !seen.starts_with("HTTP/1.1 4")) c.bytes = seen.size();
    // The time is taken only after the close, so it covers the offer's whole wait.
    c.after = Clock::now() - start;
    bad.push_back(std::move(c));
  };
  // Upgraded, then `act` instead of an honest handshake; then waits for the end.
  auto upgraded = [&](std::uint16_t port, std::string name, std::function<Task<void>(WebSocket&)> act) -> Task<void> {
    const auto start = Clock::now();
    auto sock = cloexec_socket(co_await asio::this_coro::executor);
    co_await sock.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
    // The upgrade itself may be refused; then `act` is skipped and only the time is recorded.
    auto ws = co_await WebSocket::client_upgrade(std::move(sock), "x", "/files", limit);
    Closed c{std::move(name)};
    if (ws) {
      co_await act(*ws);
      while (auto m = co_await ws->receive(5s)) c.bytes += m->size();
    }
    c.after = Clock::now() - start;
    bad.push_back(std::move(c));
  };
  // An honest first message, then junk where the last one belongs.
  auto junk_handshake = [&](WebSocket& ws) -> Task<void> {
    const std::string_view prologue = network::secure::kFilesPrologue;
    // With the files prologue, the first two handshake messages are genuine, so only the final
    // message is wrong.
    auto state = network::secure::builder_with_prologue(
        *beta->id, true, {reinterpret_cast<const std::uint8_t*>(prologue.data()), prologue.size()});
    CO_ASSERT_TRUE(state.ok());
    auto first = state->write_message({});
    CO_ASSERT_TRUE(first.ok());
    CO_ASSERT_TRUE((co_await ws.send(*first, 1s)).ok());
    auto second = co_await ws.receive(1s);
    CO_ASSERT_TRUE(second.ok());
    EXPECT_TRUE(state->read_message(*second).ok());
    // 64 bytes of 0x42 stand where the initiator's final handshake message belongs.
    const Bytes junk(64, 0x42);
    (void)co_await ws.send(junk, 1s);
  };
  auto control_prologue = [&](WebSocket& ws) -> Task<void> {
    // SecureSocket::handshake uses the control channel's prologue, which the files listener must
    // not accept.
    auto s = co_await SecureSocket::handshake(std::move(ws), *beta->id, true);
    EXPECT_FALSE(s.ok());
  };

  offer_to(beta, sel, [&](Body::FileOffer o) -> Task<void> {
    const std::string right = o.transfer_id + "\n" + o.token;
    // A connection that sends nothing at all, and so tests the full wait.
    co_await raw(o.port, "says nothing", "");
    co_await raw(o.port, "not HTTP", "SSH-2.0-OpenSSH_9.2p1\r\n\r\n");
    co_await raw(o.port, "HTTP without an upgrade", "GET /files HTTP/1.1\r\nHost: x\r\n\r\n");
    co_await upgraded(o.port, "junk for a handshake message", junk_handshake);
    co_await upgraded(o.port, "the control channel's prologue", control_prologue);
    {
      const auto start = Clock::now();
      // A properly secured connection that never sends its request line.
      auto secured = co_await dial_secured(o.port, *beta->id);
      CO_ASSERT_TRUE(secured.ok());
      // Nothing comes until the offer gives up on it; the line is too late then.
      const auto got = co_await drain(*secured);
      bad.push_back({"no request line in time", Clock::now() - start, got.size()});
      // The offer has closed this connection by then, so the late line cannot be sent.
      EXPECT_FALSE((co_await send(*secured, bytes(right))).ok());
    }
    co_await accept(*beta, o);
  });
  // Three raw connections, two upgraded ones and the silent secured one.
  ASSERT_EQ(bad.size(), 6u);
  for (const auto& c : bad) {
    EXPECT_EQ(c.bytes, 0u) << c.name;
    EXPECT_LT(c.after, limit + 2s) << c.name;
  }
  // The silent ones were given their full time.
  EXPECT_GE(bad[0].after, limit);
  // bad[5] is the secured connection that never sent its line.
  EXPECT_GE(bad[5].after, limit);
  ASSERT_TRUE(beta->offered.has_value());
  EXPECT_TRUE(beta->offered->ok());
  ASSERT_TRUE(beta->received && beta->received->result.ok());
  EXPECT_EQ(read_file(beta->received->result.value()->path() / "a.txt"), "payload");
}

// A manifest that cannot be written as the stream's JSON (text that is not
// UTF-8, or more than 32 MiB of it) ends the offer with error 8; the
// receiver sees the connection end and stages nothing.
TEST_F(OfferTest, AManifestThatCannotBeWrittenIsUnsupportedMessage) {
  std::vector<manifest::Entry> huge;
  // 1100 paths of 30508 bytes each come to 33558800 bytes of names alone. That is past 32 MiB
  // (33554432 bytes) before any of the JSON around them.
  for (int i = 0; i < 1100; ++i)
    huge.push_back({"d/" + std::to_string(100000 + i) + std::string(30500, 'x'), Kind::Directory, 0, std::nullopt});
  const std::vector<std::pair<const char*, std::shared_ptr<const Selection>>> rows = {
      {"a name that is not UTF-8", folder_selection({{"d/caf\xe9", Kind::Directory, 0, std::nullopt}})},
      {"more than 32 MiB", folder_selection(std::move(huge))},
  };
  for (const auto& [name, sel] : rows) {
    auto beta = side("Beta");
    transfer(beta, sel);
    ASSERT_TRUE(beta->offered.has_value()) << name;
    EXPECT_EQ(beta->offered->error(), KelmError::UnsupportedMessage) << name;
    ASSERT_TRUE(beta->received.has_value()) << name;
    // The receiver sees only an interrupted connection, not the offer's own error.
    EXPECT_EQ(beta->received->result.error(), KelmError::ConnectionInterrupted) << name;
    // Nothing is staged in the receiver's cache.
    EXPECT_TRUE(cache_names(beta->cache).empty()) << name;
  }
}

// The stream's own thread cannot start (no descriptor is left for it): the
// blocking task failed, error 9.
TEST_F(OfferTest, ABlockingTaskThatCannotStartIsInvalidState) {
  const fs::path src = dir / "src";
  write_file(src / "a.txt", "payload");
  auto sel = select({src / "a.txt"});
  auto beta = side("Beta");
  std::vector<Bytes> got;
  offer_to(beta, sel, [&](Body::FileOffer o) -> Task<void> {
    auto secured = co_await dial_secured(o.port, *beta->id);
    CO_ASSERT_TRUE(secured.ok());
    // Every descriptor the offer needs before its thread is open by now.
    std::optional<NoDescriptorsLeft> exhausted(std::in_place);
    (void)co_await send(*secured, bytes(o.transfer_id + "\n" + o.token));
    got = co_await drain(*secured);
  });
  ASSERT_TRUE(beta->offered.has_value());
  EXPECT_EQ(beta->offered->error(), KelmError::InvalidState);
  // The offer fails before streaming, so not one message reaches the receiver.
  EXPECT_TRUE(got.empty());
}

TEST_F(OfferTest, EightFailedConnectionsEndTheOffer) {
  const fs::path src = dir / "src";
  write_file(src / "a.txt", "payload");
  auto sel = select({src / "a.txt"});
  auto beta = side("Beta");
  const auto start = std::chrono::steady_clock::now();
  run([&]() -> Task<void> {
    // Exactly eight: once the eighth has failed the offer closes its port, so
    // a ninth dial could only be refused.
    auto receiver = [&]() -> Task<void> {
      auto o = co_await next_offer(*beta);
      if (!o) co_return;
      for (int i = 0; i < 8; ++i) {
        // A request line that holds neither the transfer id nor the token counts as one failed
        // connection.
        auto got = co_await scripted_receiver(o->port, *beta->id, "wrong");
        EXPECT_TRUE(got.empty());
      }
    };
    co_await (offer_task(beta, sel) && receiver());
  }());
  ASSERT_TRUE(beta->offered.has_value());
  // The count of eight failures ends the offer as ConnectionInterrupted.
  EXPECT_EQ(beta->offered->error(), KelmError::ConnectionInterrupted);
  // Ended by the count, not by the accept window running out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, async::timing().offer_accept);
}

TEST_F(OfferTest, PeerThatNeverConnectsEndsTheOfferAfterTheWindow) {
  const fs::path src = dir / "src";
  write_file(src / "a.txt", "payload");
  auto sel = select({src / "a.txt"});
  auto beta = side("Beta");
  const auto start = std::chrono::steady_clock::now();
  // No receiver runs. The FileOffer waits in the 32-slot control channel and nobody dials, so only
  // the accept window can end the offer.
  run([&]() -> Task<void> { co_await offer_task(beta, sel); }());
  ASSERT_TRUE(beta->offered.has_value());
  EXPECT_EQ(beta->offered->error(), KelmError::ConnectionInterrupted);
  EXPECT_GE(std::chrono::steady_clock::now() - start, async::timing().offer_accept);
}

TEST_F(OfferTest, CancellingDuringTheAcceptPhaseIsSuccess) {
  const fs::path src = dir / "src";
  write_file(src / "a.txt", "payload");
  auto sel = select({src / "a.txt"});
  auto beta = side("Beta");
  const auto start = std::chrono::steady_clock::now();
  run([&]() -> Task<void> {
    auto cancel = [&]() -> Task<void> {
      (void)co_await next_offer(*beta);
      // Cancels right after the FileOffer is sent, while the offer is waiting for a connection.
      beta->token.cancel();
    };
    co_await (offer_task(beta, sel) && cancel());
  }());
  ASSERT_TRUE(beta->offered.has_value());
  // A cancel during the accept phase is reported as success, not as an interruption.
  EXPECT_TRUE(beta->offered->ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, async::timing().offer_accept);
}

TEST_F(OfferTest, ClosedControlChannelIsInvalidState) {
  const fs::path src = dir / "src";
  write_file(src / "a.txt", "payload");
  auto sel = select({src / "a.txt"});
  auto beta = side("Beta");
  // Dropping the only receiver of the control channel leaves the offer nowhere to send its
  // FileOffer, and that ends as InvalidState.
  beta->control_rx = {};
  run([&]() -> Task<void> { co_await offer_task(beta, sel); }());
  ASSERT_TRUE(beta->offered.has_value());
  EXPECT_EQ(beta->offered->error(), KelmError::InvalidState);
}

TEST_F(OfferTest, FileChangedSinceTheScan) {
  const fs::path src = dir / "src";
  struct Case {
    const char* name;
    std::string now;  // the file's content when it is sent
    bool ok;
  };
  for (const Case& c :
       {Case{"grew", "payload!", false}, Case{"shrank", "pay", false}, Case{"same size, new bytes", "PAYLOAD", true}}) {
    write_file(src / "a.txt", "payload");
    // The scan sees 7 bytes. The file is then rewritten in place with 8, 3 or 7 bytes.
    auto sel = select({src / "a.txt"});
    // Rewritten in place: the scan's handle sees the change.
    { std::ofstream(src / "a.txt", std::ios::binary | std::ios::in | std::ios::trunc) << c.now; }
    auto beta = side("Beta");
    transfer(beta, sel);
    ASSERT_TRUE(beta->offered && beta->received) << c.name;
    // A size that differs from the scan's fails the offer with LocalFiles, and the receiver stages
    // nothing. With the same size, the new bytes arrive as they now are.
    if (c.ok) {
      EXPECT_TRUE(beta->offered->ok()) << c.name;
      ASSERT_TRUE(beta->received->result.ok()) << c.name;
      EXPECT_EQ(read_file(beta->received->result.value()->path() / "a.txt"), c.now);
    } else {
      EXPECT_EQ(beta->offered->error(), KelmError::LocalFiles) << c.name;
      EXPECT_EQ(beta->received->result.error(), KelmError::ConnectionInterrupted) << c.name;
      EXPECT_TRUE(cache_names(beta->cache).empty()) << c.name;
    }
    // Each case uses a fresh Side with the same cache path, so the cache is removed before the
    // next case.
    fs::remove_all(beta->cache);
  }
}

}  // namespace
}  // namespace kelm::test::files

namespace kelm::test::files {
namespace {

// Sizes around the points where the sides group pieces and start writeback.
TEST_F(OfferTest, LargeAndBatchEdgeFilesArriveByteIdentical) {
  const fs::path src = dir / "src";
  const std::map<std::string, std::size_t> sizes = {
      {"four pieces", 4 * 61440}, {"five pieces less one", 5 * 61440 - 1}, {"past writeback", 17 * 1048576 + 3}};
  // The map iterates in key order, so the files get seeds 20, 21 and 22 and each holds distinct
  // bytes.
  unsigned seed = 20;
  for (const auto& [name, size] : sizes) write_file(src / "big" / name, pattern(size, seed++));
  auto sel = select({src / "big"});
  auto beta = side("Beta");
  transfer(beta, sel);

  ASSERT_TRUE(beta->received.has_value());
  ASSERT_TRUE(beta->received->result.ok());
  const fs::path staged = beta->received->result.value()->path();
  // Both trees must match byte for byte, names and folder markers included.
  EXPECT_EQ(tree_of(staged / "big"), tree_of(src / "big"));
}

}  // namespace
}  // namespace kelm::test::files
