#include "platform/async/executor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <pthread.h>

#include <thread>

namespace kelm::platform::async {
namespace {

// One worker thread runs every coroutine. An idle device's cost is its
// wake-ups, and with several workers each hand-over between coroutines woke
// another worker (a received ping cost about 50 futex calls); on one thread a
// hand-over is a queue push. Nothing long runs here: blocking work goes to
// the pool, and each bulk file stream to threads of its own. The concurrency
// hint tells the scheduler no other thread runs it; it still locks, so other
// threads (the pool, the clipboard and mDNS threads) post to it safely.
// Strands stay, so the code is also right with more workers.
//
// Never destroyed: the worker may still be inside a handler while the
// process runs its static destructors.
struct Runtime {
  static constexpr int kWorkers = 1;
  asio::io_context io{kWorkers};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::thread_pool pool{4};

  Runtime() {
    for (int i = 0; i < kWorkers; ++i)
      std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "kelm-io");
        io.run();
      }).detach();
  }
};

Runtime& runtime() {
  static Runtime* r = new Runtime;
  return *r;
}

}  // namespace

asio::any_io_executor executor() { return runtime().io.get_executor(); }

asio::any_io_executor new_strand() { return asio::make_strand(runtime().io); }

asio::thread_pool& blocking_pool() { return runtime().pool; }

void spawn(Task<void> task) { asio::co_spawn(new_strand(), std::move(task), asio::detached); }

}  // namespace kelm::platform::async
