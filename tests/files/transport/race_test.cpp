// A transfer's work raced against its token: what reaches the caller when the
// work ends, fails, or is cancelled.

#include <gtest/gtest.h>

#include <stdexcept>

#include "peers.hpp"
#include "platform/async/cancellable.hpp"
#include "platform/log/log.hpp"

namespace kelm::test::files {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// The three ways the raced work can end. Waits sleeps 10 s, far past the 50 ms cancel in the
// table, so those rows can only end through a token.
enum class Work { Returns, Throws, Waits };

Task<Status> work(Work w) {
  if (w == Work::Throws) throw std::runtime_error("disk on fire");
  if (w == Work::Waits) co_await sleep(10s);
  // Returning LocalFiles lets the table tell the work's own error apart from the InvalidState that
  // the throwing row expects.
  co_return KelmError::LocalFiles;
}

Task<void> cancel_after(async::CancellationToken token, async::Duration d) {
  co_await sleep(d);
  token.cancel();
}

// The race as the runtime runs it: the files token cancels the transfer's
// token, which the work races.
Task<std::optional<Status>> linked(Work w, async::CancellationToken transfer, async::CancellationToken files) {
  // The value on_cancel returns is kept in a local so it lives as long as the race below.
  const auto stale = files.on_cancel([transfer] { transfer.cancel(); });
  co_return co_await async::unless_cancelled(work(w), transfer, transport::kFileTaskFailure);
}

TEST(Race, AFailedTaskIsItsErrorAndIsLoggedOnceWhileACancelledOneIsNothing) {
  struct Row {
    const char* name;
    Work work;
    bool cancel_transfer, cancel_files;
    std::optional<Status> expected;
    bool logged;
  };
  const std::vector<Row> rows = {
      {"the work's own result", Work::Returns, false, false, Status(KelmError::LocalFiles), false},
      {"an exception", Work::Throws, false, false, Status(KelmError::InvalidState), true},
      {"the transfer's token first", Work::Waits, true, false, std::nullopt, false},
      {"the files token first", Work::Waits, false, true, std::nullopt, false},
  };
  for (const auto& row : rows) {
    // A new capture for each row, so log records from one row never count toward the next.
    platform::log::Capture capture;
    std::optional<Status> got;
    run([&]() -> Task<void> {
      async::CancellationToken transfer, files;
      auto race = [&]() -> Task<void> { got = co_await linked(row.work, transfer, files); };
      if (row.cancel_transfer || row.cancel_files) {
        // `&&` waits for both tasks, so the token fires 50 ms into the work's 10 s wait.
        co_await (race() && cancel_after(row.cancel_transfer ? transfer : files, 50ms));
      } else {
        co_await race();
      }
    }());
    // A cancelled race must leave `got` as nullopt, not an error status.
    EXPECT_EQ(got, row.expected) << row.name;
    std::vector<std::string> failures;
    // Only the "failure" fields of "File task failed" records are gathered: the throwing row must
    // yield exactly one, holding the exception's text, and every other row none.
    for (const auto& r : capture.records())
      if (r.message == "File task failed") {
        EXPECT_EQ(r.target, "brackenmoor_kelm::files::transport") << row.name;
        for (const auto& f : r.fields)
          if (f.name == "failure") failures.push_back(f.value);
      }
    EXPECT_EQ(failures, row.logged ? std::vector<std::string>{"disk on fire"} : std::vector<std::string>{}) << row.name;
  }
}

}  // namespace
}  // namespace kelm::test::files
