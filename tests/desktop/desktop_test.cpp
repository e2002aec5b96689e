#include <sys/wait.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "desktop/xvfb.hpp"
#include "support/private_network.hpp"
#include "support/temp_dir.hpp"

// The runtime binds its port: in a namespace of this program's own. The X
// server started below lives in it as well.
static auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new kelm::test::PrivateNetwork("10.77.0.1/32"));

namespace kelm::testing::desktop {
namespace {

using namespace std::chrono_literals;

std::string day_log(const std::string& home) {
  for (auto& e : std::filesystem::directory_iterator(home + "/data/com.brackenmoor.kelm/logs"))
    return e.path().string();
  return {};
}

TEST(Desktop, StartsShowsItsWindowAndStopsCleanly) {
  KELM_REQUIRE_PRIVATE_NETWORK();
  auto x = Xvfb::start();
  ASSERT_TRUE(x) << "no free display for Xvfb";
  kelm::test::TempDir home;
  for (auto d : {"run", "tmp"}) std::filesystem::create_directories(home / d);
  ::chmod((home / "run").c_str(), 0700);
  auto env = program_env(home.path().string(), x->display());

  auto argv = env;
  argv.push_back(KELM_TANDEMQUILL_PATH);
  auto first = Child::spawn(argv);
  ASSERT_TRUE(first);
  std::string log;
  ASSERT_TRUE(eventually(
      [&] {
        std::error_code ec;
        if (!std::filesystem::exists(home.path() / "data/com.brackenmoor.kelm/logs", ec)) return false;
        log = day_log(home.path().string());
        return read_file(log).find(" INFO brackenmoor_kelm::shell: Tandemquill window initialized\n") !=
               std::string::npos;
      },
      60s));

  // The main window is mapped and titled; give the page a moment to paint.
  const std::string xdo =
      "DISPLAY=" + x->display() + " xdotool search --onlyvisible --name '^Tandemquill$' 2>/dev/null";
  ASSERT_TRUE(eventually([&] { return !output_of(xdo).empty(); }, 30s));
  const std::string geometry = output_of("DISPLAY=" + x->display() +
                                         " xdotool search --onlyvisible --name "
                                         "'^Tandemquill$' getwindowgeometry 2>/dev/null");
  // The page's 1040 × 720 with the menu bar above it (the window tests
  // measure the page itself).
  int width = 0, height = 0;
  const auto at = geometry.find("Geometry: ");
  ASSERT_NE(at, std::string::npos) << geometry;
  ASSERT_EQ(std::sscanf(geometry.c_str() + at, "Geometry: %dx%d", &width, &height), 2) << geometry;
  EXPECT_EQ(width, 1040) << geometry;
  EXPECT_GT(height, 720) << geometry;
  EXPECT_LT(height, 720 + 60) << geometry;
  // The notice window, made hidden, is not mapped: only the main window is.
  auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  EXPECT_EQ(lines(output_of(xdo)), 1);
  EXPECT_TRUE(eventually([&] { return read_file(log).find("Starting nearby discovery") != std::string::npos; }, 30s));
  std::this_thread::sleep_for(2s);
  const std::string shot = std::string(KELM_BINARY_DIR) + "/desktop-main-window.png";
  EXPECT_EQ(std::system(("xwd -root -silent -display " + x->display() + " | convert xwd:- " + shot).c_str()), 0);
  EXPECT_TRUE(std::filesystem::exists(shot));
  // The tray's symbolic icon was written to its own icon theme folder.
  EXPECT_TRUE(std::filesystem::exists(home.path() /
                                      "data/com.brackenmoor.kelm/icons/hicolor/scalable/apps/kelm-tray-symbolic.svg"));

  // A second copy ends at once with status 0 and says nothing.
  auto second_argv = env;
  second_argv.push_back(KELM_TANDEMQUILL_PATH);
  second_argv.push_back("--connect-address");
  second_argv.push_back("10.77.0.9");
  auto start = std::chrono::steady_clock::now();
  auto second = Child::spawn(second_argv);
  ASSERT_TRUE(second);
  auto status = second->wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(second->output(), "");
  EXPECT_TRUE(first->running());

  // SIGTERM is a graceful exit: the runtime stops, then the process ends with 0.
  ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
  auto end = first->wait(60s);
  ASSERT_TRUE(end);
  EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << *end;
  EXPECT_NE(read_file(log).find(" INFO brackenmoor_kelm::shell: Tandemquill stopped cleanly\n"), std::string::npos);
}

}  // namespace
}  // namespace kelm::testing::desktop
