#include "discovery/sleep.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace kelm::discovery {

namespace asio = boost::asio;
namespace async = platform::async;

async::Task<void> sleep_unless_cancelled(async::Duration duration, async::CancellationToken token) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, duration);
  // The timer is only touched on this coroutine's executor; cancellation
  // from another thread is posted there.
  auto stop_timer = [ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); };
  auto registration = token.on_cancel(std::move(stop_timer));
  (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace kelm::discovery
