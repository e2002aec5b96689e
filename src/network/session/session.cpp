#include "network/session/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <memory>
#include <utility>
#include <variant>

#include "database/database.hpp"
#include "network/protocol/recent_ids.hpp"
#include "network/secure/secure_socket.hpp"
#include "platform/async/cancellable.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/notify.hpp"
#include "platform/async/poll.hpp"
#include "platform/async/ticker.hpp"
#include "platform/async/timing.hpp"
#include "platform/log/log.hpp"
#include "platform/system/overloaded.hpp"

namespace kelm::network::session {
namespace {

namespace asio = boost::asio;
namespace async = platform::async;
using async::Clock;
using error::KelmError;
using error::Result;
using error::Status;
using protocol::Body;
using protocol::Envelope;
using secure::SecureSocket;
using tcp = asio::ip::tcp;

using Received = Result<Envelope>;

constexpr async::FailureLog kSessionTaskFailure{kLogTarget, "Peer session task failed"};

// The socket's one reader: takes envelopes off the socket as they come and
// hands them over in order. Waiting in the session's loops is then a poll of
// channels, and a receive is never raced against anything. Ends after the
// first error, or when the session has gone.
async::Task<void> read_envelopes(std::shared_ptr<SecureSocket> socket, async::Sender<Received> out) {
  for (;;) {
    Received r = co_await socket->receive(platform::websocket::kNoLimit);
    const bool failed = !r.ok();
    // Needs no token: the receiving side is the session's own, and a session
    // that ends, cancelled or not, drops it and ends this send.
    if (!co_await out.send(std::move(r)) || failed) co_return;
  }
}

// Closes the connection when the session is left, however it is left, so the
// reader's pending receive ends and the reader lets go of the socket.
struct DropOnExit {
  std::shared_ptr<SecureSocket> socket;
  ~DropOnExit() {
    if (socket) socket->drop();
  }
};

std::optional<network::address::SocketAddressV4> to_v4(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  if (!address.is_v4()) return std::nullopt;
  network::address::SocketAddressV4 out;
  out.octets = address.to_v4().to_bytes();
  out.port = endpoint.port();
  return out;
}

struct DeadlinePassed {};
struct ControlClosed {};
struct IdleTimeout {};

class Session {
 public:
  Session(SessionContext ctx, std::shared_ptr<SecureSocket> socket)
      : ctx_(std::move(ctx)), socket_(std::move(socket)) {}

  async::Task<Status> run_after_handshake(network::address::SocketAddressV4 address, bool outbound);

 private:
  using PairingInput = std::variant<DeadlinePassed, ControlClosed, Control, Received, IdleTimeout>;
  struct Tick {};
  using PairedInput = std::variant<Tick, ControlClosed, Control, Received, IdleTimeout>;
  enum class Source { Timer, Controls, Inbox, Count };

  async::Task<Status> send(Body body) {
    auto envelope = Envelope::make(ctx_.identity->device_id, std::move(body));
    co_return co_await socket_->send(std::move(envelope));
  }
  // Waits for room in the runtime's channel, as long as it takes: the whole
  // session is raced against its token (run), so a cancellation ends the wait.
  async::Task<bool> report(SessionEvent event) { co_return co_await ctx_.events.send(std::move(event)); }

  // Envelope source of both loops: the next received envelope, or the end of
  // this pass's receive limit.
  template <class Input>
  std::optional<Input> poll_inbox(Clock::time_point idle_deadline) {
    if (auto r = inbox_.try_receive()) return Input{std::move(*r)};
    if (inbox_.is_finished()) return Input{Received(KelmError::ConnectionInterrupted)};
    if (Clock::now() >= idle_deadline) return Input{IdleTimeout{}};
    return std::nullopt;
  }
  template <class Input>
  std::optional<Input> poll_controls() {
    if (auto c = controls_.try_receive()) return Input{std::move(*c)};
    if (controls_.is_finished()) return Input{ControlClosed{}};
    return std::nullopt;
  }

  async::Task<PairingInput> next_pairing_input(Clock::time_point deadline);
  async::Task<PairedInput> next_paired_input(async::Ticker& ticker);

  // Ok(true) once both sides are ready, Ok(false) for a deny from either side.
  async::Task<Result<bool>> pair();
  async::Task<Status> trust_step();
  async::Task<Status> relay();

