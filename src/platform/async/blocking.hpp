/*
 * Runs a blocking callable on the blocking pool from a coroutine and resumes the caller on its own
 * executor with the result. An exception from the callable is logged, and the caller gets nullopt.
 */
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>
#include <variant>

#include "platform/async/executor.hpp"
#include "platform/log/log.hpp"
#include "platform/system/failure.hpp"

namespace kelm::platform::async {

namespace detail {
// Maps a void result to std::monostate, so success always gives an engaged optional, even for a
// void f.
template <class F>
using BlockingValue =
    std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate, std::invoke_result_t<F&>>;
}

// Runs f on the blocking pool and resumes the caller on its own executor.
// nullopt when f threw: the caller maps that to its own error code.
template <class F>
Task<std::optional<detail::BlockingValue<F>>> spawn_blocking(F f) {
  using R = detail::BlockingValue<F>;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<R>)>(
      [](auto handler, F f) {
        asio::post(blocking_pool(), [f = std::move(f), handler = std::move(handler)]() mutable {
          // Stays empty when f throws, which is the only way the caller learns of the failure.
          std::optional<R> r;
          try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
              f();
              r.emplace();
            } else {
              r.emplace(f());
            }
          } catch (...) {
            platform::log::warning("brackenmoor_kelm::platform::async", "Blocking task failed",
                                   {{"failure", platform::system::current_failure()}});
          }
          // Uses executor() when the handler has none associated. Posting back, rather than
          // calling the handler here, resumes the coroutine there instead of on a pool thread.
          auto ex = asio::get_associated_executor(handler, executor());
          asio::post(ex, [h = std::move(handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
        });
      },
      asio::use_awaitable, std::move(f));
}

}  // namespace kelm::platform::async
