#pragma once

// Included only by .cpp files: it brings in Asio's awaitable operators.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <boost/asio/this_coro.hpp>

#include <optional>
#include <random>
#include <string>
#include <type_traits>

#include "error/error.hpp"
#include "platform/async/executor.hpp"
#include "platform/async/token.hpp"
#include "platform/log/log.hpp"
#include "platform/system/failure.hpp"

namespace kelm::files::transport::detail {

namespace asio = boost::asio;

inline bool coin() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1) != 0;
}

// What a task that failed gives its caller: error 9 where its result can
// carry an error code.
template <class T>
T failed_task() {
  if constexpr (std::is_constructible_v<T, error::KelmError>) {
    return T(error::KelmError::InvalidState);
  } else {
    return T{};
  }
}

// The work as the race sees it. Unwound by a cancellation, the race's or its
// caller's, it is simply not finished: nullopt. Any other exception is a
// failure of the task: logged once with what was caught, it becomes the
// task's error, so it reaches the runtime like any other.
template <class T>
platform::async::Task<std::optional<T>> caught(platform::async::Task<T> work) {
  std::string failure;
  try {
    co_return co_await std::move(work);
  } catch (...) {
    failure = platform::system::current_failure();
  }
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
  platform::log::warning("brackenmoor_kelm::files::transport", "File task failed", {{"failure", failure}});
  co_return failed_task<T>();
}

// The work's result (its error when it failed), or nullopt when the token
// fires first or the race itself is cancelled. Which side is looked at first
// is chosen at random.
template <class T>
platform::async::Task<std::optional<T>> unless_cancelled(platform::async::Task<T> work,
                                                         platform::async::CancellationToken token) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<T> out;
  auto a = caught(std::move(work));
  auto b = token.cancelled();
  if (coin()) {
    auto r = co_await (std::move(a) || std::move(b));
    if (r.index() == 0) out = std::move(std::get<0>(r));
  } else {
    auto r = co_await (std::move(b) || std::move(a));
    if (r.index() == 1) out = std::move(std::get<1>(r));
  }
  co_return out;
}

}  // namespace kelm::files::transport::detail
