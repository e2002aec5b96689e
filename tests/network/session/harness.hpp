/*
 * Test harness for session tests. Device bundles an identity, a store in a temporary directory and
 * the session-event channel, and can set up trust rows before a session starts. The start_*
 * helpers spawn session coroutines on the runtime and return futures, so test bodies stay
 * synchronous and wait with time limits. Peer wraps a SecureSocket that the test drives by hand.
 * start_scripted and pair_scripted walk a real session against such a peer through hello, the
 * Pairing event and approval, while start_both pits two real sessions against each other.
 * inheritable_sockets lists this process's socket descriptors that lack close-on-exec.
 */
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "database/database.hpp"
#include "database/store.hpp"
#include "network/protocol/envelope.hpp"
#include "network/protocol/recent_ids.hpp"
#include "network/secure/loopback.hpp"
#include "network/secure/secure_socket.hpp"
#include "network/session/events.hpp"
#include "network/session/session.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/token.hpp"
#include "platform/system/uuid.hpp"
#include "security/identity/identity.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace kelm::test {

namespace session = network::session;
namespace secure = network::secure;
namespace protocol = network::protocol;
using namespace std::chrono_literals;
using error::KelmError;
using error::Result;
using error::Status;
using platform::async::CancellationToken;
using platform::async::Task;
using protocol::Body;
using protocol::Envelope;
using session::Control;
using session::SessionEvent;
using Clock = std::chrono::steady_clock;

// Success maps to nullopt, so a test can compare a Status and a Result against one expected
// optional error.
inline std::optional<KelmError> code_of(const Status& s) {
  return s.ok() ? std::nullopt : std::optional<KelmError>(s.error());
}
template <class T>
std::optional<KelmError> code_of(const Result<T>& r) {
  return r.ok() ? std::nullopt : std::optional<KelmError>(r.error());
}

// One device as a session sees it: an identity, a real store in a fresh
// directory, and the runtime's end of the session-event channel.
class Device {
 public:
  // dir_ is the first member, so the temporary directory exists before the database opens inside
  // it. event_capacity bounds the session-event channel, and any setup failure throws.
  explicit Device(const std::string& name, std::size_t event_capacity = 256) {
    auto id = security::identity::generate(name);
    if (!id) throw std::runtime_error("identity");
    identity_ = std::make_shared<const security::identity::Identity>(std::move(*id));
    auto db = database::Database::open(dir_ / "kelm.sqlite3");
    if (!db) throw std::runtime_error("store");
    store_.emplace(std::move(*db));
    // The sender goes into every session context; the receiver is read by next and expect.
    auto [tx, rx] = platform::async::channel<SessionEvent>(event_capacity);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }

  const security::identity::Identity& identity() const { return *identity_; }
  const std::string& id() const { return identity_->device_id; }
  database::Store& store() { return *store_; }
  platform::async::Sender<SessionEvent>& sender() { return tx_; }
  platform::async::Receiver<SessionEvent>& events() { return rx_; }

  // Each call makes a context with a new session uuid that shares this device's identity, store
  // and event sender.
  session::SessionContext context(CancellationToken token = {}) {
    return session::SessionContext{platform::system::new_uuid(), identity_, *store_, tx_, std::move(token)};
  }

