#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "database/database.hpp"
#include "error/error.hpp"
#include "platform/async/blocking.hpp"
#include "platform/log/log.hpp"
#include "platform/system/failure.hpp"

namespace kelm::database {

namespace detail {
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<error::Result<T>> : std::true_type {};
}  // namespace detail

// The shared handle of the one store connection: cheap to copy, the
// connection closes with the last copy. Operations run one at a time under
// its lock; an operation that throws poisons the lock for good.
class Store {
 public:
  explicit Store(Database db);

  // Runs op(Database&) under the lock on the calling thread. Error 6 without
  // running it when the lock is poisoned, and error 6 (poisoning the lock)
  // when op throws. op returns an error::Result<T> or error::Status.
  template <class F>
  std::invoke_result_t<F&, Database&> run(F&& op) const;

  // Runs op on the blocking pool through run(); error 6 when the pool task
  // itself fails. The handle and op are copied/moved in before the call
  // returns, so the caller's Store may go away while it is pending.
  //
  // g++ 12 destroys a lambda (or other aggregate) temporary twice when it is
  // written inside a co_await expression. An op that captures anything by
  // value must therefore be a named local:
  //   auto op = [id = std::move(id)](Database& db) { return db.forget(id); };
  //   auto status = co_await store.call(std::move(op));
  template <class F>
  platform::async::Task<std::invoke_result_t<F&, Database&>> call(F op) const {
    return call_on(*this, std::move(op));
  }

  bool poisoned() const;

 private:
  struct Shared {
    explicit Shared(Database d) : db(std::move(d)) {}
    std::mutex mu;
    bool poisoned = false;
    Database db;
  };

  template <class F>
  static platform::async::Task<std::invoke_result_t<F&, Database&>> call_on(Store self, F op);

  std::shared_ptr<Shared> shared_;
};

template <class F>
std::invoke_result_t<F&, Database&> Store::run(F&& op) const {
  using R = std::invoke_result_t<F&, Database&>;
  static_assert(detail::IsResult<R>::value, "a store operation returns an error::Result");
  std::unique_lock lock(shared_->mu);
  if (shared_->poisoned) return R(error::KelmError::SettingsStorage);
  try {
    return std::invoke(op, shared_->db);
  } catch (...) {
    platform::log::error("brackenmoor_kelm::database", "Store operation failed",
                         {{"failure", platform::system::current_failure()}});
    shared_->poisoned = true;
    return R(error::KelmError::SettingsStorage);
  }
}

template <class F>
platform::async::Task<std::invoke_result_t<F&, Database&>> Store::call_on(Store self, F op) {
  using R = std::invoke_result_t<F&, Database&>;
  // Named, not a temporary inside the co_await: g++ 12 destroys a temporary
  // with captures there twice.
  auto job = [self = std::move(self), op = std::move(op)]() mutable -> R { return self.run(op); };
  auto pending = platform::async::spawn_blocking(std::move(job));
  auto out = co_await std::move(pending);
  if (!out) co_return R(error::KelmError::SettingsStorage);
  co_return std::move(*out);
}

}  // namespace kelm::database
