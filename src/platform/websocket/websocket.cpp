#include "platform/websocket/websocket.hpp"

#include <unistd.h>

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>
#include <exception>

namespace kelm::platform::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using error::KelmError;
using error::Result;
using error::Status;
using Clock = std::chrono::steady_clock;

// Adds what a write took to a count, then completes Beast's own handler. It
// passes on that handler's executor, allocator and cancellation slot, so the
// write runs exactly as it would without it.
template <class Handler>
struct CountingHandler {
  Handler inner;
  std::uint64_t* count;
  void operator()(beast::error_code ec, std::size_t n) {
    *count += n;
    std::move(inner)(ec, n);
  }
};

// The TCP stream under the WebSocket. Every error drops the connection: no
// closing handshake, no close frame. Beast, when it fails a connection (a
// message over the limit, a protocol violation) or answers a peer's close or
// ping, writes a frame of its own and then tears the connection down, waiting
// for the peer to end the TCP stream first. Here only our own bytes are
// written (the upgrade, and the frames of our sends, up to `allowed_end`);
// any other write closes the socket instead, and so does the teardown, at once.
class Transport {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit Transport(tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() noexcept { return socket_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }
  // Beast reports a write that reached the kernel as aborted when a read
  // failed in the meantime (the peer closed right after our last message); the
  // count of bytes the socket took tells the two apart.
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (written_ >= allowed_end_ && asio::buffer_size(buffers) != 0) {
      beast::error_code ignored;
      socket_.close(ignored);
      asio::post(socket_.get_executor(),
                 beast::bind_front_handler(std::forward<Handler>(handler),
                                           beast::error_code(asio::error::connection_aborted), std::size_t{0}));
      return;
    }
    socket_.async_write_some(buffers,
                             CountingHandler<std::decay_t<Handler>>{std::forward<Handler>(handler), &written_});
  }

  std::uint64_t written() const noexcept { return written_; }
  // Our bytes end at `end` (the byte count once the current frame is out).
  void allow_writes_until(std::uint64_t end) noexcept { allowed_end_ = end; }

 private:
  tcp::socket socket_;
  std::uint64_t written_ = 0;
  std::uint64_t allowed_end_ = UINT64_MAX;  // the upgrade writes what it must
};

// Bytes of the single unfragmented frame Beast writes for a binary message.
std::uint64_t frame_size(std::size_t payload, bool masked) {
  return payload + 2 + (payload > 125 ? 2 : 0) + (masked ? 4 : 0);
}

template <class Handler>
void async_teardown(beast::role_type, Transport& t, Handler&& handler) {
  beast::error_code ec;
  t.next_layer().close(ec);
  asio::post(t.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), ec));
}

// One waiting caller: its completion handler and the id that ties timer and
// cancellation events to this wait and not to a later one.
template <class R>
struct Pending {
  asio::any_completion_handler<void(R)> handler;
  asio::any_io_executor executor;  // the caller's, where it resumes
  std::uint64_t id = 0;

  Pending() = default;
  Pending(Pending&&) noexcept = default;
  // Boost 1.81's any_completion_handler move assignment recurses without end;
  // go through its move constructor and swap instead.
  Pending& operator=(Pending&& o) noexcept {
    asio::any_completion_handler<void(R)> taken(std::move(o.handler));
    handler.swap(taken);
    executor = std::move(o.executor);
    id = o.id;
    return *this;
  }
  explicit operator bool() const noexcept { return static_cast<bool>(handler); }
};

// Completes the caller on its own executor, never inline on our strand.
template <class R>
void complete(Pending<R>& p, R result) {
  asio::any_completion_handler<void(R)> h = std::move(p.handler);
  asio::any_io_executor ex = std::move(p.executor);
  p.handler = nullptr;
  p.executor = nullptr;
  p.id = 0;
  if (!h) return;
  asio::post(ex, [h = std::move(h), result = std::move(result)]() mutable {
    asio::get_associated_cancellation_slot(h).clear();
    std::move(h)(std::move(result));
  });
}

void arm(asio::steady_timer& timer, Duration limit) {
  const auto now = Clock::now();
  if (limit > Duration::zero() && limit >= Clock::time_point::max() - now) {
    timer.expires_at(Clock::time_point::max());
  } else {
    timer.expires_at(now + limit);
  }
}

}  // namespace
}  // namespace kelm::platform::websocket

