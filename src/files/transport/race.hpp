#pragma once

// Included only by .cpp files: it brings in Asio's awaitable operators.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <random>

#include "platform/async/executor.hpp"
#include "platform/async/token.hpp"

namespace kelm::files::transport::detail {

namespace asio = boost::asio;

inline bool coin() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1) != 0;
}

// The work as the race sees it: unwound by the race's cancellation it is
// simply not finished.
template <class T>
platform::async::Task<std::optional<T>> caught(platform::async::Task<T> work) {
  try {
    co_return co_await std::move(work);
  } catch (...) {
    co_return std::nullopt;
  }
}

// The work's result, or nullopt when the token fires first. Which side is
// looked at first is chosen at random.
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
