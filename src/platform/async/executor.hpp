#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

namespace kelm::platform::async {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

// The process-wide async runtime: one io_context run by one worker thread.
asio::any_io_executor executor();

// A new strand of the worker threads. It wraps the io_context's own executor
// (not the type-erased one), which keeps it small enough to be held inline by
// any_io_executor: no shared, reference-counted target.
asio::any_io_executor new_strand();

// The pool for blocking work (store calls, scans, staging, cleanup).
asio::thread_pool& blocking_pool();

// Runs a coroutine detached, on a strand of its own.
void spawn(Task<void> task);

}  // namespace kelm::platform::async
