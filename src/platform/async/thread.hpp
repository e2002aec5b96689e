#pragma once

#include <pthread.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/async/executor.hpp"
#include "platform/log/log.hpp"
#include "platform/system/failure.hpp"
#include "platform/system/interrupt.hpp"

namespace kelm::platform::async {

// What a job of run_on_thread returns.
template <class F>
using ThreadResult = std::invoke_result_t<F&, const std::shared_ptr<system::Interrupt>&>;

// Runs job(interrupt) on a thread of its own, for long work made of blocking
// calls (a bulk transfer), and resumes the caller on its executor with the
// job's result; `interrupt` is a shared pointer to the job's interrupt.
// Cancelling the awaiting coroutine fires it; the caller still resumes only
// once the job has returned, so whatever the job refers to outlives it. The
// job may fire the interrupt itself, to end its own blocking calls. nullopt
// when no thread could be started or the job threw. `name` is the thread's
// name (at most 15 characters).
template <class F>
Task<std::optional<ThreadResult<F>>> run_on_thread(const char* name, F job) {
  using R = ThreadResult<F>;
  static_assert(!std::is_void_v<R>);
  std::shared_ptr<system::Interrupt> interrupt = system::Interrupt::create();
  if (!interrupt) co_return std::nullopt;

  auto initiation = [](auto handler, F job, std::shared_ptr<system::Interrupt> interrupt, const char* name) {
    using Handler = decltype(handler);
    struct State {
      Handler handler;
      F job;
      std::shared_ptr<system::Interrupt> interrupt;
      std::optional<R> result;
    };
    auto ex = asio::get_associated_executor(handler, executor());
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([interrupt](asio::cancellation_type) { interrupt->fire(); });
    auto state = std::make_shared<State>(State{std::move(handler), std::move(job), std::move(interrupt), {}});
    // Resumes the caller on its executor; the slot is cleared there, where
    // cancellations are emitted, before the handler goes.
    auto finish = [ex](std::shared_ptr<State> st) {
      asio::post(ex, [st = std::move(st)]() mutable {
        asio::get_associated_cancellation_slot(st->handler).clear();
        std::move(st->handler)(std::move(st->result));
      });
    };
    try {
      std::thread([state, name, finish]() mutable {
        ::pthread_setname_np(::pthread_self(), name);
        try {
          state->result.emplace(state->job(state->interrupt));
        } catch (...) {
          platform::log::warning("brackenmoor_kelm::platform::async", "Blocking task failed",
                                 {{"failure", platform::system::current_failure()}});
        }
        finish(std::move(state));
      }).detach();
    } catch (...) {
      platform::log::warning("brackenmoor_kelm::platform::async", "Blocking task failed",
                             {{"failure", platform::system::current_failure()}});
      finish(std::move(state));
    }
  };
  try {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<R>)>(
        std::move(initiation), asio::use_awaitable, std::move(job), std::move(interrupt), name);
  } catch (const std::exception&) {
    // The awaiting coroutine was cancelled before the job could start.
    co_return std::nullopt;
  }
}

}  // namespace kelm::platform::async
