#pragma once

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "error/error.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/timing.hpp"
#include "platform/async/token.hpp"
#include "platform/log/log.hpp"
#include "platform/system/failure.hpp"

// Waiting for something, or giving up when cancelled: the house rules.
//
// - A task is stopped only through the CancellationToken it was handed; it
//   ends soon after the token fires. Dropping a token stops nothing.
// - A wait that could outlast the token goes through one of these helpers:
//   unless_cancelled for work, sleep_unless_cancelled for a pause,
//   send_unless_cancelled for a channel without room, within for a deadline.
//   Only they race two waits (`a || b`): the loser is cancelled and whatever
//   it held is dropped. So a receive is never raced: it is polled (poll.hpp).
// - Which side of a race against a token is looked at first is chosen at
//   random each time, so neither side is always favoured.
// - Cancelled is not failed: work the token stopped gives nullopt. Any other
//   exception is a failure: caught() logs it once and turns it into error 9
//   where the result can carry one, so it reaches whoever waits like any
//   other error.
namespace kelm::platform::async {

// Where a failed task is logged, and with what text.
struct FailureLog {
  std::string_view target;
  std::string_view message;
};

namespace detail {

// Runs `work` and `other` together until one of them ends, then cancels the
// other and waits for it: true when `work` ended first. `random_order` picks
// at random which of the two is started (and looked at) first; otherwise
// `work` is. Neither may throw.
Task<bool> race(Task<void> work, Task<void> other, bool random_order);

// Waits until `deadline`, or until `token` fires when there is one.
Task<void> sleep_until(Clock::time_point deadline, std::optional<CancellationToken> token);

// `work` as one side of a race: its result goes to `out`, what it threw to
// `failure`, so the race itself never sees an exception.
template <class T>
Task<void> keep(Task<T> work, std::optional<T>& out, std::exception_ptr& failure) {
  try {
    out.emplace(co_await std::move(work));
  } catch (...) {
    failure = std::current_exception();
  }
}

// `work` raced against `other`: its result when it ended first. Its
// exception is rethrown once the race is over, unless `other` won.
template <class T>
Task<std::optional<T>> first_of(Task<T> work, Task<void> other, bool random_order) {
  std::optional<T> out;
  std::exception_ptr failure;
  const bool finished = co_await race(keep(std::move(work), out, failure), std::move(other), random_order);
  if (!finished) co_return std::nullopt;
  if (failure) std::rethrow_exception(failure);
  co_return out;
}

// What a failed task gives its caller: error 9 where its result can carry an
// error code.
template <class T>
T failed() {
  if constexpr (std::is_constructible_v<T, error::KelmError>) {
    return T(error::KelmError::InvalidState);
  } else {
    return T{};
  }
}

inline Task<bool> ended(Task<void> work) {
  co_await std::move(work);
  co_return true;
}

}  // namespace detail

// The work as a race sees it. Unwound by a cancellation, the race's or its
// caller's, it is simply not finished: nullopt. Any other exception is logged
// once under `log`, with what was caught, and becomes the work's error.
template <class T>
Task<std::optional<T>> caught(Task<T> work, FailureLog log) {
  std::string failure;
  try {
    co_return co_await std::move(work);
  } catch (...) {
    failure = system::current_failure();
  }
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) co_return std::nullopt;
  platform::log::warning(log.target, log.message, {{"failure", failure}});
  co_return detail::failed<T>();
}

// The same for work without a result: true when it ended, normally or by a
// failure; false when a cancellation unwound it.
inline Task<bool> caught(Task<void> work, FailureLog log) {
  auto done = co_await caught(detail::ended(std::move(work)), log);
  co_return done.has_value();
}

// The work's result, or nullopt when `token` fires first. For work that
// catches its own failures (see caught): an exception of the work, its
// unwinding by a cancelled caller included, reaches the caller after the race.
template <class T>
Task<std::optional<T>> unless_cancelled(Task<T> work, CancellationToken token) {
  co_return co_await detail::first_of(std::move(work), token.cancelled(), true);
}

// The work's result (its error when it failed, logged under `log`), or
// nullopt when `token` fires first or the race itself is cancelled.
template <class T>
Task<std::optional<T>> unless_cancelled(Task<T> work, CancellationToken token, FailureLog log) {
  auto r = co_await unless_cancelled(caught(std::move(work), log), std::move(token));
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

// The same for work without a result: true when it ended (a failure logged
// under `log`), false when `token` fired first.
inline Task<bool> unless_cancelled(Task<void> work, CancellationToken token, FailureLog log) {
  auto r = co_await unless_cancelled(caught(std::move(work), log), std::move(token));
  co_return r.has_value() && *r;
}

// The work's result, or nullopt when `deadline` comes first (or `token`
// fires first, when there is one). The work is started first; its exception
// reaches the caller, after the race.
template <class T>
Task<std::optional<T>> within(Task<T> work, Clock::time_point deadline,
                              std::optional<CancellationToken> token = std::nullopt) {
  co_return co_await detail::first_of(std::move(work), detail::sleep_until(deadline, std::move(token)), false);
}

// Waits `duration`, or less when `token` fires first.
Task<void> sleep_unless_cancelled(Duration duration, CancellationToken token);

// Sends with waiting for room, but gives up once the token fires. True when
// the item was queued. Once the token has fired it still queues the item if
// there is room at once, so a task's last word (such as "ended") gets through
// to a receiver that is still there, without waiting for one that is not.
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
