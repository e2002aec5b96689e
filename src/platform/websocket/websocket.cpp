#include "platform/websocket/websocket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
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
#include <array>
#include <cerrno>
#include <exception>

#include "platform/system/interrupt.hpp"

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

  // Blocking use (BlockingWebSocket): a call waits for the socket at most
  // until the deadline and ends early once the interrupt fires.
  void set_wait(const system::Interrupt* interrupt, Clock::time_point deadline) noexcept {
    interrupt_ = interrupt;
    deadline_ = deadline;
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    IoVectors iov(buffers);
    if (iov.bytes == 0) return 0;
    for (;;) {
      msghdr msg{};
      msg.msg_iov = iov.v.data();
      msg.msg_iovlen = iov.count;
      const ssize_t n = ::recvmsg(socket_.native_handle(), &msg, MSG_DONTWAIT);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (!wait_after(errno, POLLIN, ec)) return 0;
    }
  }
  // The throwing forms a synchronous stream must have as well.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return or_throw([&](beast::error_code& ec) { return read_some(buffers, ec); });
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    IoVectors iov(buffers);
    if (iov.bytes == 0) return 0;
    if (written_ >= allowed_end_) {
      socket_.close(ec);
      ec = asio::error::connection_aborted;
      return 0;
    }
    for (;;) {
      msghdr msg{};
      msg.msg_iov = iov.v.data();
      msg.msg_iovlen = iov.count;
      const ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        written_ += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
      }
      if (!wait_after(errno, POLLOUT, ec)) return 0;
    }
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return or_throw([&](beast::error_code& ec) { return write_some(buffers, ec); });
  }

  std::uint64_t written() const noexcept { return written_; }
  // Our bytes end at `end` (the byte count once the current frame is out).
  void allow_writes_until(std::uint64_t end) noexcept { allowed_end_ = end; }

 private:
  template <class F>
  static std::size_t or_throw(F f) {
    beast::error_code ec;
    const std::size_t n = f(ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // A buffer sequence as the system's scatter/gather list; Beast passes at
  // most a handful of buffers.
  struct IoVectors {
    static constexpr std::size_t kMax = 16;
    std::array<iovec, kMax> v{};
    std::size_t count = 0;
    std::size_t bytes = 0;
    template <class Buffers>
    explicit IoVectors(const Buffers& buffers) {
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && count < kMax;
           ++it) {
        const auto b = *it;
        if (b.size() == 0) continue;
        v[count].iov_base = const_cast<void*>(static_cast<const void*>(b.data()));
        v[count].iov_len = b.size();
        bytes += b.size();
        ++count;
      }
    }
  };

  // After a failed call: true to try again once the socket is ready, false
  // with `ec` set when the call has failed for good.
  bool wait_after(int err, short events, beast::error_code& ec) {
    if (err == EINTR) return true;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      ec = beast::error_code(err, boost::system::system_category());
      return false;
    }
    switch (system::wait_ready(socket_.native_handle(), events, interrupt_, deadline_)) {
      case system::Readiness::Ready: return true;
      case system::Readiness::TimedOut: ec = asio::error::timed_out; return false;
      case system::Readiness::Interrupted: ec = asio::error::operation_aborted; return false;
      case system::Readiness::Failed: ec = asio::error::bad_descriptor; return false;
    }
    return false;
  }

  tcp::socket socket_;
  std::uint64_t written_ = 0;
  std::uint64_t allowed_end_ = UINT64_MAX;  // the upgrade writes what it must
  const system::Interrupt* interrupt_ = nullptr;
  Clock::time_point deadline_ = Clock::time_point::max();
};

// Bytes of the single unfragmented frame Beast writes for a binary message.
std::uint64_t frame_size(std::size_t payload, bool masked) {
  return payload + 2 + (payload > 125 ? 2 : 0) + (masked ? 4 : 0);
}

inline void teardown(beast::role_type, Transport& t, beast::error_code& ec) { t.next_layer().close(ec); }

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

