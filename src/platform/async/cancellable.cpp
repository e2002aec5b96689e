/*
 * Implements the race and sleep primitives behind cancellable.hpp's helpers. race runs two tasks
 * under Asio's || operator and reports whether work finished first. sleep_until waits on a steady
 * timer that a token's cancellation cancels.
 */
#include "platform/async/cancellable.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/frame_warning.hpp"
#include "platform/async/poll.hpp"

namespace kelm::platform::async {

KELM_ASIO_FRAME_WARNING_OFF
Task<bool> detail::race(Task<void> work, Task<void> other, bool random_order) {
  using namespace asio::experimental::awaitable_operators;
  // Without random_order, work is always the left operand; otherwise a nonzero random_start(2)
  // swaps the operands.
  if (!random_order || random_start(2) == 0) {
    auto r = co_await (std::move(work) || std::move(other));
    co_return r.index() == 0;
  }
  auto r = co_await (std::move(other) || std::move(work));
  // The operands are swapped here, so work won when index 1 completed.
  co_return r.index() == 1;
}
KELM_ASIO_FRAME_WARNING_ON

Task<void> detail::sleep_until(Clock::time_point deadline, std::optional<CancellationToken> token) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
  // The timer is only touched on this coroutine's executor; a cancellation
  // from another thread is posted there.
  CancellationToken::Registration registration;
  // The timer is shared so that a cancel posted late still finds a live timer.
  if (token) registration = token->on_cancel([ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); });
  (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

Task<void> sleep_unless_cancelled(Duration duration, CancellationToken token) {
  co_await detail::sleep_until(Clock::now() + duration, std::move(token));
}

}  // namespace kelm::platform::async
