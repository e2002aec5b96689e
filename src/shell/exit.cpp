#include "platform/async/executor.hpp"
#include "platform/log/log.hpp"
#include "shell/shell.hpp"

namespace kelm::shell {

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
      platform::log::info(kTarget, "Main window minimized instead of hidden: no tray shows the icon");
      return;
    }
  }
  if (!window.hide()) event.prevent_close();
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
