#include "platform/async/executor.hpp"
#include "platform/log/log.hpp"
#include "shell/shell.hpp"

namespace kelm::shell {
namespace {

constexpr std::string_view kMinimizedInstead = "Main window minimized instead of hidden: no tray shows the icon";

}  // namespace

void on_window_event(fw::App& app, const fw::Window& window, fw::WindowEvent& event) {
  if (window.label() != "main" || event.kind != fw::WindowEvent::Kind::CloseRequested) return;
  if (auto handle = app.state<application::Handle>()) {
    bool keep = handle->snapshots().borrow().settings.keep_in_tray;
    if (!keep) {
      event.prevent_close();
      app.exit(0);
      return;
    }
  }
  // Hidden with no tray host to show the icon, the window could only be
  // reached again by a signal: it goes to the task bar instead.
  if (!app.tray_shown()) {
    if (!window.iconify()) {
      event.prevent_close();
      platform::log::info(kTarget, kMinimizedInstead);
      return;
    }
  }
  if (!window.hide()) event.prevent_close();
}

// A window hidden while a host showed the icon has no way back once the
// last host is gone (a panel that crashed or restarted without its tray):
// it goes to the task bar, as a close does then. A host that comes back
// leaves the window as it is.
void on_tray_hosts(fw::App& app, bool shown) {
  if (shown) return;
  auto main = app.window("main");
  if (!main) return;
  auto visible = main->is_visible();
  auto minimized = main->is_minimized();
  if (!fw::ok(visible) || !fw::ok(minimized) || std::get<bool>(visible) || std::get<bool>(minimized)) return;
  if (main->iconify() || main->show()) return;
  platform::log::info(kTarget, kMinimizedInstead);
}

void on_run_event(fw::App& app, fw::RunEvent& event, const ExitFlags& flags) {
  if (event.kind != fw::RunEvent::Kind::ExitRequested) return;
  if (flags.exit_allowed->load()) return;
  event.prevent_exit();
  if (flags.stop_started->exchange(true)) return;
  auto handle = app.state<application::Handle>();
  if (!handle) {
    // Cannot happen in the start-up order; without a runtime there is
    // nothing to wait for.
    flags.exit_allowed->store(true);
    app.exit(0);
    return;
  }
  platform::async::spawn(stop_gracefully(*handle, app, flags.exit_allowed));
}

platform::async::Task<void> stop_gracefully(application::Handle handle, fw::App app,
                                            std::shared_ptr<std::atomic<bool>> exit_allowed) {
  co_await handle.stop();
  platform::log::info(kTarget, "Tandemquill stopped cleanly");
  exit_allowed->store(true);
  app.exit(0);
}

}  // namespace kelm::shell
