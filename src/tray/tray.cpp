/*
 * Builds the tray icon and menu and keeps them in step with the application's snapshots. install
 * registers menu items under fixed ids and routes menu and icon events to on_menu_event and
 * on_icon_event. These reach the application through a Runtime: one function that reads a snapshot
 * and one that sends an action. Controls::refresh maps each snapshot through choose and posts the
 * label, enabled flag and tooltip to the main thread. Window work is posted too, so callers in
 * tasks or on other threads never wait on the UI.
 */
#include "tray/tray.hpp"

#include "platform/async/executor.hpp"

namespace kelm::tray {
namespace {

constexpr const char* kPausedLabel = "Sharing is paused \xE2\x80\x94 resume";
constexpr const char* kOnLabel = "Sharing is on \xE2\x80\x94 pause";

// Each lambda captures its own copy of the handle, so the Runtime does not depend on the caller's
// variable.
Runtime runtime_of(const application::Handle& handle) {
  return Runtime{
      [handle] { return handle.snapshot(); },
      [handle](application::Action a) { return handle.action(std::move(a)); },
  };
}

}  // namespace

// When the phase is not ready, the item shows the paused label and is disabled. Once ready,
// s.enabled picks the on or paused text. The texts are English keys that refresh translates.
Applied choose(const application::Snapshot& s) {
  if (s.phase != "ready") return {kPausedLabel, "Tandemquill \xE2\x80\x94 sharing unavailable", false};
  if (s.enabled) return {kOnLabel, "Tandemquill \xE2\x80\x94 clipboard sharing on", true};
  return {kPausedLabel, "Tandemquill \xE2\x80\x94 sharing paused", true};
}

void Controls::refresh(const application::Snapshot& snapshot) {
  Applied next = choose(snapshot);
  // last_ starts empty, so the first snapshot is always posted; after that, an unchanged Applied
  // posts nothing.
  if (last_ && *last_ == next) return;
  // Each update is tried even when an earlier one failed; the state counts
  // as applied either way, so a failed one is retried only on a change. The
  // updates are handed to the main thread: the watcher does not wait for them.
  app_.post_main([app = app_, label = text(next.label), enabled = next.enabled, tooltip = text(next.tooltip)] {
    (void)app.set_tray_item_text(std::string(kSharing), label);
    (void)app.set_tray_item_enabled(std::string(kSharing), enabled);
    (void)app.set_tray_tooltip(tooltip);
  });
  last_ = std::move(next);
}

std::variant<Controls, fw::Failure> install(fw::App app, application::Handle handle) {
  fw::TraySpec spec;
  spec.id = std::string(kTrayId);
  // Each item is id, text and enabled flag. The sharing item starts disabled with the paused
  // label, the same as choose gives for a snapshot that is not ready.
  spec.items = {
      {std::string(kOpen), text("Open Tandemquill"), true},
      {std::string(kSharing), text(kPausedLabel), false},
      {std::string(kSettings), text("Settings"), true},
      {std::string(kHelp), text("Help"), true},
      {"", "", true},
      {std::string(kExit), text("Exit Tandemquill"), true},
  };
  spec.rgba = icon_rgba();
  spec.width = spec.height = 36;
  spec.template_image = true;
  spec.symbolic_svg = icon_symbolic_svg();
  // The left click is kept for on_icon_event, which shows the main window.
  spec.menu_on_left_click = false;
  spec.tooltip = text("Tandemquill \xE2\x80\x94 starting");
  Runtime rt = runtime_of(handle);
  // The closure holds one Runtime built here, so every menu event uses the same snapshot and
  // action functions.
  spec.on_menu = [rt](fw::App& a, const std::string& id) { on_menu_event(a, rt, id); };
  spec.on_icon = [](fw::App& a, const fw::TrayIconEvent& e) { on_icon_event(a, e); };
  if (auto failed = app.create_tray(std::move(spec))) return *failed;
  return Controls(std::move(app));
}

void show(const fw::App& app) {
  // Handed to the main thread (done at once there): toggle_sharing calls
  // this from a task, which must not wait for the window.
  app.post_main([app] {
    auto main = app.window("main");
    if (!main) return;
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
  });
}

void on_menu_event(fw::App& app, const application::Handle& handle, const std::string& id) {
  on_menu_event(app, runtime_of(handle), id);
}

// Unknown ids are ignored.
void on_menu_event(fw::App& app, const Runtime& runtime, const std::string& id) {
  if (id == kOpen) {
    show(app);
  } else if (id == kSettings || id == kHelp) {
    show(app);
    (void)app.emit_to("main", "torvel-panel", id == kSettings ? "\"settings\"" : "\"help\"");
  } else if (id == kSharing) {
    application::Snapshot s = runtime.snapshot();
    // The toggle is offered only from a ready snapshot. It runs as a spawned task, so the menu
    // handler returns without waiting for the action.
    if (s.phase != "ready") return;
    platform::async::spawn(toggle_sharing(app, runtime, s.enabled));
  } else if (id == kExit) {
    app.exit(0);
  }
}

// Only the release of a left click acts; presses, other buttons and other event kinds are ignored.
void on_icon_event(fw::App& app, const fw::TrayIconEvent& e) {
  if (e.kind == fw::TrayIconEvent::Kind::Click && e.button == fw::MouseButton::Left && e.state == fw::ButtonState::Up)
    show(app);
}

platform::async::Task<void> toggle_sharing(fw::App app, application::Handle handle, bool enabled_at_click) {
  return toggle_sharing(std::move(app), runtime_of(handle), enabled_at_click);
}

platform::async::Task<void> toggle_sharing(fw::App app, Runtime runtime, bool enabled_at_click) {
  // The request is the opposite of the state seen at click time, which is what the clicked label
  // offered. If the action fails, the main window is shown.
  application::Action action{application::Action::Sync{!enabled_at_click}};
  error::Status result = co_await runtime.action(std::move(action));
  if (!result.ok()) show(app);
}

}  // namespace kelm::tray