  void trust(const Device& other) {
    auto st = store_->run([&](database::Database& db) {
      return db.trust(other.id(), other.identity().device_name, other.identity().public_key);
    });
    ASSERT_TRUE(st.ok());
  }
  void block(const Device& other) {
    // The device is trusted first, so block applies to an existing trusted entry.
    trust(other);
    auto st = store_->run([&](database::Database& db) { return db.block(other.id()); });
    ASSERT_TRUE(st.ok());
  }
  // The other device's id stored with a key that is not its own.
  void trust_with_another_key(const Device& other) {
    // Writes through SQLite directly rather than the Database layer, so the row can hold a random
    // 32-byte key instead of the other device's real key. The busy timeout waits out locks held by
    // the store.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "kelm.sqlite3").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    std::string sql =
        "INSERT INTO trusted_devices(device_id,device_name,public_key,first_paired_at,last_seen_at) "
        "VALUES ('" +
        other.id() + "','Other',randomblob(32),0,0)";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  std::vector<database::TrustedDevice> trusted() {
    auto r = store_->run([](database::Database& db) { return db.trusted(); });
    EXPECT_TRUE(r.ok());
    // On failure the EXPECT has already recorded it, and an empty list is returned.
    return r.ok() ? *r : std::vector<database::TrustedDevice>{};
  }

  // The next event within `limit`, read the way the runtime reads it.
  std::optional<SessionEvent> next(Clock::duration limit = 5s) {
    bool finished = false;
    // finished is filled in by receive_blocking_for and ignored here; nullopt means no event
    // arrived in time.
    return rx_.receive_blocking_for(limit, finished);
  }
  // The next event, which must be of kind T.
  template <class T>
  std::optional<T> expect(Clock::duration limit = 5s) {
    auto e = next(limit);
    if (!e) {
      ADD_FAILURE() << identity_->device_name << ": no event";
      return std::nullopt;
    }
    if (auto* t = std::get_if<T>(&e->value)) return std::move(*t);
    // On a wrong kind, the failure records the variant index of the event that did arrive.
    ADD_FAILURE() << identity_->device_name << ": event of kind " << e->value.index();
    return std::nullopt;
  }

 private:
  TempDir dir_;
  std::shared_ptr<const security::identity::Identity> identity_;
  std::optional<database::Store> store_;
  platform::async::Sender<SessionEvent> tx_;
  platform::async::Receiver<SessionEvent> rx_;
};

// A connected loopback pair, made on the runtime.
inline TcpPair connected_pair() {
  // Wrapped in a Task so run can drive tcp_pair to completion on the runtime; a missing pair
  // throws.
  auto wrapped = []() -> Task<std::optional<TcpPair>> { co_return co_await tcp_pair(); };
  auto pair = run(wrapped());
  if (!pair) throw std::runtime_error("no loopback pair");
  return std::move(*pair);
}

// A session task on the runtime, with run_inner's result.
inline std::future<Status> start_inner(tcp::socket socket, session::SessionContext ctx,
                                       std::optional<std::string> expected, bool outbound) {
  // Each session gets its own new strand, and use_future lets the test block on the returned
  // Status.
  return asio::co_spawn(platform::async::new_strand(),
                        session::run_inner(std::move(socket), std::move(ctx), std::move(expected), outbound),
                        asio::use_future);
}
// The whole session, its final event included.
inline std::future<void> start_run(tcp::socket socket, session::SessionContext ctx, std::optional<std::string> expected,
                                   bool outbound) {
  return asio::co_spawn(platform::async::new_strand(),
                        session::run(std::move(socket), std::move(ctx), std::move(expected), outbound),
                        asio::use_future);
}

template <class F>
bool ready_within(F& future, Clock::duration limit) {
  return future.wait_for(limit) == std::future_status::ready;
}

inline Task<Result<secure::SecureSocket>> connect_peer(tcp::socket socket, const security::identity::Identity& id,
                                                       bool initiator) {
  Result<secure::WebSocket> ws = KelmError::InvalidState;
  if (initiator) {
    // The initiator takes the client side of the upgrade, matching the control channel, where the
    // dialling side initiates.
    ws = co_await secure::control_client_upgrade(std::move(socket));
  } else {
    ws = co_await secure::control_server_upgrade(std::move(socket));
  }
  // An upgrade error is passed back unchanged, and no handshake is attempted.
  if (!ws) co_return ws.error();
  co_return co_await secure::SecureSocket::handshake(std::move(*ws), id, initiator);
}

// A peer under the test's own control, speaking the protocol by hand.
class Peer {
 public:
  // me is the device id stamped on every envelope built through this peer.
  Peer(secure::SecureSocket socket, std::string me) : socket_(std::move(socket)), me_(std::move(me)) {}

  secure::SecureSocket& socket() { return socket_; }

  // run blocks the test thread until the coroutine finishes.
  Status send(Envelope e) { return run(socket_.send(std::move(e))); }
  Status send(Body b) { return send(Envelope::make(me_, std::move(b))); }
  Envelope envelope(Body b) const { return Envelope::make(me_, std::move(b)); }

  Result<Envelope> receive(Clock::duration limit = 5s) { return run(socket_.receive(limit)); }
  // The next envelope that is not a ping.
  Result<Envelope> receive_skipping_pings(Clock::duration limit = 5s) {
    // One deadline covers the whole loop, so a stream of pings cannot stretch the wait past limit;
    // each receive gets only the time left.
    const auto deadline = Clock::now() + limit;
    for (;;) {
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return KelmError::ConnectionInterrupted;
      auto r = receive(left);
      // Errors and any non-ping body are returned as they are.
      if (!r || !std::holds_alternative<Body::Ping>(r->body.value)) return r;
    }
  }
  template <class T>
  bool expect(Clock::duration limit = 5s) {
    auto r = receive_skipping_pings(limit);
    if (!r) {
      ADD_FAILURE() << "peer: receive failed: " << r.error();
      return false;
    }
    if (!std::holds_alternative<T>(r->body.value)) {
      ADD_FAILURE() << "peer: got body " << r->body.value.index();
      return false;
    }
    return true;
  }

