/*
 * Tests for the shell's setup pieces: reading the connect-address argument, placing the notice
 * window, and running the whole setup hook on the fake backend. The full hook test starts a
 * RunningApp whose setup sets a monitor and calls on_setup, then checks the notice window, the
 * tray, the menu, the order of backend calls, the log file's lines and the watcher's first emit.
 * The last test shows on_setup failing with no data directory before any window or tray is
 * created.
 */
#include <fstream>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "shell/log_file.hpp"

namespace kelm::shell {
namespace {

using namespace testing;

TEST(ConnectArgument, TakesTheValueAfterTheFirstExactOption) {
  using Args = std::vector<std::string>;
  // Only the exact, case-sensitive option followed by a separate argument counts; the first
  // occurrence wins, the next argument is taken even when it looks like an option, and index 0 is
  // checked like any other.
  const std::vector<std::pair<Args, std::optional<std::string>>> cases = {
      {{"prog", "--connect-address", "192.168.1.20"}, "192.168.1.20"},
      {{"prog", "--connect-address"}, std::nullopt},
      {{"prog", "--connect-address=192.168.1.20"}, std::nullopt},
      {{"prog", "--Connect-Address", "192.168.1.20"}, std::nullopt},
      {{"prog", "--connect-address", "a", "--connect-address", "b"}, "a"},
      {{"prog", "--connect-address", "--x"}, "--x"},
      {{"--connect-address", "first"}, "first"},
      {{"prog"}, std::nullopt},
  };
  for (auto& [args, expected] : cases) EXPECT_EQ(connect_address_argument(args), expected) << args.size();
}

TEST(NoticeWindow, SitsAboveTheBottomRightCornerOfThePrimaryMonitor) {
  // Worked: 2880 / 2 = 1440 and 1440 - 330 - 20 = 1090, 1800 / 2 = 900 and 900 - 110 - 80 = 710.
  // The second monitor starts at x 1920, so 1920 + 1920 - 350 = 3490 and 1080 - 190 = 890; both
  // fit a 330 by 110 window kept 20 from the right edge and 80 from the bottom.
  EXPECT_EQ(notice_position({2880, 1800, 0, 0, 2}), (std::pair<double, double>{1090, 710}));
  EXPECT_EQ(notice_position({1920, 1080, 1920, 0, 1}), (std::pair<double, double>{3490, 890}));
}

// The whole setup hook, once per process (the log is process-wide).
TEST(SetupHook, WiresLogRuntimeNoticeWindowTrayAndWatcher) {
  KELM_REQUIRE_PRIVATE_NETWORK();
  // The option-like value after the option is taken as the address, and the log later shows that
  // the connection could not start.
  set_arguments({"tandemquill", "--connect-address", "--x"});
  RunningApp running([](fw::App& app) {
    // The monitor is set on the fake before on_setup asks for the primary monitor.
    dynamic_cast<platform::shellfw::FakeBackend&>(app.backend())
        .set_monitor(std::optional<fw::Monitor>(fw::Monitor{2880, 1800, 0, 0, 2}));
    return on_setup(app);
  });
  ASSERT_TRUE(running.wait_ready());
  auto notice = running.fake->window_state("paste-notice");
  ASSERT_TRUE(notice);
  EXPECT_FALSE(notice->visible);
  EXPECT_EQ(notice->options.url, "index.html?toast=1");
  EXPECT_EQ(notice->options.width, 330);
  EXPECT_EQ(notice->options.height, 110);
  EXPECT_FALSE(notice->options.decorations);
  EXPECT_FALSE(notice->options.resizable);
  EXPECT_TRUE(notice->options.always_on_top);
  EXPECT_FALSE(notice->options.focusable);
  EXPECT_FALSE(notice->options.focused);
  // Matches the first notice_position case, since the same monitor was set.
  EXPECT_EQ(notice->position, (std::optional<std::pair<double, double>>{{1090, 710}}));
  EXPECT_EQ(running.fake->tray_tooltip().substr(0, 11), "Tandemquill");
  EXPECT_TRUE(running.fake->tray());
  // The default application menu names the product.
  auto menu = running.fake->menu();
  auto* app_menu = platform::shellfw::find_menu_node(menu, "app");
  ASSERT_TRUE(app_menu);
  EXPECT_EQ(app_menu->text, "Tandemquill");
  EXPECT_EQ(platform::shellfw::find_menu_node(menu, "app.about")->text, "About Tandemquill");
  EXPECT_EQ(platform::shellfw::find_menu_node(menu, "app.quit")->text, "Exit Tandemquill");
  EXPECT_EQ(platform::shellfw::find_menu_node(menu, "app.hide")->text, "Hide Tandemquill");
  EXPECT_EQ(platform::shellfw::find_menu_node(menu, "app.sep1")->text, "");

  // Order of the hook's calls: the data directory, the notice window, the
  // monitor, the tray and its first refresh.
  auto calls = running.fake->calls();
  // Index of the first recorded call that starts with prefix, or -1 when there is none.
  auto at = [&](const std::string& prefix) {
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (calls[i].rfind(prefix, 0) == 0) return static_cast<long>(i);
    return -1L;
  };
  EXPECT_LT(at("data_dir"), at("window.create paste-notice"));
  EXPECT_LT(at("window.create paste-notice"), at("primary_monitor"));
  EXPECT_LT(at("primary_monitor"), at("tray.create"));
  EXPECT_LT(at("tray.create"), at("tray.tooltip Tandemquill \xE2\x80\x94 sharing unavailable"));

  // The log is under the data folder's logs subfolder, named for the current day.
  auto log_path = running.dir / "data" / "logs" / logfile::file_name(std::chrono::system_clock::now());
  // Polled because the connection failure is written once the runtime has tried it.
  ASSERT_TRUE(running.fake->wait_until(
      [&] {
        std::ifstream in(log_path);
        std::string text(std::istreambuf_iterator<char>(in), {});
        return text.find("Address connection could not start category=Enter the other device's") != std::string::npos;
      },
      std::chrono::seconds(10)));
  std::ifstream in(log_path);
  std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(text.find(" INFO brackenmoor_kelm::shell: Tandemquill window initialized\n"), std::string::npos);

  // The watcher feeds both windows once the runtime publishes.
  EXPECT_TRUE(running.fake->wait_until([&] { return !running.fake->calls_starting("emit main kelm-state").empty(); },
                                       std::chrono::seconds(10)));
  // Exiting through the app must let the runtime stop and log its clean stop line, read back after
  // the loop has returned 0.
  running.app->exit(0);
  EXPECT_EQ(running.wait_exit(), 0);
  std::ifstream again(log_path);
  std::string all(std::istreambuf_iterator<char>(again), {});
  EXPECT_NE(all.find("Tandemquill stopped cleanly"), std::string::npos);
}

TEST(SetupHook, AnUnknownDataDirectoryIsFatalBeforeAnythingIsMade) {
  // With no data directory on the fake backend, on_setup returns a Status that holds a failure,
  // which tests true.
  auto backend = std::make_shared<platform::shellfw::FakeBackend>(std::nullopt);
  fw::App app(backend);
  EXPECT_TRUE(on_setup(app));
  EXPECT_TRUE(backend->calls_starting("window.create").empty());
  EXPECT_FALSE(backend->tray());
}

}  // namespace
}  // namespace kelm::shell
