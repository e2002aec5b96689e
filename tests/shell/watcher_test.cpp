/*
 * Tests for watch_snapshots and handle_snapshot, which turn each published application snapshot
 * into tray updates, a show or hide of the notice window, and a kelm-state emit to both windows.
 * The Watcher fixture gives a fake backend a visible main window, a hidden notice window and a
 * tray, clears the recorded calls, then runs the watcher as a task over a watch channel. Tests
 * publish, reset or cancel through that channel and compare the backend's call log. The last test
 * runs the real runtime to show that a held main thread delays a pass but not the runtime's
 * answers to actions.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "support/run.hpp"
#include "support/runtime_harness.hpp"

namespace kelm::shell {
namespace {

using namespace testing;
using platform::shellfw::FakeBackend;

// Only revision, phase and enabled are set; every other field keeps its default.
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
  // Refers by label to the hidden notice window that SetUp creates.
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
    // Clearing after setup leaves only the watcher's own calls to compare.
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
  // One pass in order: the tray item's text and enabled state and the tooltip, then finding main
  // and asking if it is visible, then the notice show or hide, then the emit to the notice and
  // last to main, both with the same serialized snapshot.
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
  // A fixed wait gives a wrongly handled initial value time to show up as calls.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(fake->calls().empty());
  token.cancel();
  EXPECT_TRUE(ready(done));
}

TEST_F(Watcher, QuickPublishesAreHandledAsTheNewestOnly) {
  // Five sends before the watcher starts collapse to the newest value, so each window gets one
  // emit of revision 5.
  for (std::uint64_t r = 1; r <= 5; ++r) watch.first.send(snapshot(r));
  watch.first.reset();  // the last value still wins over the publisher's end
  auto done = start();
  ASSERT_TRUE(ready(done));
  EXPECT_EQ(emits_to("main"), (std::vector<std::string>{"emit main kelm-state " + snapshot(5).serialize()}));
  EXPECT_EQ(emits_to("paste-notice"),
            (std::vector<std::string>{"emit paste-notice kelm-state " + snapshot(5).serialize()}));
}

TEST_F(Watcher, EndsWhenTheEmissionToMainFailsButNotToTheNotice) {
  // A failing notice emit is tolerated; only a failed emit to main ends the loop, which the second
  // snapshot then proves.
  fake->fail("emit:paste-notice");
  watch.first.send(snapshot(1));
  auto done = start();
  ASSERT_TRUE(fake->wait_until([&] { return !emits_to("main").empty(); }, std::chrono::seconds(10)));
  // Still running 100 ms after the notice emit failed.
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
  // The notice is shown only when notifications are on, a file status is set, and main is hidden
  // or missing; a visible main or a failed visibility query hides it.
  const std::vector<Case> cases = {
      {true, Case::Hidden, true, "show"},  {false, Case::Hidden, true, "hide"}, {true, Case::Visible, true, "hide"},
      {true, Case::Hidden, false, "hide"}, {true, Case::Missing, true, "show"}, {true, Case::QueryFails, true, "hide"},
  };
  for (auto& c : cases) {
    auto backend = std::make_shared<FakeBackend>("/tmp");
    fw::App a(backend);
    if (c.main != Case::Missing) {
      // Main is created visible except in the Hidden case.
      ASSERT_FALSE(backend->create_window(window_named("main", c.main != Case::Hidden)));
    }
    ASSERT_FALSE(backend->create_window(window_named("paste-notice", false)));
    // is_visible fails on this backend, so main's visibility cannot be read.
    if (c.main == Case::QueryFails) backend->fail("is_visible");
    fw::Window n(std::shared_ptr<fw::Backend>(backend), "paste-notice");
    tray::Controls controls(a);
    auto s = snapshot(1);
    s.settings.notifications = c.notifications;
    if (c.file_status) s.file_status = "Ready to paste";
    EXPECT_TRUE(kelm::test::run(handle_snapshot(a, controls, n, s))) << "no main window is no failure";
    // Exactly one show or one hide of the notice per case.
    EXPECT_EQ(backend->calls_starting(std::string(c.request) + " paste-notice").size(), 1u)
        << c.notifications << " " << c.main << " " << c.file_status;
  }
}

// The real runtime and watcher on the fake backend, its loop on a thread of
// its own: a pass waits for the main thread without holding the runtime's
// worker, so a main thread held for 2 s delays the pass, not the runtime.
TEST(WatcherOnTheRuntime, AHeldMainThreadDelaysThePassButNoAction) {
  KELM_REQUIRE_PRIVATE_NETWORK();
  kelm::test::RuntimeHarness harness;
  // The shell's wiring done by hand on the harness's data and options: the notice window, the
  // tray, a refresh from the current snapshot, then the watcher spawned with the runtime's
  // shutdown token.
  RunningApp running([&harness](fw::App& app) -> fw::Status {
    application::Handle handle = application::start(harness.data(), harness.options());
    app.manage(handle);
    auto notice = app.create_window(window_named("paste-notice", false));
    // A failure from creating the window or installing the tray becomes the setup hook's Status.
    if (auto* failed = std::get_if<fw::Failure>(&notice)) return *failed;
    auto installed = tray::install(app, handle);
    if (auto* failed = std::get_if<fw::Failure>(&installed)) return *failed;
    tray::Controls controls = std::get<tray::Controls>(std::move(installed));
    auto snapshots = handle.snapshots();
    controls.refresh(snapshots.borrow());
    platform::async::spawn(watch_snapshots(app, std::move(controls), std::get<fw::Window>(notice),
                                           handle.shutdown_token(), std::move(snapshots)));
    return std::nullopt;
  });
  ASSERT_TRUE(running.wait_ready());
  // Waits for an emit with phase ready, so later calls belong to the switch below.
  ASSERT_TRUE(running.fake->wait_until(
      [&] {
        auto emitted = running.fake->calls_starting("emit main kelm-state ");
        return !emitted.empty() && emitted.back().find("\"phase\":\"ready\"") != std::string::npos;
      },
      std::chrono::seconds(10)));
  application::Handle handle = *running.handle();
  // The switch later sends the opposite of this value.
  const bool enabled = handle.snapshot().enabled;

  std::promise<void> holding;
  auto held = holding.get_future();
  auto released = std::make_shared<std::atomic<bool>>(false);
  // The posted job signals once it is running on the main thread, then keeps it busy for 2
  // seconds; released marks the end of the hold.
  running.app->backend().post_main([&holding, released] {
    holding.set_value();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    released->store(true);
  });
  ASSERT_EQ(held.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Cleared while main is held, so the next pass's calls start the log.
  running.fake->clear_calls();

  // How long the runtime takes to answer an action sent from a task.
  auto answer_time = [&handle](application::Action action) -> std::optional<std::chrono::milliseconds> {
    auto replied = std::make_shared<std::promise<error::Status>>();
    auto reply = replied->get_future();
    auto body = [](application::Handle h, application::Action a,
                   std::shared_ptr<std::promise<error::Status>> p) -> platform::async::Task<void> {
      p->set_value(co_await h.action(std::move(a)));
    };
    const auto start = std::chrono::steady_clock::now();
    platform::async::spawn(body(handle, std::move(action), replied));
    if (reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(reply.get().ok());
    return std::chrono::duration_cast<std::chrono::milliseconds>(took);
  };
  // The switch changes the tray, so the pass has every step.
  auto switched = answer_time(application::Action{application::Action::Sync{!enabled}});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the pass now waits for the main thread
  auto refreshed = answer_time(application::Action{application::Action::RefreshDiscovery{}});
  ASSERT_TRUE(switched && refreshed);
  // Both answers come in under 500 ms while main is held for 2 s, so the runtime's worker is not
  // stuck behind the pass.
  EXPECT_LT(switched->count(), 500);
  EXPECT_LT(refreshed->count(), 500);
  // released still false shows both answers came while main was held.
  EXPECT_FALSE(released->load()) << "the main thread was held all along";

  // Once the main thread is free, the pass completes in its order.
  const std::string switched_to = std::string("\"enabled\":") + (enabled ? "false" : "true");
  ASSERT_TRUE(running.fake->wait_until(
      [&] {
        for (auto& c : running.fake->calls_starting("emit main kelm-state "))
          if (c.find(switched_to) != std::string::npos) return true;
        return false;
      },
      std::chrono::seconds(10)));
  EXPECT_TRUE(released->load());
  auto calls = running.fake->calls();
  ASSERT_GE(calls.size(), 8u);
  std::vector<std::string> steps;  // each call's name and first word
  // Keeps text up to the second space: "emit paste-notice kelm-state {...}" becomes "emit
  // paste-notice", while "is_visible main" has no second space, so find gives npos and the whole
  // call is kept.
  for (std::size_t i = 0; i < 8; ++i) steps.push_back(calls[i].substr(0, calls[i].find(' ', calls[i].find(' ') + 1)));
  EXPECT_EQ(steps, (std::vector<std::string>{"tray.text kelm-sharing", "tray.enabled kelm-sharing",
                                             "tray.tooltip Tandemquill", "window.find main", "is_visible main",
                                             "hide paste-notice", "emit paste-notice", "emit main"}));
  // Everything after the main prefix; the notice's emit must carry this same payload.
  const std::string payload = calls[7].substr(std::string("emit main kelm-state ").size());
  EXPECT_EQ(calls[6], "emit paste-notice kelm-state " + payload);
  EXPECT_NE(payload.find(switched_to), std::string::npos);
}

}  // namespace
}  // namespace kelm::shell
