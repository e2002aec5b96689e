// The async side of a connection: upgrades, sends and receives as awaitable
// operations on the connection's strand.

#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <exception>

#include "platform/websocket/impl.hpp"

namespace kelm::platform::websocket {

using detail::arm;
using detail::complete;
using detail::frame_size;
using error::KelmError;
using error::Result;
using error::Status;

WebSocket::Impl::Impl(Strand s, tcp::socket socket)
    : strand(s), stream(std::move(socket)), receive_timer(s), send_timer(s), upgrade_timer(s) {
  stream.read_message_max(kMaxMessageSize);
  stream.write_buffer_bytes(kBufferSize);
  // Each message then goes out as one unfragmented frame, whose size frame_size predicts in
  // begin_send; extra frame headers would run past the write guard's end and close the socket.
  stream.auto_fragment(false);
  stream.binary(true);
  buffer.reserve(kBufferSize);
  // Beast answers pings and records pongs and closes by itself; here each is
  // the end of the connection with error 8.
  stream.control_callback([this](ws::frame_type, beast::string_view) {
    // control_seen makes read_failure report the read this ends as UnsupportedMessage rather than
    // as ConnectionInterrupted.
    control_seen = true;
    fail(KelmError::UnsupportedMessage);
  });
}

// Moves the descriptor onto a new socket bound to a fresh strand, so every handler of the
// connection runs on that strand. The protocol is read first because assign needs it. If assign
// fails, nothing owns the released descriptor, so it is closed here.
Result<std::shared_ptr<WebSocket::Impl>> WebSocket::Impl::create(tcp::socket socket) {
  beast::error_code ec;
  if (!socket.is_open()) return KelmError::ConnectionInterrupted;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return KelmError::ConnectionInterrupted;
  Strand strand = asio::make_strand(socket.get_executor());
  tcp::socket rebound(strand);
  const auto native = socket.release(ec);
  if (ec) return KelmError::ConnectionInterrupted;
  rebound.assign(protocol, native, ec);
  if (ec) {
    ::close(native);
    return KelmError::ConnectionInterrupted;
  }
  return std::make_shared<Impl>(strand, std::move(rebound));
}

// Only the first error is kept; a later call closes the socket again and ignores the result.
void WebSocket::Impl::fail(KelmError e) {
  if (!fatal) fatal = e;
  beast::error_code ignored;
  beast::get_lowest_layer(stream).close(ignored);
}

// Matching by id makes a timer or cancellation from an earlier, finished wait do nothing. An
// abandoned receive does no harm, but a send or upgrade cut off midway leaves the stream unusable,
// so those fail the connection.
void WebSocket::Impl::cancel(std::uint64_t id) {
  if (receiver && receiver.id == id) {
    // The read itself goes on; its message waits for the next receive.
    receive_timer.cancel();
    complete(receiver, Result<Bytes>(KelmError::ConnectionInterrupted));
  } else if (sender && sender.id == id) {
    send_abandoned = true;
    fail(KelmError::ConnectionInterrupted);
  } else if (upgrader && upgrader.id == id) {
    upgrade_abandoned = true;
    fail(KelmError::ConnectionInterrupted);
  }
}

// Ending an operation cancels its timer, and a cancelled wait arrives with an error, so only a
// real expiry cancels. The captured shared_ptr keeps the Impl alive until the wait ends.
void WebSocket::Impl::arm_limit(asio::steady_timer& timer, Duration limit, std::uint64_t id) {
  arm(timer, limit);
  timer.async_wait([self = shared_from_this(), id](beast::error_code ec) {
    if (!ec) self->cancel(id);
  });
}

void WebSocket::Impl::start_client(Pending<Status> p, Duration limit) {
  // Set before any send, so that frame_size counts the mask a client adds to each frame.
  client = true;
  upgrader = std::move(p);
  arm_limit(upgrade_timer, limit, upgrader.id);
  stream.async_handshake(host, target, [self = shared_from_this()](beast::error_code ec) { self->on_upgrade(ec); });
}

void WebSocket::Impl::start_server(Pending<Status> p, Duration limit) {
  upgrader = std::move(p);
  arm_limit(upgrade_timer, limit, upgrader.id);
  request.emplace();
  // The request is read from the plain TCP layer, so its path can be checked before Beast answers.
  http::async_read(stream.next_layer(), buffer, *request,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_request(ec); });
}

void WebSocket::Impl::on_request(beast::error_code ec) {
  if (ec || upgrade_abandoned) return on_upgrade(ec ? ec : asio::error::operation_aborted);
  // On a path mismatch the client gets no answer: on_upgrade fails the connection and closes the
  // socket.
  if (expected_path && request->get().target() != *expected_path) return on_upgrade(asio::error::connection_refused);
  // A client sends nothing more before our answer; anything read past the
  // request is not part of the WebSocket stream.
  buffer.consume(buffer.size());
  stream.async_accept(request->get(), [self = shared_from_this()](beast::error_code ec) { self->on_upgrade(ec); });
}

