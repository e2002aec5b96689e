#pragma once

#include "platform/async/channel.hpp"
#include "platform/async/token.hpp"

namespace kelm::platform::async {

// Sends with waiting for room, but gives up once the token fires. True when
// the item was queued.
template <class T>
Task<bool> send_unless_cancelled(Sender<T>& sender, T item, const CancellationToken& token) {
  auto waker = std::make_shared<Notify>();
  token.subscribe(waker);
  for (;;) {
    switch (sender.try_send(item)) {
      case SendResult::Sent: co_return true;
      case SendResult::Closed: co_return false;
      case SendResult::Full: break;
    }
    if (token.is_cancelled()) co_return false;
    sender.subscribe_writable(waker);
    if (sender.has_room() || token.is_cancelled()) continue;
    co_await waker->wait();
  }
}

}  // namespace kelm::platform::async
