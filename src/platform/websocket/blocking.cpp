// The blocking side of a connection: the same Beast stream driven from one
// thread by blocking calls, for bulk streams.

#include <boost/asio/dispatch.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/websocket/impl.hpp"

namespace kelm::platform::websocket {

using detail::deadline_after;
using error::KelmError;
using error::Result;
using error::Status;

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
