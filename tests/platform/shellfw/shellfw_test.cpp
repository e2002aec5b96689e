/*
 * Checks several platform pieces one at a time: how the page bridge reads calls, wraps replies and
 * adds its script hash to a policy; how a Responder answers; how an Application passes exit
 * requests through its run hook; how work asked of the main thread is run or dropped; how child
 * processes are started and reaped; and where the instance lock lives and how it is taken. The
 * tests share no objects. The lock path test changes TMPDIR and XDG_RUNTIME_DIR for the whole
 * process and puts them back at its end, so later tests see the values they started with.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fcntl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "platform/shellfw/bridge.hpp"
#include "platform/shellfw/fake.hpp"
#include "platform/system/instance_lock.hpp"
#include "platform/system/process.hpp"
#include "support/temp_dir.hpp"

namespace kelm::platform::shellfw {
namespace {

// A call is read only when it is an object with exactly one string "command" and one string
// "args". The bad inputs are, in order: empty text, an array, no args, args as an object, an extra
// key, a repeated command and a numeric command. Each must give no call.
TEST(PageBridge, ReadsOnlyItsOwnMessageShape) {
  // "args" arrives as a JSON string, and args_json is that string once decoded, here the text
  // {"action":{}}, ready to be parsed again.
  auto call = read_page_call(R"({"args":"{\"action\":{}}","command":"kelm_action"})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->command, "kelm_action");
  EXPECT_EQ(call->args_json, "{\"action\":{}}");
  for (const char* bad :
       {"", "[]", R"({"command":"x"})", R"({"command":"x","args":{}})", R"({"command":"x","args":"{}","extra":1})",
        R"({"command":"x","command":"y","args":"{}"})", R"({"command":1,"args":"{}"})"})
    EXPECT_FALSE(read_page_call(bad)) << bad;
}

// On success the value is taken as JSON that is already serialized and is placed as it is, so
// objects and null pass through. On failure the text is escaped into a JSON string, as the quotes
// and newline in the last case show.
TEST(PageBridge, RepliesInOneEnvelope) {
  EXPECT_EQ(reply_envelope(true, "null"), R"({"ok":true,"value":null})");
  EXPECT_EQ(reply_envelope(true, R"({"a":[1]})"), R"({"ok":true,"value":{"a":[1]}})");
  EXPECT_EQ(reply_envelope(false, "Say \"no\"\n"), R"({"ok":false,"error":"Say \"no\"\n"})");
}

TEST(PageBridge, PolicyCarriesTheBridgeScriptHash) {
  std::string hash = bridge_script_hash();
  // 53 = 8 for the prefix 'sha256- + 44 base64 characters for a 32-byte SHA-256 digest + 1 for the
  // closing quote.
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_EQ(hash.rfind("'sha256-", 0), 0u);
  // The hash joins the script-src list after a single space and leaves the rest of the policy as
  // it was.
  EXPECT_EQ(with_script_hash("default-src 'self'; script-src 'self'", hash),
            "default-src 'self'; script-src 'self' " + hash);
}

// Copies of a Responder share one answer. The copy's resolve("1") counts, the original's later
// reject is ignored, and destroying both adds nothing. A Responder that is dropped with no answer
// reports one failure. That makes exactly two entries in total.
TEST(Responder, AnswersOnceAndAFailureWhenDroppedUnanswered) {
  std::vector<std::pair<bool, std::string>> got;
  {
    Responder r([&](bool ok, std::string v) { got.push_back({ok, v}); });
    Responder copy = r;
    copy.resolve("1");
    r.reject("late");
  }
  {
    Responder r([&](bool ok, std::string v) { got.push_back({ok, v}); });
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::pair<bool, std::string>{true, "1"}));
  EXPECT_FALSE(got[1].first);
}

TEST(Application, ExitRequestsPassTheRunHookAndAFailedSetupEndsWithOne) {
  {
    auto fake = std::make_shared<FakeBackend>("/tmp");
    fake->expect_loop();
    int held = 0;
    Builder b;
    auto app = std::get<Application>(b.build(Config{}, fake));
    auto handle = app.handle();
    // The handle is used from a second thread, which asks to exit with 4 and then with 5, in that
    // order.
    std::thread t([&] {
      handle.exit(4);
      handle.exit(5);
    });
    // The hook sees every RunEvent. Only the ExitRequested with code 4 is held back by
    // prevent_exit, so held ends at 1 and the run returns the 5 that got through.
    int code = app.run([&](App& a, RunEvent& e) {
      if (e.kind != RunEvent::Kind::ExitRequested) return;
      if (e.code == 4) {
        ++held;
        e.prevent_exit();
      }
    });
    t.join();
    EXPECT_EQ(held, 1);
    EXPECT_EQ(code, 5);
  }
  {
    auto fake = std::make_shared<FakeBackend>("/tmp");
    Builder b;
    // A setup that returns Failure makes run return 1. Here run is given an empty hook, and the
    // fake is never told to expect a loop.
    b.setup([](App&) -> Status { return Failure{"no tray"}; });
    auto app = std::get<Application>(b.build(Config{}, fake));
    EXPECT_EQ(app.run({}), 1);
  }
}

// A task asks the main thread (the fake's loop on a thread of its own) and
// resumes on its own executor; work the ended loop dropped gives R{}.
TEST(MainThread, AnAskedTaskResumesOffTheMainThreadAndGetsNothingOnceDropped) {
  // The fake's loop runs on a thread of its own, which plays the main thread. Its id is recorded
  // before run so that the answers can be compared with it.
  auto fake = std::make_shared<FakeBackend>("/tmp");
  fake->expect_loop();
  App app(fake);
  std::promise<std::thread::id> loop_id;
  std::thread loop([&] {
    loop_id.set_value(std::this_thread::get_id());
    (void)fake->run(Config{}, {});
  });
  // Waits until the loop thread has started, so `main` is known before anything is asked.
  const std::thread::id main = loop_id.get_future().get();
  auto ask = [](App a) -> kelm::platform::async::Task<std::pair<std::thread::id, std::thread::id>> {
    auto where = [] { return std::this_thread::get_id(); };
    // ask_main runs `where` on the loop thread, so `answered` is that thread's id. After the
    // co_await the task is back on its own strand, which is why the second id must differ from it.
    const std::thread::id answered = co_await a.ask_main(where);
    co_return std::pair{answered, std::this_thread::get_id()};
  };
  auto spawn = [](auto task) {
    // Each task gets a strand of its own. use_future lets the test thread wait for it with a time
    // limit.
    return boost::asio::co_spawn(kelm::platform::async::new_strand(), std::move(task), boost::asio::use_future);
  };
  auto asked = spawn(ask(app));
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [answered, resumed] = asked.get();
  EXPECT_EQ(answered, main);
  EXPECT_NE(resumed, main);

  // Queued behind a held main thread when the loop ends: dropped, not run.
  std::promise<void> release, holding;
  // Blocks the loop thread until `release` is set. `holding` tells the test the block has started,
  // so the ask that follows is queued behind it.
  fake->post_main([&] {
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  // `ran` is shared, so the work lambda keeps its flag alive however long the queued work outlives
  // this frame.
  auto dropped = [](App a, std::shared_ptr<std::atomic<bool>> ran) -> kelm::platform::async::Task<int> {
    auto work = [ran] {
      ran->store(true);
      return 7;
    };
    co_return co_await a.ask_main(work);
  };
  auto late = spawn(dropped(app, ran));
  // Still pending after 100 ms shows that the work is queued behind the blocked loop and has not
  // run.
  EXPECT_EQ(late.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // quit comes before release, so the loop ends with the work still queued. The work is dropped,
  // ask_main gives int{} (0), and `ran` stays false. Releasing first could let the work run.
  fake->quit(0);
  release.set_value();
  loop.join();
  ASSERT_EQ(late.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(late.get(), 0);
  EXPECT_FALSE(ran->load());
}

TEST(ChildProcess, GetsEmptyInputNoDescriptorOfOursAndIsReaped) {
  kelm::test::TempDir dir;
  // This descriptor is open in the test process. The listing below shows it is not handed to the
  // child.
  int leaked = ::open(dir.path().c_str(), O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(leaked, 3);
  // `cat` ends at once only when stdin is empty at end of file. The fd listing shows which
  // descriptors the shell's child got. Exit 7 tests that the status is passed through.
  auto done = system::run_captured("/bin/sh", {"-c", "cat; ls /proc/self/fd | sort -n | tr '\\n' ' '; exit 7"}, 4096);
  ::close(leaked);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->exited);
  EXPECT_EQ(done->status, 7);
  // 0, 1, 2 and the descriptor ls itself opens to list them.
  EXPECT_EQ(done->output, "0 1 2 3 ");
  // A program that cannot be started gives no result.
  EXPECT_FALSE(system::run_captured("/nonexistent/program", {}, 16));
}

TEST(ChildProcess, DetachedChildrenAreReaped) {
  ASSERT_TRUE(system::start_detached("/bin/true", {}));
  // The helper thread reaps it: soon no child of ours is left to wait for.
  bool reaped = false;
  // Polls up to 100 times at 20 ms, about 2 s. waitpid fails with ECHILD only once this process
  // has no child left to wait for.
  for (int i = 0; i < 100 && !reaped; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int st = 0;
    reaped = ::waitpid(-1, &st, WNOHANG) < 0 && errno == ECHILD;
  }
  EXPECT_TRUE(reaped);
}

TEST(InstanceLock, OneHolderPerFileAndTheFileIsPrivate) {
  kelm::test::TempDir dir;
  auto path = dir / "com.brackenmoor.kelm.0.lock";
  auto first = system::InstanceLock::acquire(path);
  // Index 0 holds a lock object, which may or may not be held. Index 1, seen below, is a refusal.
  ASSERT_EQ(first.index(), 0u);
  EXPECT_TRUE(std::get<0>(first).held());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The permission bits, masked with 0777, must be owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // flock locks belong to the open file: a second open is refused meanwhile.
  auto second = system::InstanceLock::acquire(path);
  ASSERT_EQ(second.index(), 0u);
  EXPECT_FALSE(std::get<0>(second).held());
  // Once the first lock is released, a third acquire gets it.
  std::get<0>(first).release();
  auto third = system::InstanceLock::acquire(path);
  EXPECT_TRUE(std::get<0>(third).held());
  std::get<0>(third).release();

  // A symbolic link planted where the lock goes is not followed.
  auto link = dir / "link.lock";
  // The link points at a file that does not exist. Opening through the link would create that
  // file, so its absence shows the link was not followed.
  std::filesystem::create_symlink(dir / "target", link);
  auto refused = system::InstanceLock::acquire(link);
  EXPECT_EQ(refused.index(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));
}

TEST(InstanceLock, LivesInTmpdirFirstThenTheRuntimeDirectory) {
  std::string uid = std::to_string(::getuid());
  // Records the current value, or its absence, so that both can be restored exactly.
  auto saved = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto tmpdir = saved("TMPDIR"), runtime = saved("XDG_RUNTIME_DIR");
  struct Case {
    const char* tmpdir;
    const char* runtime;
    std::string folder;
  };
  // Order of choice: a non-empty TMPDIR, then XDG_RUNTIME_DIR, then /tmp. An empty TMPDIR counts
  // as unset. For example, {"", "/run/user/1"} gives /run/user/1/ followed by the fixed name with
  // this uid and ".lock".
  const Case cases[] = {
      {"/var/tmp", "/run/user/1", "/var/tmp"},
      {"/var/tmp/other", "/run/user/1", "/var/tmp/other"},  // another TMPDIR, another lock
      {nullptr, "/run/user/1", "/run/user/1"},
      {"", "/run/user/1", "/run/user/1"},
      {nullptr, nullptr, "/tmp"},
  };
  for (const auto& c : cases) {
    c.tmpdir ? ::setenv("TMPDIR", c.tmpdir, 1) : ::unsetenv("TMPDIR");
    c.runtime ? ::setenv("XDG_RUNTIME_DIR", c.runtime, 1) : ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(system::InstanceLock::path(), c.folder + "/com.brackenmoor.kelm." + uid + ".lock")
        << (c.tmpdir ? c.tmpdir : "(unset)") << " " << (c.runtime ? c.runtime : "(unset)");
  }
  // Restores both variables, unsetting those that were unset, so later tests see the environment
  // as it was.
  tmpdir ? ::setenv("TMPDIR", tmpdir->c_str(), 1) : ::unsetenv("TMPDIR");
  runtime ? ::setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace kelm::platform::shellfw