template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct boost::asio::associator<Associator, kelm::platform::websocket::CountingHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static auto get(const kelm::platform::websocket::CountingHandler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.inner);
  }
  static auto get(const kelm::platform::websocket::CountingHandler<Handler>& h, const DefaultCandidate& c) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.inner, c);
  }
};

namespace kelm::platform::websocket {

// All state below is touched only on `strand`; the socket is rebound to it, so
// every Beast handler runs there too.
struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  using Strand = asio::strand<asio::any_io_executor>;

  Impl(Strand s, tcp::socket socket)
      : strand(s), stream(std::move(socket)), receive_timer(s), send_timer(s), upgrade_timer(s) {
    stream.read_message_max(kMaxMessageSize);
    stream.write_buffer_bytes(kBufferSize);
    stream.auto_fragment(false);
    stream.binary(true);
    buffer.reserve(kBufferSize);
    // Beast answers pings and records pongs and closes by itself; here each is
    // the end of the connection with error 8.
    stream.control_callback([this](ws::frame_type, beast::string_view) {
      control_seen = true;
      fail(KelmError::UnsupportedMessage);
    });
  }

  static Result<std::shared_ptr<Impl>> create(tcp::socket socket) {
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

  // Marks the connection unusable and closes the TCP stream; pending Beast
  // operations then finish at once with an error.
  void fail(KelmError e) {
    if (!fatal) fatal = e;
    beast::error_code ignored;
    beast::get_lowest_layer(stream).close(ignored);
  }

  void cancel(std::uint64_t id) {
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

  // A time limit ends the wait of `id` the same way a cancellation does.
  void arm_limit(asio::steady_timer& timer, Duration limit, std::uint64_t id) {
    arm(timer, limit);
    timer.async_wait([self = shared_from_this(), id](beast::error_code ec) {
      if (!ec) self->cancel(id);
    });
  }

  // --- upgrade ---

  void start_client(Pending<Status> p, Duration limit) {
    client = true;
    upgrader = std::move(p);
    arm_limit(upgrade_timer, limit, upgrader.id);
    stream.async_handshake(host, target, [self = shared_from_this()](beast::error_code ec) { self->on_upgrade(ec); });
  }

  void start_server(Pending<Status> p, Duration limit) {
    upgrader = std::move(p);
    arm_limit(upgrade_timer, limit, upgrader.id);
    request.emplace();
    http::async_read(stream.next_layer(), buffer, *request,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_request(ec); });
  }

  void on_request(beast::error_code ec) {
    if (ec || upgrade_abandoned) return on_upgrade(ec ? ec : asio::error::operation_aborted);
    if (expected_path && request->get().target() != *expected_path) return on_upgrade(asio::error::connection_refused);
    // A client sends nothing more before our answer; anything read past the
    // request is not part of the WebSocket stream.
    buffer.consume(buffer.size());
    stream.async_accept(request->get(), [self = shared_from_this()](beast::error_code ec) { self->on_upgrade(ec); });
  }

  void on_upgrade(beast::error_code ec) {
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

  // --- receive ---

  void start_receive(Pending<Result<Bytes>> p, Duration limit, Bytes reuse = {}) {
    if (reuse.capacity() > spare.capacity()) spare = std::move(reuse);
    if (receiver) return complete(p, Result<Bytes>(KelmError::InvalidState));
    if (unclaimed) {
      Result<Bytes> r = std::move(*unclaimed);
      unclaimed.reset();
      return complete(p, std::move(r));
    }
    if (fatal) return complete(p, Result<Bytes>(*fatal));
    receiver = std::move(p);
    arm_limit(receive_timer, limit, receiver.id);
    if (!reading) {
      reading = true;
      stream.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }
  }

  void on_read(beast::error_code ec) {
    reading = false;
    Result<Bytes> r = KelmError::ConnectionInterrupted;
    if (control_seen || ec == ws::error::closed) {
      r = KelmError::UnsupportedMessage;
    } else if (ec) {
      r = KelmError::ConnectionInterrupted;
    } else if (!stream.got_binary()) {
      r = KelmError::UnsupportedMessage;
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

  // --- send ---

  void start_send(Pending<Status> p, ByteView message, Duration limit) {
    if (sender) return complete(p, Status(KelmError::InvalidState));
    if (fatal) return complete(p, Status(KelmError::ConnectionInterrupted));
    if (message.size() > kMaxMessageSize) return complete(p, Status(KelmError::UnsupportedMessage));
    sender = std::move(p);
    send_abandoned = false;
    send_end = stream.next_layer().written() + frame_size(message.size(), client);
    stream.next_layer().allow_writes_until(send_end);
    arm_limit(send_timer, limit, sender.id);
    stream.async_write(asio::buffer(message.data(), message.size()),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
  }

  void on_write(beast::error_code ec) {
    send_timer.cancel();
    if (ec == asio::error::operation_aborted && !send_abandoned && stream.next_layer().written() >= send_end) ec = {};
    if (ec) fail(KelmError::ConnectionInterrupted);
    complete(sender, (ec || send_abandoned) ? Status(KelmError::ConnectionInterrupted) : Status());
  }

  void drop() {
    fail(KelmError::ConnectionInterrupted);
    receive_timer.cancel();
    send_timer.cancel();
    upgrade_timer.cancel();
  }

  Strand strand;
  ws::stream<Transport> stream;
  beast::flat_buffer buffer;
  std::atomic<std::uint64_t> next_id{1};
  std::optional<KelmError> fatal;
  bool control_seen = false;

  std::string host, target;
  std::optional<std::string> expected_path;
  std::optional<http::request_parser<http::empty_body>> request;
  Pending<Status> upgrader;
  asio::steady_timer receive_timer, send_timer, upgrade_timer;
  bool upgrade_abandoned = false;

  Pending<Result<Bytes>> receiver;
  bool reading = false;
  std::optional<Result<Bytes>> unclaimed;
  Bytes spare;  // a caller's old message buffer, for the next message

  Pending<Status> sender;
  bool send_abandoned = false;
  std::uint64_t send_end = 0;  // the transport's byte count once the frame is out
  bool client = false;
};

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
    p.id = impl->next_id.fetch_add(1);
    p.executor = asio::get_associated_executor(handler, impl->strand);
    asio::any_completion_handler<void(R)> erased(std::move(handler));
    p.handler.swap(erased);
    // The erased handler puts its own cancellation state into the caller's
    // slot; ours goes into the slot it exposes.
    auto slot = asio::get_associated_cancellation_slot(p.handler);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Impl>(impl), id = p.id](asio::cancellation_type) {
        if (auto s = weak.lock()) asio::post(s->strand, [s, id] { s->cancel(id); });
      });
    }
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
  if (!st) co_return st.error();
  co_return WebSocket(std::move(impl));
}

asio::awaitable<Result<WebSocket>> WebSocket::server_upgrade(tcp::socket socket, Duration limit,
                                                             std::optional<std::string> path) {
  auto created = Impl::create(std::move(socket));
  if (!created) co_return created.error();
  std::shared_ptr<Impl> impl = std::move(*created);
  impl->expected_path = std::move(path);
  Status st =
      co_await run_op<Status>(impl, [limit](Impl& s, Pending<Status> p) { s.start_server(std::move(p), limit); });
  if (!st) co_return st.error();
  co_return WebSocket(std::move(impl));
}

asio::awaitable<Status> WebSocket::send(ByteView message, Duration limit) {
  if (!impl_) co_return KelmError::ConnectionInterrupted;
  co_return co_await run_op<Status>(
      impl_, [message, limit](Impl& s, Pending<Status> p) { s.start_send(std::move(p), message, limit); });
}

asio::awaitable<Result<Bytes>> WebSocket::receive(Duration limit) {
  if (!impl_) co_return KelmError::ConnectionInterrupted;
  co_return co_await run_op<Result<Bytes>>(
      impl_, [limit](Impl& s, Pending<Result<Bytes>> p) { s.start_receive(std::move(p), limit); });
}

asio::awaitable<Result<Bytes>> WebSocket::receive(Duration limit, Bytes reuse) {
  if (!impl_) co_return KelmError::ConnectionInterrupted;
  // Named, not a temporary inside the co_await (see run_op).
  auto start = [limit, reuse = std::move(reuse)](Impl& s, Pending<Result<Bytes>> p) mutable {
    s.start_receive(std::move(p), limit, std::move(reuse));
  };
  co_return co_await run_op<Result<Bytes>>(impl_, std::move(start));
}

}  // namespace kelm::platform::websocket
