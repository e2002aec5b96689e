#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

namespace kelm::platform::async {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

// The process-wide async runtime: a few worker threads running one io_context.
asio::any_io_executor executor();

// The pool for blocking work (store calls, scans, staging, cleanup).
asio::thread_pool& blocking_pool();

// Runs a coroutine detached, on a strand of its own.
void spawn(Task<void> task);

}  // namespace kelm::platform::async
