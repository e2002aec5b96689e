// What the program does when a part it stands on goes away under it: the
// page's web process, and the X display itself.

#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>

#include "desktop/hooked.hpp"
#include "desktop/xvfb.hpp"
#include "support/private_network.hpp"
#include "support/temp_dir.hpp"

namespace kelm::testing::desktop {
namespace {

namespace fs = std::filesystem;

struct Home {
  kelm::test::TempDir dir;
  Home() {
    for (auto d : {"run", "tmp"}) fs::create_directories(dir / d);
    ::chmod((dir / "run").c_str(), 0700);
  }
  std::string log() const {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir / "data/com.brackenmoor.kelm/logs", ec)) return read_file(e.path());
    return {};
  }
};

// The processes whose parent is `parent` and whose command name begins
// with `comm` (the kernel keeps 15 characters of it).
std::set<pid_t> children(pid_t parent, const std::string& comm) {
  std::set<pid_t> found;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // pid (comm) state ppid ...
    const std::string stat = read_file(e.path() / "stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1) continue;
    if (ppid == parent && stat.compare(open + 1, comm.size(), comm) == 0) found.insert(std::stoi(name));
  }
  return found;
}

// The web processes WebKit started for the program's pages.
std::set<pid_t> web_processes(pid_t program) { return children(program, "WebKitWebProces"); }

// Both windows' pages run: each answers a command through its own bridge.
bool pages_answer(Desktop& d) {
  for (const char* window : {"main", "paste-notice"})
    if (!d.call("kelm_snapshot", json::object(), window).value("ok", false)) return false;
  return true;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(DesktopRecovery, AKilledWebProcessIsReplacedUntilItKeepsDying) {
  KELM_REQUIRE_PRIVATE_NETWORK();
  auto x = Xvfb::start();
  ASSERT_TRUE(x);
  Home home;
  auto argv = program_env(home.dir.path().string(), x->display());
  argv.push_back("HOSTNAME=desk-web");
  argv.push_back(KELM_TESTHOOK_PATH);
  auto spawned = netns::spawn(argv);
  ASSERT_TRUE(spawned);
  Desktop d(std::move(spawned));
  // env runs the program in its own process: the child is the program once
  // its exec is done, which a busy machine may not have reached yet.
  const pid_t program = d.process().pid();
  ASSERT_TRUE(eventually([&] { return d.snapshot().value("phase", "") == "ready"; }, 60s));
  ASSERT_TRUE(d.shows("desk-web", 30s)) << d.page_text();
  ASSERT_TRUE(eventually([&] { return pages_answer(d); }, 15s));
  std::set<pid_t> web;
  ASSERT_TRUE(eventually([&] { return (web = web_processes(program)).size() == 1; }, 10s));

  // Killed: both windows' pages start again in a new web process, as at
  // launch, and the page follows the runtime's snapshots again.
  const std::string ended = "The page's web process ended; loading the page again";
  ASSERT_EQ(::kill(*web.begin(), SIGKILL), 0);
  std::set<pid_t> next;
  ASSERT_TRUE(eventually(
      [&] {
        next = web_processes(program);
        return next.size() == 1 && *next.begin() != *web.begin();
      },
      15s));
  EXPECT_TRUE(eventually([&] { return count(home.log(), ended) == 2; }, 5s)) << home.log();
  EXPECT_NE(home.log().find(ended + " window=\"main\" reason=\"crashed\""), std::string::npos) << home.log();
  EXPECT_NE(home.log().find(ended + " window=\"paste-notice\" reason=\"crashed\""), std::string::npos);
  ASSERT_TRUE(d.shows("desk-web", 15s)) << d.page_text();
  ASSERT_TRUE(eventually([&] { return pages_answer(d); }, 15s));
  const bool on = d.snapshot().value("enabled", false);
  ASSERT_TRUE(d.shows(on ? "Sharing is on" : "Sharing is paused", 10s)) << d.page_text();
  auto toggled = d.call("kelm_action", {{"action", {{"type", "sync"}, {"enabled", !on}}}});
  ASSERT_EQ(toggled, (json{{"ok", true}, {"value", nullptr}})) << toggled.dump();
  EXPECT_TRUE(d.shows(on ? "Sharing is paused" : "Sharing is on", 10s)) << d.page_text();

  // Killed again and again within a minute: after three new starts the
  // pages are left as they are, and the log says so.
  for (int kill = 2; kill <= 4; ++kill) {
    web = next;
    ASSERT_EQ(::kill(*web.begin(), SIGKILL), 0) << kill;
    if (kill == 4) break;
    ASSERT_TRUE(eventually(
        [&] {
          next = web_processes(program);
          return next.size() == 1 && *next.begin() != *web.begin();
        },
        15s))
        << kill;
    ASSERT_TRUE(d.shows("desk-web", 15s)) << kill << d.page_text();
    ASSERT_TRUE(eventually([&] { return pages_answer(d); }, 15s)) << kill;
  }
  const std::string given_up = "The page's web process keeps ending; the page is not loaded again";
  EXPECT_TRUE(eventually([&] { return count(home.log(), given_up) == 2; }, 10s)) << home.log();
  EXPECT_EQ(count(home.log(), ended), 6u);
  EXPECT_FALSE(eventually([&] { return !web_processes(program).empty(); }, 2s)) << "no new web process";
  EXPECT_TRUE(d.process().running()) << "the program goes on";
}

TEST(DesktopRecovery, ALostDisplayIsSaidOnStandardErrorAndInTheLogBeforeTheEnd) {
  KELM_REQUIRE_PRIVATE_NETWORK();
  auto x = Xvfb::start();
  ASSERT_TRUE(x);
  Home home;
  auto argv = program_env(home.dir.path().string(), x->display());
  argv.push_back(KELM_TANDEMQUILL_PATH);
  auto program = Child::spawn(argv);
  ASSERT_TRUE(program);
  ASSERT_TRUE(eventually([&] { return home.log().find("Tandemquill window initialized") != std::string::npos; }, 60s));

  ASSERT_TRUE(x->end());
  auto status = program->wait(20s);
  ASSERT_TRUE(status) << "the program goes with its display";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  const std::string line = "Tandemquill lost its display " + x->display() + ": the X server closed the connection\n";
  EXPECT_EQ(count(program->output(), line), 1u) << program->output();
  EXPECT_EQ(count(home.log(), " ERROR brackenmoor_kelm::platform::shellfw: Tandemquill lost its display display=\"" +
                                  x->display() + "\" reason=\"the X server closed the connection\"\n"),
            1u)
      << home.log();
}

}  // namespace
}  // namespace kelm::testing::desktop