void WebSocket::Impl::on_upgrade(beast::error_code ec) {
  upgrade_timer.cancel();
  request.reset();
  if (ec || upgrade_abandoned) {
    fail(KelmError::ConnectionInterrupted);
    complete(upgrader, Status(KelmError::ConnectionInterrupted));
    return;
  }
  // From here on nothing but the frames of our sends goes out.
  stream.next_layer().allow_writes_until(stream.next_layer().written());
  complete(upgrader, Status());
}

void WebSocket::Impl::start_receive(Pending<Result<Bytes>> p, Duration limit, Bytes reuse) {
  // The larger buffer is kept as spare, and its capacity is reused for the next message.
  if (reuse.capacity() > spare.capacity()) spare = std::move(reuse);
  if (receiver) return complete(p, Result<Bytes>(KelmError::InvalidState));
  // A result left by an abandoned receive is handed out before any fatal error, so a message
  // already read is not lost.
  if (unclaimed) {
    Result<Bytes> r = std::move(*unclaimed);
    unclaimed.reset();
    return complete(p, std::move(r));
  }
  if (fatal) return complete(p, Result<Bytes>(*fatal));
  receiver = std::move(p);
  arm_limit(receive_timer, limit, receiver.id);
  // A read still running for an earlier, abandoned receive is not started a second time.
  if (!reading) {
    reading = true;
    stream.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }
}

std::optional<KelmError> WebSocket::Impl::read_failure(beast::error_code ec) const {
  // A close or any other control frame counts as an unsupported message. This takes precedence
  // over the error that the closed socket causes. A text message counts as unsupported too.
  if (control_seen || ec == ws::error::closed) return KelmError::UnsupportedMessage;
  if (ec) return KelmError::ConnectionInterrupted;
  if (!stream.got_binary()) return KelmError::UnsupportedMessage;
  return std::nullopt;
}

// Copies the message out of buffer into spare's storage and empties buffer for the next read. A
// failed read also fails the connection. With no receiver waiting, the result stays in unclaimed
// for the next receive on either side.
void WebSocket::Impl::on_read(beast::error_code ec) {
  reading = false;
  Result<Bytes> r = KelmError::ConnectionInterrupted;
  if (auto failure = read_failure(ec)) {
    r = *failure;
  } else {
    const auto data = buffer.cdata();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    Bytes out = std::move(spare);
    spare = Bytes();
    out.assign(p, p + data.size());
    r = std::move(out);
  }
  buffer.consume(buffer.size());
  if (!r.ok()) fail(r.error());
  if (receiver) {
    receive_timer.cancel();
    complete(receiver, std::move(r));
  } else {
    unclaimed = std::move(r);
  }
}

Status WebSocket::Impl::begin_send(ByteView message) {
  if (fatal) return KelmError::ConnectionInterrupted;
  if (message.size() > kMaxMessageSize) return KelmError::UnsupportedMessage;
  // E.g. a client's 200-byte message: 200 + 2 + 2 + 4 = 208, so writes are allowed up to written()
  // + 208.
  send_end = stream.next_layer().written() + frame_size(message.size(), client);
  stream.next_layer().allow_writes_until(send_end);
  return {};
}

