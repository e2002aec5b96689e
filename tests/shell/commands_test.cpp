/*
 * Drives the page-facing commands end to end through RunningApp, whose invoke returns a (success,
 * text) pair. The tests cover the reply to each known command and the rejection of malformed
 * actions before they reach the runtime. They also cover the message once the runtime has stopped,
 * and the update check run as a coroutine with a swappable check function and a scripted program.
 * The last test shows the framework's own error when setup installs no handle.
 */
#include <sys/stat.h>

#include <fstream>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "platform/log/log.hpp"
#include "updates/updates.hpp"
#include "website/website.hpp"

namespace kelm::shell {
namespace {

using namespace testing;
using Reply = std::pair<bool, std::string>;

TEST(PageCommands, AnswerEachCommandWithItsValueOrFailureText) {
  KELM_REQUIRE_PRIVATE_NETWORK();
  RunningApp running;
  auto first = running.invoke("kelm_snapshot");
  EXPECT_TRUE(first.first);
  // The first snapshot is answered even before wait_ready, and its JSON starts with the revision
  // field.
  EXPECT_EQ(first.second.rfind("{\"revision\":", 0), 0u) << first.second;
  ASSERT_TRUE(running.wait_ready());

  const std::string uninstall =
      "To uninstall Tandemquill on macOS, quit the app and move it from Applications to Trash.";
  struct Case {
    std::string command, args;
    Reply reply;
  };
  // Command names match exactly, so a capitalised or unknown name gets the not-found text. A valid
  // action replies null, while a bad address fails with a user-facing hint. Uninstall replies with
  // instructions as a failure.
  const std::vector<Case> cases = {
      {"kelm_snapshot", "{}", {true, running.handle()->snapshot().serialize()}},
      {"kelm_action", R"({"action":{"type":"refresh_discovery"}})", {true, "null"}},
      {"kelm_action",
       R"({"action":{"type":"connect_address","address":"--x"}})",
       {false, "Enter the other device's private IPv4 address on the same local network (for example, 192.168.1.20)."}},
      {"system_languages", "{}", {true, "[\"en\"]"}},
      {"kelm_uninstall", "{}", {false, uninstall}},
      {"Kelm_snapshot", "{}", {false, "Command Kelm_snapshot not found"}},
      {"kelm_reboot", "{}", {false, "Command kelm_reboot not found"}},
  };
  for (auto& c : cases) EXPECT_EQ(running.invoke(c.command, c.args), c.reply) << c.command << " " << c.args;
  // An extra paste-notice argument to invoke leaves the uninstall reply unchanged.
  EXPECT_EQ(running.invoke("kelm_uninstall", "{}", "paste-notice"), (Reply{false, uninstall}));
}

TEST(PageCommands, ABadActionFailsWithTheArgumentTextAndReachesNoRuntime) {
  KELM_REQUIRE_PRIVATE_NETWORK();
  RunningApp running;
  ASSERT_TRUE(running.wait_ready());
  auto before = running.handle()->snapshot();
  // None of these args decode to an action: no action key, types the decoder refuses, or a string
  // in place of an object.
  for (const char* args :
       {R"({})", R"({"action":{"type":"reboot"}})", R"({"action":{"type":"connect"}})", R"({"action":"sync"})"}) {
    auto reply = running.invoke("kelm_action", args);
    EXPECT_FALSE(reply.first);
    EXPECT_EQ(reply.second.rfind("invalid args `action` for command `kelm_action`: ", 0), 0u) << reply.second;
  }
  // The pause gives any wrongly dispatched action time to change state; the snapshot must still
  // equal the one taken before.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(running.handle()->snapshot(), before);
}

TEST(PageCommands, ActionsAfterTheRuntimeStoppedGetErrorNine) {
  KELM_REQUIRE_PRIVATE_NETWORK();
  kelm::test::TempDir dir;
  application::StartOptions options;
  auto board = platform::pasteboard::make_memory_pasteboard();
  options.pasteboard = board->factory();
  auto handle = application::start(dir / "data", std::move(options));
  // The runtime is fully stopped before any action is sent.
  auto stopped = start_task(handle.stop());
  ASSERT_TRUE(ready(stopped));
  std::promise<std::variant<std::monostate, std::string>> result;
  auto body = [](application::Handle h,
                 std::promise<std::variant<std::monostate, std::string>>& p) -> platform::async::Task<void> {
    // kelm_action yields monostate on success or a message string; after the stop it must be the
    // message.
    p.set_value(co_await kelm_action(h, application::Action{application::Action::RefreshDiscovery{}}));
  };
  auto done = start_task(body(handle, result));
  ASSERT_TRUE(ready(done));
  EXPECT_EQ(result.get_future().get(),
            (std::variant<std::monostate, std::string>{"This device cannot connect in its current state."}));
}

TEST(PageCommands, UpdateCheckRunsOffTheLoopAndAnswersItsJson) {
  KELM_REQUIRE_PRIVATE_NETWORK();
  kelm::test::TempDir dir;
  // A shell script at the path the updater will run prints a fixed feed, naming version 0.3.0 and
  // the product page address.
  std::ofstream(dir / "curl") << "#!/bin/sh\nprintf '%s' '{\"version\":\"0.3.0\",\"published\":true,"
                                 "\"download_url\":\""
                              << website::address(website::Page::Product) << "\"}'\n";
  ::chmod((dir / "curl").c_str(), 0755);
  // set_curl_for_tests is process-wide, so each test resets it to /usr/bin/curl at its end.
  updates::set_curl_for_tests((dir / "curl").string());
  RunningApp running;
  EXPECT_EQ(running.invoke("torvel_updates"),
            (Reply{true, "{\"message\":\"Tandemquill 0.3.0 is available.\",\"available\":true}"}));
  // A path that does not exist gives the offline message as a failed reply.
  updates::set_curl_for_tests("/nonexistent/curl");
  EXPECT_EQ(running.invoke("torvel_updates"),
            (Reply{false, "Couldn't check for updates. Try again when you're online."}));
  updates::set_curl_for_tests("/usr/bin/curl");
}

TEST(PageCommands, AFailingUpdateCheckAnswersAndWritesNoLogLine) {
  kelm::test::TempDir dir;
  std::ofstream(dir / "curl") << "#!/bin/sh\nprintf 'not a feed'\n";
  ::chmod((dir / "curl").c_str(), 0755);
  // Builds a check that first points the updater at the given program and then runs the real
  // updates::check.
  auto real_check_with = [](std::string curl) {
    return [curl] {
      updates::set_curl_for_tests(curl);
      return updates::check();
    };
  };
  struct Case {
    std::string name;
    std::function<updates::Answer()> check;
    updates::Answer answer;
  };
  // An exception of any type, even a thrown int, becomes the generic failure text. A missing
  // program and an unreadable feed keep their own answers.
  const std::vector<Case> cases = {
      {"throws an exception", []() -> updates::Answer { throw std::runtime_error("no memory"); },
       std::string("Couldn't check for updates.")},
      {"throws something else", []() -> updates::Answer { throw 7; }, std::string("Couldn't check for updates.")},
      {"curl missing", real_check_with("/nonexistent/curl"), std::string(updates::kOffline)},
      {"feed invalid", real_check_with((dir / "curl").string()), std::string(updates::kInvalid)},
  };
  // One capture spans every case, and none of these failures may write a log line.
  platform::log::Capture capture;
  for (const auto& c : cases) {
    std::promise<updates::Answer> result;
    auto body = [](std::function<updates::Answer()> check,
                   std::promise<updates::Answer>& p) -> platform::async::Task<void> {
      p.set_value(co_await torvel_updates(std::move(check)));
    };
    auto done = start_task(body(c.check, result));
    ASSERT_TRUE(ready(done)) << c.name;
    EXPECT_EQ(result.get_future().get(), c.answer) << c.name;
  }
  updates::set_curl_for_tests("/usr/bin/curl");
  EXPECT_TRUE(capture.records().empty()) << capture.records().front().message;
}

TEST(PageCommands, WithoutTheHandleTheFrameworkNamesTheMissingState) {
  // This setup reports no error but installs no handle, so the framework's reply names the missing
  // `state` and the command.
  RunningApp running([](fw::App&) -> fw::Status { return std::nullopt; });
  auto reply = running.invoke("kelm_snapshot");
  EXPECT_FALSE(reply.first);
  EXPECT_NE(reply.second.find("`state`"), std::string::npos);
  EXPECT_NE(reply.second.find("kelm_snapshot"), std::string::npos);
}

}  // namespace
}  // namespace kelm::shell
