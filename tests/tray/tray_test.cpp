/*
 * Tests the tray module against a fake shell backend that records each call it receives as a
 * string, so each test compares those strings or the tray spec the fake was given. The fixture's
 * app wraps the fake. install_spec gives the app a tray whose menu and icon events reach
 * on_menu_event and on_icon_event, so clicks played on the fake exercise those handlers. Refresh
 * tests drive Controls with hand-made snapshots and check which updates are made and when none
 * are. Some tests start a real runtime, or a main loop on a thread, and stop it before they end.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <thread>
#include <gtest/gtest.h>

#include "platform/async/executor.hpp"
#include "platform/shellfw/fake.hpp"
#include "i18n/i18n.hpp"
#include "tray/tray.hpp"

namespace kelm::tray {
namespace {

using platform::shellfw::FakeBackend;
namespace fw = platform::shellfw;
// Joins the two halves of each expected tray text.
const std::string kDash = "\xE2\x80\x94";

fw::WindowOptions main_window() {
  fw::WindowOptions o;
  o.label = "main";
  return o;
}

// Only phase and enabled are set; every other field keeps its default.
application::Snapshot snap(std::string phase, bool enabled) {
  application::Snapshot s;
  s.phase = std::move(phase);
  s.enabled = enabled;
  return s;
}

struct Tray : ::testing::Test {
  std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>("/tmp");
  fw::App app{fake};

  // Only the sharing item is declared, yet clicks on other ids still reach on_menu_event, which is
  // how the unknown and exit items are exercised.
  void install_spec(Runtime rt) {
    fw::TraySpec spec;
    spec.items = {{"kelm-sharing", "x", false}};
    spec.on_menu = [rt](fw::App& a, const std::string& id) { on_menu_event(a, rt, id); };
    spec.on_icon = [](fw::App& a, const fw::TrayIconEvent& e) { on_icon_event(a, e); };
    // An ASSERT here returns only from install_spec; the calling test goes on after a failure.
    ASSERT_FALSE(app.create_tray(spec));
  }
};

TEST_F(Tray, RefreshFollowsPhaseAndSwitch) {
  struct Case {
    std::string phase;
    bool enabled;
    Applied expected;
  };
  // Only the exact phase "ready" enables the item and reports on or paused; any other phase,
  // including "Ready", gives the paused label, a disabled item and the unavailable tooltip.
  const std::vector<Case> cases = {
      {"ready", true, {"Sharing is on " + kDash + " pause", "Tandemquill " + kDash + " clipboard sharing on", true}},
      {"ready", false, {"Sharing is paused " + kDash + " resume", "Tandemquill " + kDash + " sharing paused", true}},
      {"error",
       true,
       {"Sharing is paused " + kDash + " resume", "Tandemquill " + kDash + " sharing unavailable", false}},
      {"starting",
       false,
       {"Sharing is paused " + kDash + " resume", "Tandemquill " + kDash + " sharing unavailable", false}},
      {"Ready",
       true,
       {"Sharing is paused " + kDash + " resume", "Tandemquill " + kDash + " sharing unavailable", false}},
  };
  for (auto& c : cases) {
    // A fresh Controls for each case, so no earlier case's applied state suppresses the calls.
    Controls controls(app);
    fake->clear_calls();
    controls.refresh(snap(c.phase, c.enabled));
    // Each refresh makes three calls in this order: text, enabled, tooltip.
    EXPECT_EQ(fake->calls(), (std::vector<std::string>{
                                 "tray.text kelm-sharing " + c.expected.label,
                                 std::string("tray.enabled kelm-sharing ") + (c.expected.enabled ? "true" : "false"),
                                 "tray.tooltip " + c.expected.tooltip}))
        << c.phase;
  }
}

TEST_F(Tray, InstallMakesSixEntriesWithTheStartingTooltip) {
  // The handle is only kept by the menu handler; an unstarted runtime serves.
  auto handle = application::start("/nonexistent-kelm-test-dir");
  auto result = install(app, handle);
  ASSERT_TRUE(std::holds_alternative<Controls>(result));
  auto spec = fake->tray();
  ASSERT_TRUE(spec);
  std::vector<std::string> ids, texts;
  std::vector<bool> enabled;
  for (auto& i : spec->items) {
    ids.push_back(i.id);
    texts.push_back(i.text);
    enabled.push_back(i.enabled);
  }
  EXPECT_EQ(ids,
            (std::vector<std::string>{"kelm-open", "kelm-sharing", "kelm-settings", "kelm-help", "", "kelm-exit"}));
  EXPECT_EQ(texts, (std::vector<std::string>{"Open Tandemquill", "Sharing is paused " + kDash + " resume", "Settings",
                                             "Help", "", "Exit Tandemquill"}));
  // Only the sharing item starts disabled; the separator, with empty id and text, counts as
  // enabled.
  EXPECT_EQ(enabled, (std::vector<bool>{true, false, true, true, true, true}));
  EXPECT_EQ(spec->id, "kelm-tray");
  EXPECT_EQ(spec->tooltip, "Tandemquill " + kDash + " starting");
  // 36 by 36 pixels at four bytes each: 36*36*4 = 5184, the size the icon test checks.
  EXPECT_EQ(spec->rgba.size(), 5184u);
  EXPECT_TRUE(spec->template_image);
  EXPECT_FALSE(spec->menu_on_left_click);
  // No refresh has run yet, so nothing is recorded as applied.
  EXPECT_FALSE(std::get<Controls>(result).last_applied());
  // The started runtime is stopped and waited for before the test ends.
  auto stopped = boost::asio::co_spawn(platform::async::executor(), handle.stop(), boost::asio::use_future);
  stopped.get();
}

TEST_F(Tray, IconIsBlackWithSoftEdges) {
  auto px = icon_rgba();
  ASSERT_EQ(px.size(), 36u * 36u * 4u);
  bool soft = false, solid = false, clear = false;
  for (std::size_t i = 0; i < px.size(); i += 4) {
    // Every pixel's colour channels are zero; only alpha varies.
    EXPECT_EQ(px[i] | px[i + 1] | px[i + 2], 0);
    soft |= px[i + 3] > 0 && px[i + 3] < 255;
    solid |= px[i + 3] == 255;
    clear |= px[i + 3] == 0;
  }
  // Fully clear, fully opaque and partly clear pixels must all appear, the last being the soft
  // edges.
  EXPECT_TRUE(soft && solid && clear);
}

TEST_F(Tray, UnchangedStateMakesNoCallAndFailuresAreNotRetried) {
  Controls controls(app);
  controls.refresh(snap("starting", false));
  fake->clear_calls();
  auto counters = snap("starting", false);
  // Counters change while phase and enabled do not, which must still make no call.
  counters.sent = 5;
  counters.revision = 9;
  controls.refresh(counters);
  EXPECT_TRUE(fake->calls().empty());

  // The text update fails, yet the enabled and tooltip updates are still made, giving three calls.
  fake->fail("tray.text");
  controls.refresh(snap("ready", true));
  EXPECT_EQ(fake->calls().size(), 3u) << "every update is tried after a failed one";
  fake->clear_calls();
  controls.refresh(snap("ready", true));
  EXPECT_TRUE(fake->calls().empty()) << "a failed update is remembered as applied";
}

TEST_F(Tray, SettingsAndHelpBringTheWindowForwardThenOpenThePanel) {
  // Hidden first, so the click must bring it back with show.
  ASSERT_FALSE(fake->create_window(main_window()));
  (void)fake->hide("main");
  install_spec({});
  // The payload is the quoted panel name, emitted on torvel-panel after the window calls.
  for (auto [item, payload] : {std::pair{"kelm-settings", "\"settings\""}, std::pair{"kelm-help", "\"help\""}}) {
    fake->clear_calls();
    fake->click_tray_item(item);
    EXPECT_EQ(fake->calls(), (std::vector<std::string>{"window.find main", "show main", "unminimize main", "focus main",
                                                       std::string("emit main torvel-panel ") + payload}));
  }
  fake->fail("emit:main");
  fake->click_tray_item("kelm-settings");  // a failed emission is ignored
}

TEST_F(Tray, IconHandlerShowsOnlyOnLeftRelease) {
  ASSERT_FALSE(fake->create_window(main_window()));
  install_spec({});
  using K = fw::TrayIconEvent::Kind;
  // Only a left-button click on release shows the window; pressing, other buttons, double clicks
  // and hover events do not.
  const std::vector<std::pair<fw::TrayIconEvent, bool>> cases = {
      {{K::Click, fw::MouseButton::Left, fw::ButtonState::Up}, true},
      {{K::Click, fw::MouseButton::Left, fw::ButtonState::Down}, false},
      {{K::Click, fw::MouseButton::Right, fw::ButtonState::Up}, false},
      {{K::DoubleClick, fw::MouseButton::Left, fw::ButtonState::Up}, false},
      {{K::Enter, fw::MouseButton::Left, fw::ButtonState::Up}, false},
      {{K::Move, fw::MouseButton::Left, fw::ButtonState::Up}, false},
      {{K::Leave, fw::MouseButton::Left, fw::ButtonState::Up}, false},
  };
  for (auto& [event, shows] : cases) {
    fake->clear_calls();
    fake->tray_icon(event);
    // The kind is printed as a number to name the failing case.
    EXPECT_EQ(!fake->calls_starting("show main").empty(), shows) << static_cast<int>(event.kind);
  }
}

TEST_F(Tray, SharingItemSendsTheOppositeAndShowsTheWindowOnRefusal) {
  ASSERT_FALSE(fake->create_window(main_window()));
  (void)fake->hide("main");
  // The promise carries the action out of the coroutine; get below blocks until the click has
  // reached it.
  std::promise<application::Action> sent;
  Runtime rt{[] { return snap("ready", true); },
             [&sent](application::Action a) -> platform::async::Task<error::Status> {
               sent.set_value(a);
               // InvalidState plays a refusal, which must bring the window forward.
               co_return error::KelmError::InvalidState;
             }};
  install_spec(rt);
  fake->click_tray_item("kelm-sharing");
  auto action = sent.get_future().get();
  // The snapshot says enabled, so the click asks for the opposite, Sync{false}.
  EXPECT_EQ(action, (application::Action{application::Action::Sync{false}}));
  // The window is shown asynchronously, so the test polls for up to five seconds.
  EXPECT_TRUE(fake->wait_until([&] { return fake->window_state("main")->visible; }, std::chrono::seconds(5)));
}

// The toggle runs on the runtime's worker: on a refusal it hands the window
// calls to the main thread and ends without waiting for them.
TEST_F(Tray, ARefusedToggleDoesNotWaitForABusyMainThread) {
  ASSERT_FALSE(fake->create_window(main_window()));
  (void)fake->hide("main");
  fake->expect_loop();
  // Runs the fake's main loop on its own thread; on scope exit it quits and joins it, even after a
  // failed ASSERT.
  struct Loop {
    std::shared_ptr<FakeBackend> fake;
    std::thread thread{[f = fake] { (void)f->run(fw::Config{}, {}); }};
    ~Loop() {
      fake->quit(0);
      thread.join();
    }
  } loop{fake};
  std::promise<void> holding;
  auto held = holding.get_future();
  auto released = std::make_shared<std::atomic<bool>>(false);
  // Holds the main thread for two seconds and signals once it has started, so the toggle meets a
  // busy main thread.
  fake->post_main([&holding, released] {
    holding.set_value();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    released->store(true);
  });
  ASSERT_EQ(held.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  fake->clear_calls();

  Runtime rt{
      [] { return snap("ready", true); },
      [](application::Action) -> platform::async::Task<error::Status> { co_return error::KelmError::InvalidState; }};
  const auto start = std::chrono::steady_clock::now();
  auto done =
      boost::asio::co_spawn(platform::async::new_strand(), toggle_sharing(app, rt, true), boost::asio::use_future);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // 500 ms is well under the two-second hold, so finishing in time shows the toggle did not wait
  // for the main thread.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_FALSE(released->load()) << "the main thread was held all along";
  // The window calls run only once the main thread is free again, after the hold.
  EXPECT_TRUE(fake->wait_until([&] { return fake->window_state("main")->visible; }, std::chrono::seconds(10)));
  EXPECT_EQ(fake->calls(),
            (std::vector<std::string>{"window.find main", "show main", "unminimize main", "focus main"}));
}

TEST_F(Tray, SharingItemDoesNothingUntilReadyAndExitAsksToExit) {
  bool asked = false;
  Runtime rt{[] { return snap("starting", true); },
             [&asked](application::Action) -> platform::async::Task<error::Status> {
               asked = true;
               co_return error::success();
             }};
  install_spec(rt);
  fake->click_tray_item("kelm-sharing");
  // An unknown id must be ignored, neither calling the runtime nor quitting.
  fake->click_tray_item("unknown-item");
  // In the starting phase the sharing click never reaches the action callback.
  EXPECT_FALSE(asked);
  EXPECT_TRUE(fake->calls_starting("quit").empty());
  fake->click_tray_item("kelm-exit");
  EXPECT_EQ(fake->calls_starting("quit"), (std::vector<std::string>{"quit 0"}));
}

// Run by ctest a second time with LANGUAGE=de (the system's languages are
// read once per process).
TEST_F(Tray, GermanTextsWhenTheSystemSpeaksGerman) {
  const char* lang = std::getenv("LANGUAGE");
  if (!lang || std::string(lang) != "de") GTEST_SKIP() << "runs with LANGUAGE=de";
  auto handle = application::start("/nonexistent-kelm-test-dir-de");
  auto result = install(app, handle);
  ASSERT_TRUE(std::holds_alternative<Controls>(result));
  auto texts = fake->tray_texts();
  EXPECT_EQ(texts["kelm-help"], "Hilfe");
  // Settings is compared with the catalogue's text, not with a literal.
  EXPECT_EQ(texts["kelm-settings"], i18n::text_in("de", "Settings"));
  auto& controls = std::get<Controls>(result);
  fake->clear_calls();
  controls.refresh(snap("ready", true));
  const std::string label = i18n::text_in("de", "Sharing is on " + kDash + " pause");
  // The translation must differ from English, or the test could not tell which text was shown.
  EXPECT_NE(label, "Sharing is on " + kDash + " pause");
  EXPECT_EQ(fake->tray_texts()["kelm-sharing"], label);
  // The comparison uses the English texts: the same state makes no call.
  fake->clear_calls();
  controls.refresh(snap("ready", true));
  EXPECT_TRUE(fake->calls().empty());
  EXPECT_EQ(controls.last_applied()->label, "Sharing is on " + kDash + " pause");
  // Stops the started runtime and waits for it before the fixture is torn down.
  boost::asio::co_spawn(platform::async::executor(), handle.stop(), boost::asio::use_future).get();
}

}  // namespace
}  // namespace kelm::tray