  SessionContext ctx_;
  std::shared_ptr<SecureSocket> socket_;
  std::string peer_name_;
  bool trusted_ = false;
  bool local_approved_ = false;
  bool remote_approved_ = false;
  bool local_ready_ = false;
  bool remote_ready_ = false;
  bool stored_ = false;
  protocol::RecentIds seen_ids_;
  async::Receiver<Control> controls_;
  async::Receiver<Received> inbox_;
  std::shared_ptr<async::Notify> wake_ = std::make_shared<async::Notify>();
};

async::Task<Status> Session::run_after_handshake(network::address::SocketAddressV4 address, bool outbound) {
  const auto& t = async::timing();
  const std::string& peer_id = socket_->peer_id();

  // Trust check.
  auto check = [id = peer_id, key = socket_->remote_static()](database::Database& db) {
    return database::check_trust(db, id, key);
  };
  auto checked = co_await ctx_.store.call(std::move(check));
  if (!checked) co_return checked.error();
  trusted_ = *checked == database::TrustCheck::trusted;

  // Greeting.
  Body hello{Body::Hello{ctx_.identity->device_name, std::string(kAppVersion)}};
  auto greeted = co_await send(std::move(hello));
  if (!greeted) co_return greeted.error();
  auto first = co_await socket_->receive(t.handshake_step);
  if (!first) co_return first.error();
  auto* their_hello = std::get_if<Body::Hello>(&first->body.value);
  if (!their_hello) co_return KelmError::UnsupportedMessage;
  peer_name_ = std::move(their_hello->device_name);

  // Announcement, with the channel the runtime talks to this session on.
  auto [control_tx, control_rx] = async::channel<Control>(kControlCapacity);
  controls_ = std::move(control_rx);
  SessionEvent pairing{SessionEvent::Pairing{peer_id, peer_name_, socket_->code(), ctx_.generation, address,
                                             std::move(control_tx), ctx_.token, trusted_, outbound}};
  if (!co_await report(std::move(pairing))) co_return KelmError::InvalidState;

  // From here on every wait polls several sources; the socket gets its one
  // reader on this task's strand, which also serialises it with our sends.
  auto [inbox_tx, inbox_rx] = async::channel<Received>(1);
  inbox_ = std::move(inbox_rx);
  controls_.subscribe(wake_);
  inbox_.subscribe(wake_);
  auto executor = co_await asio::this_coro::executor;
  auto reader = read_envelopes(socket_, std::move(inbox_tx));
  asio::co_spawn(executor, std::move(reader), asio::detached);

  // A device the store already trusts approves without its user.
  if (trusted_) {
    local_approved_ = true;
    Body approve{Body::Approve{}};
    auto sent = co_await send(std::move(approve));
    if (!sent) co_return sent.error();
  }

  auto paired = co_await pair();
  if (!paired) co_return paired.error();
  if (!*paired) co_return Status{};

  SessionEvent approved{SessionEvent::Approved{peer_id, ctx_.generation}};
  if (!co_await report(std::move(approved))) co_return KelmError::InvalidState;

  co_return co_await relay();
}

async::Task<Session::PairingInput> Session::next_pairing_input(Clock::time_point deadline) {
  const auto idle_deadline = Clock::now() + async::timing().idle_limit;
  auto poll = [&](Source source) -> std::optional<PairingInput> {
    switch (source) {
      case Source::Timer:
        if (Clock::now() >= deadline) return PairingInput{DeadlinePassed{}};
        return std::nullopt;
      case Source::Controls: return poll_controls<PairingInput>();
      case Source::Inbox: return poll_inbox<PairingInput>(idle_deadline);
      case Source::Count: break;
    }
    return std::nullopt;
  };
  auto next_deadline = [&] { return std::min(deadline, idle_deadline); };
  co_return co_await async::next_ready<Source>(*wake_, poll, next_deadline);
}

async::Task<Result<bool>> Session::pair() {
  const auto deadline = Clock::now() + async::timing().pairing_limit;
  for (;;) {
    if (local_ready_ && remote_ready_) co_return true;
    PairingInput input = co_await next_pairing_input(deadline);

    if (std::holds_alternative<DeadlinePassed>(input) || std::holds_alternative<ControlClosed>(input))
      co_return KelmError::InvalidState;
    if (std::holds_alternative<IdleTimeout>(input)) co_return KelmError::ConnectionInterrupted;

    if (auto* control = std::get_if<Control>(&input)) {
      if (auto* approve = std::get_if<Control::Approve>(&control->value)) {
        if (approve->code != socket_->code()) co_return KelmError::InvalidState;
        // This side has already said yes to this very code: nothing more to say.
        if (local_approved_) continue;
        local_approved_ = true;
        Body body{Body::Approve{}};
        auto sent = co_await send(std::move(body));
        if (!sent) co_return sent.error();
      } else if (std::holds_alternative<Control::Deny>(control->value)) {
        Body body{Body::Deny{}};
        auto sent = co_await send(std::move(body));
        if (!sent) co_return sent.error();
        co_return false;
      } else {
        // Nothing may be relayed before both sides have paired.
        co_return KelmError::InvalidState;
      }
    } else {
      auto& received = std::get<Received>(input);
      if (!received) co_return received.error();
      if (!seen_ids_.insert(received->id)) co_return KelmError::UnsupportedMessage;
      const auto& body = received->body.value;
      if (std::holds_alternative<Body::Approve>(body)) {
        remote_approved_ = true;
      } else if (std::holds_alternative<Body::Ready>(body)) {
        if (!local_approved_ || !remote_approved_) co_return KelmError::InvalidState;
        remote_ready_ = true;
      } else if (std::holds_alternative<Body::Deny>(body)) {
        co_return false;
      } else {
        co_return KelmError::UnsupportedMessage;
      }
    }

    auto stepped = co_await trust_step();
    if (!stepped) co_return stepped.error();
  }
}

async::Task<Status> Session::trust_step() {
  if (!local_approved_ || !remote_approved_ || stored_) co_return Status{};
  auto op = [token = ctx_.token, id = socket_->peer_id(), name = peer_name_,
             key = socket_->remote_static()](database::Database& db) {
    return database::trust_unless_cancelled(
        db, [&token] { return token.is_cancelled(); }, id, name, key);
  };
  auto recorded = co_await ctx_.store.call(std::move(op));
  if (!recorded) co_return recorded.error();
  local_ready_ = true;
  stored_ = true;
  Body ready{Body::Ready{}};
  co_return co_await send(std::move(ready));
}

async::Task<Session::PairedInput> Session::next_paired_input(async::Ticker& ticker) {
  const auto idle_deadline = Clock::now() + async::timing().idle_limit;
  auto poll = [&](Source source) -> std::optional<PairedInput> {
    switch (source) {
      case Source::Timer:
        if (ticker.try_tick()) return PairedInput{Tick{}};
        return std::nullopt;
      case Source::Controls: return poll_controls<PairedInput>();
      case Source::Inbox: return poll_inbox<PairedInput>(idle_deadline);
      case Source::Count: break;
    }
    return std::nullopt;
  };
  auto next_deadline = [&] { return std::min(ticker.deadline(), idle_deadline); };
  co_return co_await async::next_ready<Source>(*wake_, poll, next_deadline);
}

async::Task<Status> Session::relay() {
  const auto& t = async::timing();
  const std::string& peer_id = socket_->peer_id();
  async::Ticker ticker(t.keepalive);  // first tick at once
  auto last_seen = Clock::now();

  for (;;) {
    PairedInput input = co_await next_paired_input(ticker);

    if (std::holds_alternative<Tick>(input)) {
      if (Clock::now() - last_seen > t.silence_limit) co_return KelmError::ConnectionInterrupted;
      Body ping{Body::Ping{}};
      auto sent = co_await send(std::move(ping));
      if (!sent) co_return sent.error();
      continue;
    }
    if (std::holds_alternative<IdleTimeout>(input)) co_return KelmError::ConnectionInterrupted;
    // The runtime closing its end, or a denial or another approval after
    // pairing: the session ends normally.
    if (std::holds_alternative<ControlClosed>(input)) co_return Status{};
    if (auto* control = std::get_if<Control>(&input)) {
      if (auto* approve = std::get_if<Control::Approve>(&control->value)) {
        // A repeat of the approval that paired this session (a second click
        // that raced the pairing) changes nothing.
        if (approve->code == socket_->code()) continue;
        co_return Status{};
      }
      auto* message = std::get_if<Control::Send>(&control->value);
      if (!message) co_return Status{};
      auto sent = co_await send(std::move(message->body));
      if (!sent) co_return sent.error();
      continue;
    }

    auto& received = std::get<Received>(input);
    if (!received) co_return received.error();
    if (!seen_ids_.insert(received->id)) co_return KelmError::UnsupportedMessage;
    last_seen = Clock::now();
    // What the body asks for, decided for every kind of body (a new kind
    // does not compile until it is placed here); the waits come after.
    struct Pong {};
    struct Ignore {};
    struct Refuse {};
    using Step = std::variant<Pong, Ignore, Refuse, SessionEvent>;
    auto file = [&](protocol::FileBody body) -> Step {
      return SessionEvent{SessionEvent::File{peer_id, ctx_.generation, std::move(body)}};
    };
    auto decide = platform::system::Overloaded{
        [](Body::Ping&) -> Step { return Pong{}; },
        [](Body::Pong&) -> Step { return Ignore{}; },  // last_seen is all a pong is for
        [&](Body::Clipboard& text) -> Step {
          return SessionEvent{
              SessionEvent::ClipboardText{peer_id, ctx_.generation, std::move(text.event_id), std::move(text.content)}};
        },
        [&](Body::Ack& ack) -> Step {
          return SessionEvent{SessionEvent::ClipboardAck{peer_id, ctx_.generation, std::move(ack.event_id)}};
        },
        [&](Body::FileOffer& b) { return file(std::move(b)); },
        [&](Body::FileAccept& b) { return file(std::move(b)); },
        [&](Body::FileReject& b) { return file(std::move(b)); },
        [&](Body::FileCancel& b) { return file(std::move(b)); },
        [&](Body::FileComplete& b) { return file(std::move(b)); },
        [&](Body::FileError& b) { return file(std::move(b)); },
        // A hello or any pairing message once paired.
        [](Body::Hello&) -> Step { return Refuse{}; },
        [](Body::Approve&) -> Step { return Refuse{}; },
        [](Body::Deny&) -> Step { return Refuse{}; },
        [](Body::Ready&) -> Step { return Refuse{}; },
    };
    Step step = std::visit(decide, received->body.value);
    if (std::holds_alternative<Ignore>(step)) continue;
    if (std::holds_alternative<Refuse>(step)) co_return KelmError::UnsupportedMessage;
    if (std::holds_alternative<Pong>(step)) {
      Body pong{Body::Pong{}};
      auto sent = co_await send(std::move(pong));
      if (!sent) co_return sent.error();
      continue;
    }
    if (!co_await report(std::move(std::get<SessionEvent>(step)))) co_return KelmError::InvalidState;
  }
}

}  // namespace

async::Task<Status> run_inner(tcp::socket stream, SessionContext context, std::optional<std::string> expected,
                              bool outbound) {
  if (!stream.is_open()) co_return KelmError::ConnectionInterrupted;
  boost::system::error_code ec;
  auto remote = stream.remote_endpoint(ec);
  if (ec) co_return KelmError::ConnectionInterrupted;
  auto address = to_v4(remote);
  if (!address) co_return KelmError::ConnectionInterrupted;
  stream.set_option(tcp::no_delay(true), ec);
  if (ec) co_return KelmError::ConnectionInterrupted;

  Result<secure::WebSocket> upgraded = KelmError::ConnectionInterrupted;
  if (outbound) {
    upgraded = co_await secure::control_client_upgrade(std::move(stream));
  } else {
    upgraded = co_await secure::control_server_upgrade(std::move(stream));
  }
  if (!upgraded) co_return KelmError::ConnectionInterrupted;

  auto secured = co_await SecureSocket::handshake(std::move(*upgraded), *context.identity, outbound);
  if (!secured) co_return secured.error();
  auto socket = std::make_shared<SecureSocket>(std::move(*secured));
  DropOnExit drop{socket};

  if (expected && *expected != socket->peer_id()) co_return KelmError::IdentityUnverified;

  Session session(std::move(context), socket);
  co_return co_await session.run_after_handshake(*address, outbound);
}

async::Task<void> run(tcp::socket stream, SessionContext context, std::optional<std::string> expected, bool outbound) {
  const std::string generation = context.generation;
  auto events = context.events;
  const auto token = context.token;

  // Set when it won; a failure of the task is logged and becomes its error.
  auto inner = run_inner(std::move(stream), std::move(context), std::move(expected), outbound);
  std::optional<Status> finished = co_await async::unless_cancelled(std::move(inner), token, kSessionTaskFailure);

  if (finished && !finished->ok())
    platform::log::warning(kLogTarget, "Peer session ended",
                           {{"category", platform::log::Display{error::sentence(finished->error())}}});

  SessionEvent ended{SessionEvent::Ended{generation}};
  (void)co_await async::send_unless_cancelled(events, std::move(ended), token);
}

}  // namespace kelm::network::session
