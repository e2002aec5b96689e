#include "platform/async/executor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <thread>
#include <vector>

namespace kelm::platform::async {
namespace {

// Never destroyed: worker threads may still be inside handlers while the
// process runs its static destructors.
struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::thread_pool pool{4};
  std::vector<std::thread> workers;

  Runtime() {
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < n; ++i) workers.emplace_back([this] { io.run(); });
    for (auto& t : workers) t.detach();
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
