#include <gtest/gtest.h>

#include "fixture.hpp"
#include "platform/log/log.hpp"

static auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new kelm::test::PrivateNetwork("10.77.0.1/32"));

namespace kelm::shell {
namespace {

using namespace testing;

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
  EXPECT_EQ(running.fake->calls_starting("quit"), (std::vector<std::string>{"quit 0"}));
}

TEST(GracefulExit, ClosingMainWithKeepInTrayOffWaitsForTheRuntime) {
  KELM_REQUIRE_PRIVATE_NETWORK();
  platform::log::Capture log;
  RunningApp running;
  ASSERT_TRUE(running.wait_ready());
  auto reply = running.invoke("kelm_action", R"({"action":{"type":"settings","settings":{"start_with_windows":false,)"
                                             R"("keep_in_tray":false,"reconnect":true,"notifications":true}}})");
  ASSERT_EQ(reply, (std::pair<bool, std::string>{true, "null"}));
  ASSERT_TRUE(running.fake->wait_until([&] { return !running.handle()->snapshot().settings.keep_in_tray; },
                                       std::chrono::seconds(10)));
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
  EXPECT_EQ(count(log, why), 1u);
  EXPECT_FALSE(running.wait_exit(std::chrono::milliseconds(200)));
}

TEST(GracefulExit, AFailedHideLetsTheWindowClose) {
  KELM_REQUIRE_PRIVATE_NETWORK();
  RunningApp running;
  ASSERT_TRUE(running.wait_ready());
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
  EXPECT_EQ(count(log, "Tandemquill stopped cleanly"), 1u);
}

}  // namespace
}  // namespace kelm::shell
