#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>

#include "platform/async/executor.hpp"

namespace kelm::test {

// Runs a coroutine on the process runtime and waits for it, with a bound so a
// hung test fails instead of stopping the suite.
template <class T>
T run(kelm::platform::async::Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  namespace asio = boost::asio;
  auto fut = asio::co_spawn(kelm::platform::async::new_strand(), std::move(task), asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("test coroutine timed out");
  return fut.get();
}

}  // namespace kelm::test