 private:
  secure::SecureSocket socket_;
  std::string me_;
};

// A session of `device` against a scripted peer of `other`, up to the
// Pairing event.
struct Scripted {
  std::future<Status> session;
  std::optional<Peer> peer;
  std::optional<SessionEvent::Pairing> pairing;
};

inline Scripted start_scripted(Device& device, Device& other, bool outbound, CancellationToken token = {},
                               std::optional<std::string> expected = std::nullopt, bool greet = true) {
  Scripted s;
  auto [client, server] = connected_pair();
  // An outbound session takes the dialling end and initiates, so the peer, with the other end,
  // initiates only when the session does not.
  auto ours = outbound ? std::move(client) : std::move(server);
  auto theirs = outbound ? std::move(server) : std::move(client);
  // The session starts first, so its handshake is already running on the runtime when connect_peer
  // blocks below.
  s.session = start_inner(std::move(ours), device.context(std::move(token)), std::move(expected), outbound);
  auto sock = run(connect_peer(std::move(theirs), other.identity(), !outbound));
  if (!sock) {
    ADD_FAILURE() << "peer handshake: " << sock.error();
    return s;
  }
  s.peer.emplace(std::move(*sock), other.id());
  // With greet false, the caller reads the session's hello and carries on the exchange itself.
  if (!greet) return s;
  auto hello = s.peer->receive();
  if (!hello || !std::holds_alternative<Body::Hello>(hello->body.value)) {
    ADD_FAILURE() << "no hello from the session";
    return s;
  }
  EXPECT_EQ(std::get<Body::Hello>(hello->body.value).device_name, device.identity().device_name);
  EXPECT_EQ(std::get<Body::Hello>(hello->body.value).app_version, "0.2.3");
  EXPECT_TRUE(s.peer->send(Body{Body::Hello{other.identity().device_name, "0.2.3"}}));
  // pairing stays empty if no Pairing event arrives, and pair_scripted then returns false.
  s.pairing = device.expect<SessionEvent::Pairing>();
  return s;
}

// Takes a scripted session through a user approval on its side and both
// approvals and readiness on the peer's, to the Approved event.
inline bool pair_scripted(Scripted& s, Device& device) {
  if (!s.pairing || !s.peer) return false;
  // The user's approval echoes the shown code through the control channel; try_send must succeed
  // at once.
  EXPECT_EQ(s.pairing->control.try_send(Control{Control::Approve{s.pairing->code}}), platform::async::SendResult::Sent);
  // Order matters: the session sends Approve, the peer approves, the session sends Ready, the peer
  // answers Ready, and only then does the device report Approved.
  if (!s.peer->expect<Body::Approve>()) return false;
  EXPECT_TRUE(s.peer->send(Body{Body::Approve{}}));
  if (!s.peer->expect<Body::Ready>()) return false;
  EXPECT_TRUE(s.peer->send(Body{Body::Ready{}}));
  return device.expect<SessionEvent::Approved>().has_value();
}

// Two real sessions: `a` dials `b`, which accepts.
struct Both {
  std::future<void> a, b;
  std::optional<SessionEvent::Pairing> pa, pb;

  // The runtime cancels both sessions; true once both tasks have ended.
  bool cancel_both(Clock::duration limit = std::chrono::seconds(5)) {
    // Dereferences pa and pb unchecked, so call this only after both Pairing events arrived.
    pa->token.cancel();
    pb->token.cancel();
    return ready_within(a, limit) && ready_within(b, limit);
  }
};

inline Both start_both(Device& a, Device& b, CancellationToken ta = {}, CancellationToken tb = {}) {
  Both out;
  auto [client, server] = connected_pair();
  // a dials and expects b's id, while b accepts without an expected id.
  out.a = start_run(std::move(client), a.context(std::move(ta)), b.id(), true);
  out.b = start_run(std::move(server), b.context(std::move(tb)), std::nullopt, false);
  out.pa = a.expect<SessionEvent::Pairing>();
  out.pb = b.expect<SessionEvent::Pairing>();
  return out;
}

// Descriptors of sockets this process holds that a child would inherit.
inline std::vector<int> inheritable_sockets() {
  std::vector<int> out;
  // Reads Linux's /proc/self/fd; if the directory cannot be opened, the list is empty.
  DIR* d = opendir("/proc/self/fd");
  if (!d) return out;
  // The directory stream holds its own descriptor while listing, so that one is skipped.
  const int own = dirfd(d);
  while (auto* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[128] = {};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink does not null-terminate; the zeroed buffer and the length one short keep target
    // terminated.
    if (readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
    // Socket descriptors link to names beginning with "socket:", so anything else is skipped.
    if (std::string_view(target).rfind("socket:", 0) != 0) continue;
    int flags = fcntl(fd, F_GETFD);
    // Descriptors whose flags cannot be read are left out.
    if (flags >= 0 && !(flags & FD_CLOEXEC)) out.push_back(fd);
  }
  closedir(d);
  return out;
}

}  // namespace kelm::test
