/*
 * Checks when the app exits and when it stays alive, with a private test network set up once for
 * the whole test binary. The cases are exit requests from many threads, closing main with
 * keep-in-tray off or on, tray hosts disappearing and returning, a failed hide, and a signal. Each
 * test starts a RunningApp and usually waits until it is ready before acting on the fake
 * framework. It then checks window state, recorded framework calls, the exit code and how often
 * given log lines appear.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "platform/log/log.hpp"

// gtest takes ownership of the environment and sets it up before the first test; the pointer is
// kept only so the registration runs at static initialisation.
static auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new kelm::test::PrivateNetwork("10.77.0.1/32"));

namespace kelm::shell {
namespace {

using namespace testing;

// Counts exact matches, letting tests show that a line was written once rather than merely at
// least once.
std::size_t count(const platform::log::Capture& c, std::string_view message) {
  std::size_t n = 0;
  for (auto& r : c.records()) n += r.message == message;
  return n;
}

TEST(GracefulExit, ConcurrentExitRequestsStopOnceAndExitWithZero) {
  KELM_REQUIRE_PRIVATE_NETWORK();
  platform::log::Capture log;
  RunningApp running;
  ASSERT_TRUE(running.wait_ready());
  std::vector<std::thread> threads;
  // Eight threads call exit at once; only one stop and one quit may follow.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&running, i] {
      (void)i;
      running.app->exit(0);
    });
  for (auto& t : threads) t.join();
  running.fake->close_window("main");  // while stopping: hidden, as keep-in-tray is on
  EXPECT_EQ(running.wait_exit(), 0);
  EXPECT_EQ(count(log, "Tandemquill stopped cleanly"), 1u);
  EXPECT_TRUE(running.handle()->stopped());
  // A single quit with code 0 shows the eight requests were merged.
  EXPECT_EQ(running.fake->calls_starting("quit"), (std::vector<std::string>{"quit 0"}));
}

TEST(GracefulExit, ClosingMainWithKeepInTrayOffWaitsForTheRuntime) {
  KELM_REQUIRE_PRIVATE_NETWORK();
  platform::log::Capture log;
  RunningApp running;
  ASSERT_TRUE(running.wait_ready());
  // Turns keep_in_tray off through the same action command the page uses.
  auto reply = running.invoke("kelm_action", R"({"action":{"type":"settings","settings":{"start_with_windows":false,)"
                                             R"("keep_in_tray":false,"reconnect":true,"notifications":true}}})");
  ASSERT_EQ(reply, (std::pair<bool, std::string>{true, "null"}));
  // Waits until the snapshot shows keep_in_tray off before closing main.
  ASSERT_TRUE(running.fake->wait_until([&] { return !running.handle()->snapshot().settings.keep_in_tray; },
                                       std::chrono::seconds(10)));
  // Calls are cleared so only those made by the close are checked.
  running.fake->clear_calls();
  running.fake->close_window("main");
  ASSERT_EQ(running.wait_exit(), 0);
  // The window was never closed or hidden; the exit came after the stop.
  EXPECT_TRUE(running.fake->window_state("main"));
  EXPECT_TRUE(running.fake->calls_starting("hide").empty());
  EXPECT_TRUE(running.fake->calls_starting("closed").empty());
  EXPECT_TRUE(running.handle()->stopped());
  EXPECT_EQ(count(log, "Tandemquill stopped cleanly"), 1u);
}

TEST(GracefulExit, ClosingMainWithKeepInTrayOnHidesIt) {
  KELM_REQUIRE_PRIVATE_NETWORK();
  RunningApp running;
  ASSERT_TRUE(running.wait_ready());
  // Opens a second window to show that only main's close request is intercepted.
  ASSERT_FALSE(running.app->create_window(window_named("paste-notice")).index() == 1);
  running.fake->close_window("main");
  ASSERT_TRUE(
      running.fake->wait_until([&] { return !running.fake->window_state("main")->visible; }, std::chrono::seconds(5)));
  // Other windows' close requests take the framework's way; nothing exits.
  running.fake->close_window("paste-notice");
  ASSERT_TRUE(
      running.fake->wait_until([&] { return !running.fake->window_state("paste-notice"); }, std::chrono::seconds(5)));
  EXPECT_FALSE(running.wait_exit(std::chrono::milliseconds(200)));
  EXPECT_FALSE(running.handle()->stopped());
}

TEST(GracefulExit, WithoutATrayHostClosingMainMinimizesItUntilAHostAppears) {
  KELM_REQUIRE_PRIVATE_NETWORK();
  platform::log::Capture log;
  RunningApp running;
  ASSERT_TRUE(running.wait_ready());
  const std::string why = "Main window minimized instead of hidden: no tray shows the icon";
  // With no tray host the icon cannot bring a hidden window back, so closing main minimises it
  // instead and logs the reason.
  running.fake->set_tray_shown(false);
  running.fake->clear_calls();
  running.fake->close_window("main");
  ASSERT_TRUE(
      running.fake->wait_until([&] { return running.fake->window_state("main")->minimized; }, std::chrono::seconds(5)));
  EXPECT_TRUE(running.fake->window_state("main")->visible) << "it stays in the task bar";
  EXPECT_TRUE(running.fake->calls_starting("hide").empty());
  EXPECT_EQ(count(log, why), 1u);

  // A host has come: closing hides the window again, and says nothing.
  running.fake->set_tray_shown(true);
  running.fake->close_window("main");
  ASSERT_TRUE(
      running.fake->wait_until([&] { return !running.fake->window_state("main")->visible; }, std::chrono::seconds(5)));
  // Still one line: the second close hides main without logging again.
  EXPECT_EQ(count(log, why), 1u);
  EXPECT_FALSE(running.wait_exit(std::chrono::milliseconds(200)));
}

// The last host that showed the icon goes: a main window hidden to the tray
// would have no way back, so it goes to the task bar; one the user sees, or
// minimised, stays as it is, and so does every window when a host returns.
TEST(GracefulExit, WhenTheLastTrayHostGoesAHiddenMainWindowGoesToTheTaskBar) {
  KELM_REQUIRE_PRIVATE_NETWORK();
  enum class Before { Hidden, Shown, Minimized };
  struct Case {
    Before before;
    bool minimized_after;
    bool logged;
  };
  const std::string why = "Main window minimized instead of hidden: no tray shows the icon";
  for (auto c :
       {Case{Before::Hidden, true, true}, Case{Before::Shown, false, false}, Case{Before::Minimized, true, false}}) {
    SCOPED_TRACE(static_cast<int>(c.before));
    platform::log::Capture log;
    RunningApp running;
    ASSERT_TRUE(running.wait_ready());
    auto& fake = *running.fake;
    if (c.before == Before::Hidden) running.fake->close_window("main");
    if (c.before == Before::Minimized) {
      ASSERT_FALSE(running.app->window("main")->iconify());
    }
    ASSERT_TRUE(fake.wait_until([&] { return fake.window_state("main")->visible == (c.before != Before::Hidden); },
                                std::chrono::seconds(5)));
    fake.set_tray_shown(false);
    // In all three cases main ends visible once no host remains.
    ASSERT_TRUE(fake.wait_until([&] { return fake.window_state("main")->visible; }, std::chrono::seconds(5)));
    if (c.logged) {
      EXPECT_TRUE(fake.wait_until([&] { return count(log, why) == 1; }, std::chrono::seconds(5)));
    }
    EXPECT_EQ(fake.window_state("main")->minimized, c.minimized_after);

    // A host returns: nothing moves, nothing more is said.
    fake.clear_calls();
    fake.set_tray_shown(true);
    auto settled = running.invoke("kelm_snapshot");  // one turn of the loop after the change
    EXPECT_TRUE(settled.first);
    EXPECT_TRUE(fake.calls_starting("show").empty());
    EXPECT_TRUE(fake.calls_starting("hide").empty());
    EXPECT_TRUE(fake.calls_starting("unminimize").empty());
    EXPECT_TRUE(fake.window_state("main")->visible);
    EXPECT_EQ(fake.window_state("main")->minimized, c.minimized_after);
    EXPECT_EQ(count(log, why), c.logged ? 1u : 0u);
    // A zero wait: the app must still be running at that very moment.
    EXPECT_FALSE(running.wait_exit(std::chrono::milliseconds(0)));
  }
}

TEST(GracefulExit, AFailedHideLetsTheWindowClose) {
  KELM_REQUIRE_PRIVATE_NETWORK();
  RunningApp running;
  ASSERT_TRUE(running.wait_ready());
  // With hide failing, the close is not held back, so the window is destroyed while the app keeps
  // running.
  running.fake->fail("hide");
  running.fake->close_window("main");
  ASSERT_TRUE(running.fake->wait_until([&] { return !running.fake->window_state("main"); }, std::chrono::seconds(5)));
  EXPECT_FALSE(running.wait_exit(std::chrono::milliseconds(200)));
}

TEST(GracefulExit, ASignalIsAGracefulExit) {
  KELM_REQUIRE_PRIVATE_NETWORK();
  platform::log::Capture log;
  RunningApp running;
  running.fake->signal();  // even while the runtime is still starting
  EXPECT_EQ(running.wait_exit(), 0);
  // The signal takes the same path as exit: code 0 and one clean-stop line.
  EXPECT_EQ(count(log, "Tandemquill stopped cleanly"), 1u);
}

}  // namespace
}  // namespace kelm::shell