// Now plus `limit`; a limit too long to add never ends.
Clock::time_point deadline_after(Duration limit) {
  const auto now = Clock::now();
  if (limit > Duration::zero() && limit >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + limit;
}

void arm(asio::steady_timer& timer, Duration limit) { timer.expires_at(deadline_after(limit)); }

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

  // What a finished read means: nothing for a binary message in `buffer`.
  std::optional<KelmError> read_failure(beast::error_code ec) const {
    if (control_seen || ec == ws::error::closed) return KelmError::UnsupportedMessage;
    if (ec) return KelmError::ConnectionInterrupted;
    if (!stream.got_binary()) return KelmError::UnsupportedMessage;
    return std::nullopt;
  }

  void on_read(beast::error_code ec) {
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

  // --- send ---

  // Whether `message` may go out now; if so, lets its frame's bytes through.
  Status begin_send(ByteView message) {
    if (fatal) return KelmError::ConnectionInterrupted;
    if (message.size() > kMaxMessageSize) return KelmError::UnsupportedMessage;
    send_end = stream.next_layer().written() + frame_size(message.size(), client);
    stream.next_layer().allow_writes_until(send_end);
    return {};
  }

  void start_send(Pending<Status> p, ByteView message, Duration limit) {
    if (sender) return complete(p, Status(KelmError::InvalidState));
    if (auto ready = begin_send(message); !ready) return complete(p, ready);
    sender = std::move(p);
    send_abandoned = false;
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

// --- blocking use ---

BlockingWebSocket::BlockingWebSocket(std::shared_ptr<WebSocket::Impl> impl,
                                     std::shared_ptr<const system::Interrupt> interrupt)
    : impl_(std::move(impl)), interrupt_(std::move(interrupt)) {}
BlockingWebSocket::BlockingWebSocket(BlockingWebSocket&&) noexcept = default;
BlockingWebSocket& BlockingWebSocket::operator=(BlockingWebSocket&& other) noexcept {
  if (this != &other) {
    if (impl_) impl_->fail(KelmError::ConnectionInterrupted);
    impl_ = std::move(other.impl_);
    interrupt_ = std::move(other.interrupt_);
  }
  return *this;
}
BlockingWebSocket::~BlockingWebSocket() {
  if (impl_) impl_->fail(KelmError::ConnectionInterrupted);
}

Result<BlockingWebSocket> BlockingWebSocket::take(WebSocket socket,
                                                  std::shared_ptr<const system::Interrupt> interrupt) {
  std::shared_ptr<WebSocket::Impl> impl = std::move(socket.impl_);
  if (!impl || !interrupt) return KelmError::InvalidState;
  // Nothing may be left for the strand to do with this connection: once
  // taken, only the taking thread touches it.
  if (impl->receiver || impl->sender || impl->upgrader || impl->reading) {
    asio::dispatch(impl->strand, [impl] { impl->drop(); });
    return KelmError::InvalidState;
  }
  return BlockingWebSocket(std::move(impl), std::move(interrupt));
}

Status BlockingWebSocket::send(ByteView message, Duration limit) {
  if (!impl_) return KelmError::ConnectionInterrupted;
  WebSocket::Impl& s = *impl_;
  if (auto ready = s.begin_send(message); !ready) return ready;
  s.stream.next_layer().set_wait(interrupt_.get(), deadline_after(limit));
  beast::error_code ec;
  s.stream.write(asio::buffer(message.data(), message.size()), ec);
  if (ec) {
    // A half-written frame cannot be taken back.
    s.fail(KelmError::ConnectionInterrupted);
    return KelmError::ConnectionInterrupted;
  }
  return {};
}

Result<ByteView> BlockingWebSocket::receive(Duration limit) {
  if (!impl_) return KelmError::ConnectionInterrupted;
  WebSocket::Impl& s = *impl_;
  s.buffer.consume(s.buffer.size());
  // A message the last abandoned receive of the async side left behind.
  if (s.unclaimed) {
    Result<Bytes> r = std::move(*s.unclaimed);
    s.unclaimed.reset();
    if (!r) return r.error();
    s.spare = std::move(*r);
    return ByteView(s.spare.data(), s.spare.size());
  }
  if (s.fatal) return *s.fatal;
  s.stream.next_layer().set_wait(interrupt_.get(), deadline_after(limit));
  beast::error_code ec;
  s.stream.read(s.buffer, ec);
  if (auto failure = s.read_failure(ec)) {
    s.fail(*failure);
    return *failure;
  }
  const auto data = s.buffer.cdata();
  return ByteView(static_cast<const std::uint8_t*>(data.data()), data.size());
}

}  // namespace kelm::platform::websocket
