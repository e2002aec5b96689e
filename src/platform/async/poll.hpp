#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <random>
#include <type_traits>
#include <utility>

#include "platform/async/notify.hpp"

// The one way a task waits on several sources at once. Every source can be
// read without waiting; a turn polls them once from a randomly chosen start
// (so no source starves another), and when none is ready the task waits on
// one wake-up that every source signals. Nothing is ever raced: a source that
// is not reached keeps what it holds.
//
// Sources are named by an enumeration whose last member is `Count`:
//   enum class Source { Tick, Commands, Inbox, Count };
namespace kelm::platform::async {

template <class Source>
inline constexpr std::size_t source_count = static_cast<std::size_t>(Source::Count);

// A uniformly chosen index below n (n > 0).
inline std::size_t random_start(std::size_t n) {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

// Polls every source once, from a random start, wrapping around; returns what
// the first ready source gave. `poll(Source)` returns an optional.
template <class Source, class Poll>
auto poll_sources(Poll&& poll) -> std::invoke_result_t<Poll&, Source> {
  constexpr std::size_t n = source_count<Source>;
  static_assert(n > 0, "a poll needs at least one source");
  const std::size_t start = random_start(n);
  for (std::size_t k = 0; k < n; ++k)
    if (auto r = poll(static_cast<Source>((start + k) % n))) return r;
  return std::nullopt;
}

// Polls until a source is ready, waiting on `wake` in between until it is
// signalled or `deadline()` (the earliest time a source becomes ready by
// itself, such as a ticker's next tick) has come.
template <class Source, class Poll, class Deadline>
auto next_ready(Notify& wake, Poll& poll, Deadline& deadline)
    -> Task<typename std::invoke_result_t<Poll&, Source>::value_type> {
  for (;;) {
    auto ready = poll_sources<Source>(poll);
    if (ready) co_return std::move(*ready);
    (void)co_await wake.wait_until(deadline());
  }
}

// The same for sources that never become ready by themselves.
template <class Source, class Poll>
auto next_ready(Notify& wake, Poll& poll) -> Task<typename std::invoke_result_t<Poll&, Source>::value_type> {
  for (;;) {
    auto ready = poll_sources<Source>(poll);
    if (ready) co_return std::move(*ready);
    co_await wake.wait();
  }
}

}  // namespace kelm::platform::async