void WebSocket::Impl::start_send(Pending<Status> p, ByteView message, Duration limit) {
  // Only one send at a time; a second send gets InvalidState, and the first is left untouched.
  if (sender) return complete(p, Status(KelmError::InvalidState));
  if (auto ready = begin_send(message); !ready) return complete(p, ready);
  sender = std::move(p);
  send_abandoned = false;
  arm_limit(send_timer, limit, sender.id);
  stream.async_write(asio::buffer(message.data(), message.size()),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
}

void WebSocket::Impl::on_write(beast::error_code ec) {
  send_timer.cancel();
  // A write whose whole frame reached the socket counts as done even when Beast reports it as
  // aborted, unless the caller abandoned it.
  if (ec == asio::error::operation_aborted && !send_abandoned && stream.next_layer().written() >= send_end) ec = {};
  if (ec) fail(KelmError::ConnectionInterrupted);
  complete(sender, (ec || send_abandoned) ? Status(KelmError::ConnectionInterrupted) : Status());
}

// Closing the socket ends any pending Beast operation; cancelling the timers ends their waits, so
// they stop holding the Impl alive.
void WebSocket::Impl::drop() {
  fail(KelmError::ConnectionInterrupted);
  receive_timer.cancel();
  send_timer.cancel();
  upgrade_timer.cancel();
}

namespace {

// Runs `start(impl, pending)` on the strand and awaits its completion. The
// awaiting coroutine's cancellation slot reaches the operation by its id.
template <class R, class ImplPtr, class Start>
asio::awaitable<R> run_op(ImplPtr impl, Start start) {
  using Impl = typename ImplPtr::element_type;
  // Named, not a temporary inside the co_await: GCC 12 destroys such a
  // temporary twice, releasing its captured shared_ptr once too often.
  auto initiation = [impl, start = std::move(start)](auto handler) mutable {
    Pending<R> p;
    // Runs on the awaiting coroutine's side, not on the strand, hence the atomic counter.
    p.id = impl->next_id.fetch_add(1);
    // complete posts the result here; the strand is used when the handler has no executor of its
    // own.
    p.executor = asio::get_associated_executor(handler, impl->strand);
    asio::any_completion_handler<void(R)> erased(std::move(handler));
    p.handler.swap(erased);
    // The erased handler puts its own cancellation state into the caller's
    // slot; ours goes into the slot it exposes.
    auto slot = asio::get_associated_cancellation_slot(p.handler);
    if (slot.is_connected()) {
      // A weak pointer keeps the hook from holding the connection alive. cancel is posted to the
      // strand because it touches state that only the strand may touch.
      slot.assign([weak = std::weak_ptr<Impl>(impl), id = p.id](asio::cancellation_type) {
        if (auto s = weak.lock()) asio::post(s->strand, [s, id] { s->cancel(id); });
      });
    }
    // Runs start on the strand, inline if the caller is already on it.
    asio::dispatch(impl->strand,
                   [impl, start = std::move(start), p = std::move(p)]() mutable { start(*impl, std::move(p)); });
  };
  try {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(std::move(initiation),
                                                                                     asio::use_awaitable);
  } catch (const std::exception&) {
    // An awaiting coroutine that was already cancelled.
    co_return R(KelmError::ConnectionInterrupted);
  }
}

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
// The old connection is dropped before another is taken over, which ends its pending operations; a
// moved-from WebSocket has no impl_ and drops nothing.
WebSocket& WebSocket::operator=(WebSocket&& other) noexcept {
  if (this != &other) {
    drop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
WebSocket::~WebSocket() { drop(); }

void WebSocket::drop() noexcept {
  if (!impl_) return;
  try {
    // The lambda's copy of impl_ keeps the Impl alive until the strand runs drop.
    asio::dispatch(impl_->strand, [impl = impl_] { impl->drop(); });
  } catch (...) {
    // Only allocation can fail here; the socket then closes with the last owner.
  }
}

asio::awaitable<Result<WebSocket>> WebSocket::client_upgrade(tcp::socket socket, std::string host, std::string path,
                                                             Duration limit) {
  auto created = Impl::create(std::move(socket));
  if (!created) co_return created.error();
  std::shared_ptr<Impl> impl = std::move(*created);
  impl->host = std::move(host);
  impl->target = std::move(path);
  Status st =
      co_await run_op<Status>(impl, [limit](Impl& s, Pending<Status> p) { s.start_client(std::move(p), limit); });
  // on_upgrade has already failed the connection, and the Impl goes with its last reference.
  if (!st) co_return st.error();
  co_return WebSocket(std::move(impl));
}

asio::awaitable<Result<WebSocket>> WebSocket::server_upgrade(tcp::socket socket, Duration limit,
                                                             std::optional<std::string> path) {
  auto created = Impl::create(std::move(socket));
  if (!created) co_return created.error();
  std::shared_ptr<Impl> impl = std::move(*created);
  // With no path, any request target is accepted.
  impl->expected_path = std::move(path);
  Status st =
      co_await run_op<Status>(impl, [limit](Impl& s, Pending<Status> p) { s.start_server(std::move(p), limit); });
  if (!st) co_return st.error();
  co_return WebSocket(std::move(impl));
}

asio::awaitable<Status> WebSocket::send(ByteView message, Duration limit) {
  if (!impl_) co_return KelmError::ConnectionInterrupted;
  // The message bytes are not copied; Beast writes them from message.data() while the caller
  // awaits.
  co_return co_await run_op<Status>(
      impl_, [message, limit](Impl& s, Pending<Status> p) { s.start_send(std::move(p), message, limit); });
}

asio::awaitable<Result<Bytes>> WebSocket::receive(Duration limit) {
  if (!impl_) co_return KelmError::ConnectionInterrupted;
  co_return co_await run_op<Result<Bytes>>(
      impl_, [limit](Impl& s, Pending<Result<Bytes>> p) { s.start_receive(std::move(p), limit); });
}

// reuse lends its capacity to a later message and is kept only when it is larger than the spare
// buffer already held.
asio::awaitable<Result<Bytes>> WebSocket::receive(Duration limit, Bytes reuse) {
  if (!impl_) co_return KelmError::ConnectionInterrupted;
  // Named, not a temporary inside the co_await (see run_op).
  auto start = [limit, reuse = std::move(reuse)](Impl& s, Pending<Result<Bytes>> p) mutable {
    s.start_receive(std::move(p), limit, std::move(reuse));
  };
  co_return co_await run_op<Result<Bytes>>(impl_, std::move(start));
}

}  // namespace kelm::platform::websocket
