#include <gtest/gtest.h>

#include "fixture.hpp"

namespace kelm::shell {
namespace {

using namespace testing;
using platform::shellfw::FakeBackend;

application::Snapshot snapshot(std::uint64_t revision, std::string phase = "ready") {
  application::Snapshot s;
  s.revision = revision;
  s.phase = std::move(phase);
  s.enabled = true;
  return s;
}

struct Watcher : ::testing::Test {
  std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>("/tmp");
  fw::App app{fake};
  fw::Window notice{std::shared_ptr<fw::Backend>(fake), "paste-notice"};
  platform::async::CancellationToken token;
  std::pair<platform::async::WatchSender<application::Snapshot>, platform::async::WatchReceiver<application::Snapshot>>
      watch = platform::async::watch<application::Snapshot>(application::Snapshot{});

  void SetUp() override {
    ASSERT_FALSE(fake->create_window(window_named("main")));
    ASSERT_FALSE(fake->create_window(window_named("paste-notice", false)));
    fw::TraySpec spec;
    spec.items = {{"kelm-sharing", "x", false}};
    ASSERT_FALSE(app.create_tray(spec));
    fake->clear_calls();
  }

  std::future<void> start() {
    return start_task(watch_snapshots(app, tray::Controls(app), notice, token, watch.second));
  }

  std::vector<std::string> emits_to(const std::string& label) { return fake->calls_starting("emit " + label + " "); }
};

TEST_F(Watcher, HandlesAReadySnapshotPublishedBeforeItStartedInPassOrder) {
  auto s = snapshot(1);
  watch.first.send(s);
  auto done = start();
  ASSERT_TRUE(fake->wait_until([&] { return !emits_to("main").empty(); }, std::chrono::seconds(10)));
  const std::string json = s.serialize();
  EXPECT_EQ(fake->calls(), (std::vector<std::string>{
                               "tray.text kelm-sharing Sharing is on \xE2\x80\x94 pause",
                               "tray.enabled kelm-sharing true",
                               "tray.tooltip Tandemquill \xE2\x80\x94 clipboard sharing on",
                               "window.find main",
                               "is_visible main",
                               "hide paste-notice",
                               "emit paste-notice kelm-state " + json,
                               "emit main kelm-state " + json,
                           }));
  watch.first.reset();
  EXPECT_TRUE(ready(done)) << "the watcher ends when the publisher has gone";
}

TEST_F(Watcher, NeverHandlesTheInitialSnapshot) {
  auto done = start();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(fake->calls().empty());
  token.cancel();
  EXPECT_TRUE(ready(done));
}

TEST_F(Watcher, QuickPublishesAreHandledAsTheNewestOnly) {
  for (std::uint64_t r = 1; r <= 5; ++r) watch.first.send(snapshot(r));
  watch.first.reset();  // the last value still wins over the publisher's end
  auto done = start();
  ASSERT_TRUE(ready(done));
  EXPECT_EQ(emits_to("main"), (std::vector<std::string>{"emit main kelm-state " + snapshot(5).serialize()}));
  EXPECT_EQ(emits_to("paste-notice"),
            (std::vector<std::string>{"emit paste-notice kelm-state " + snapshot(5).serialize()}));
}

TEST_F(Watcher, EndsWhenTheEmissionToMainFailsButNotToTheNotice) {
  fake->fail("emit:paste-notice");
  watch.first.send(snapshot(1));
  auto done = start();
  ASSERT_TRUE(fake->wait_until([&] { return !emits_to("main").empty(); }, std::chrono::seconds(10)));
  EXPECT_FALSE(ready(done, std::chrono::milliseconds(100)));
  fake->fail("emit:main");
  watch.first.send(snapshot(2));
  EXPECT_TRUE(ready(done));
}

TEST_F(Watcher, EndsOnCancellation) {
  auto done = start();
  token.cancel();
  EXPECT_TRUE(ready(done));
}

TEST_F(Watcher, NoticeWindowFollowsItsRule) {
  struct Case {
    bool notifications;
    enum { Visible, Hidden, Missing, QueryFails } main;
    bool file_status;
    const char* request;
  };
  const std::vector<Case> cases = {
      {true, Case::Hidden, true, "show"},  {false, Case::Hidden, true, "hide"}, {true, Case::Visible, true, "hide"},
      {true, Case::Hidden, false, "hide"}, {true, Case::Missing, true, "show"}, {true, Case::QueryFails, true, "hide"},
  };
  for (auto& c : cases) {
    auto backend = std::make_shared<FakeBackend>("/tmp");
    fw::App a(backend);
    if (c.main != Case::Missing) {
      ASSERT_FALSE(backend->create_window(window_named("main", c.main != Case::Hidden)));
    }
    ASSERT_FALSE(backend->create_window(window_named("paste-notice", false)));
    if (c.main == Case::QueryFails) backend->fail("is_visible");
    fw::Window n(std::shared_ptr<fw::Backend>(backend), "paste-notice");
    tray::Controls controls(a);
    auto s = snapshot(1);
    s.settings.notifications = c.notifications;
    if (c.file_status) s.file_status = "Ready to paste";
    EXPECT_TRUE(handle_snapshot(a, controls, n, s)) << "no main window is no failure";
    EXPECT_EQ(backend->calls_starting(std::string(c.request) + " paste-notice").size(), 1u)
        << c.notifications << " " << c.main << " " << c.file_status;
  }
}

}  // namespace
}  // namespace kelm::shell
