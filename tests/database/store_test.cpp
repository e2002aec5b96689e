/*
 * Tests Store, which wraps a Database and runs operations on it either through call, a coroutine
 * awaited inside run, or through its own run. call executes the operation on a thread other than
 * the caller's and hands back its Result unchanged, and it accepts moved-in lambdas that own their
 * captures. One thrown exception poisons the store and every copy, so later calls fail with
 * SettingsStorage without running. Operations from several threads never overlap, and a pending
 * call keeps the connection alive after the Store that made it is gone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "database/store.hpp"
#include "helpers.hpp"
#include "security/identity/identity.hpp"
#include "support/run.hpp"

using kelm::database::Database;
using kelm::database::Store;
using kelm::error::KelmError;
using kelm::error::Result;
using kelm::error::Status;
using kelm::platform::async::Task;
using namespace kelm::test;

namespace {

TEST(Store, CallRunsTheOperationOffTheCallersThreadAndReturnsItsResult) {
  TempDir dir;
  Store store(open_ok(store_file(dir)));
  auto caller = std::this_thread::get_id();
  auto r = run([&]() -> Task<Result<bool>> {
    // The first call writes through set_sync; the second reads the value back and checks, from
    // inside the operation, that it runs on another thread.
    co_await store.call([](Database& db) { return db.set_sync(true); });
    co_return co_await store.call([&](Database& db) -> Result<bool> {
      EXPECT_NE(std::this_thread::get_id(), caller);
      return db.sync_enabled();
    });
  }());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  // The operation's own error comes back as it is.
  auto e = run([&]() -> Task<Status> {
    co_return co_await store.call([](Database&) -> Status { return KelmError::InvalidState; });
  }());
  EXPECT_EQ(e.error(), KelmError::InvalidState);
}

TEST(Store, CallCarriesAnOperationThatOwnsItsInputs) {
  TempDir dir;
  Store store(open_ok(store_file(dir)));
  std::vector<std::uint8_t> key(32, 1);
  std::string id = kelm::security::identity::device_id(key);
  auto r = run([&]() -> Task<Result<std::size_t>> {
    // Both lambdas capture by value and are moved into call, so they carry their own id, key and
    // name.
    auto trust = [id, key, name = std::string("Peer")](Database& db) { return db.trust(id, name, key); };
    auto s = co_await store.call(std::move(trust));
    EXPECT_TRUE(s.ok());
    auto count = [id](Database& db) -> Result<std::size_t> {
      auto list = db.trusted();
      if (!list) return list.error();
      return static_cast<std::size_t>(
          std::count_if(list->begin(), list->end(), [&](const auto& d) { return d.device_id == id; }));
    };
    co_return co_await store.call(std::move(count));
  }());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 1u);
}

TEST(Store, ThrowingOperationPoisonsEveryLaterCall) {
  TempDir dir;
  Store store(open_ok(store_file(dir)));
  // A copy shares the original's state: the poison set through store is seen through copy.
  Store copy = store;
  auto first = run([&]() -> Task<Status> {
    co_return co_await store.call([](Database&) -> Status { throw std::runtime_error("boom"); });
  }());
  // The exception does not escape the await; call turns it into SettingsStorage.
  EXPECT_EQ(first.error(), KelmError::SettingsStorage);
  EXPECT_TRUE(copy.poisoned());
  bool ran = false;
  auto later = run([&]() -> Task<Result<bool>> {
    co_return co_await copy.call([&](Database& db) {
      ran = true;
      return db.sync_enabled();
    });
  }());
  EXPECT_EQ(later.error(), KelmError::SettingsStorage);
  // A poisoned store refuses without running the operation, and store.run refuses the same way.
  EXPECT_FALSE(ran);
  EXPECT_EQ(store.run([&](Database& db) { return db.set_sync(true); }).error(), KelmError::SettingsStorage);
}

TEST(Store, OperationsRunOneAtATime) {
  TempDir dir;
  Store store(open_ok(store_file(dir)));
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  int counter = 0;  // deliberately unsynchronised: the store lock is the only guard
  constexpr int kCalls = 32;
  std::vector<std::thread> threads;
  // Four threads make eight calls each. overlap is set if an operation starts while another is
  // inside, and the counter reaching 32 shows that every increment ran one at a time.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls / 4; ++i) {
        auto r = run([&]() -> Task<Status> {
          co_return co_await store.call([&](Database& db) -> Status {
            if (inside.fetch_add(1) != 0) overlap = true;
            ++counter;
            auto s = db.set_sync(counter % 2 == 0);
            inside.fetch_sub(1);
            return s;
          });
        }());
        EXPECT_TRUE(r.ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, kCalls);
}

TEST(Store, PendingCallKeepsTheConnectionAfterTheCallersHandleIsGone) {
  TempDir dir;
  auto r = run([&]() -> Task<Status> {
    // The Store is built and destroyed inside this lambda, so only the returned task can still
    // reach the database when it is awaited.
    auto task = [&] {
      Store local(open_ok(store_file(dir)));
      return local.call([](Database& db) { return db.set_sync(true); });
    }();  // `local` is released before the call is awaited
    co_return co_await std::move(task);
  }());
  EXPECT_TRUE(r.ok());
  // A fresh connection reading "true" shows that the write reached the file.
  Raw raw(store_file(dir));
  EXPECT_EQ(raw.scalar("SELECT value FROM settings WHERE key='clipboard_sync'"), "true");
}

}  // namespace
