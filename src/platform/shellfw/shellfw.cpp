/*
 * Implements the front-end types over a Backend: App, Window, Responder and Application. Most App
 * and Window calls pass the backend call, as a lambda capturing by reference, to on_main and
 * return its result. run_on_main is the coroutine form, resuming the waiting task with whether the
 * work ran. Every App copy shares one Core through a shared pointer. Hooks that the core or the
 * loop keep reach it through weak handles. Application::run ties the user's hooks into a
 * Backend::Loop, then stays in the backend's run until it returns.
 */
#include "platform/shellfw/shellfw.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdio>

namespace kelm::platform::shellfw {
namespace {

namespace asio = boost::asio;

// Work handed to the main thread for a waiting task. Whoever lets go of it
// last, the main thread once the work ran or a loop that ended and dropped
// it, resumes the task on its own executor.
template <class Handler>
struct MainCall {
  MainCall(Handler h, std::function<void()> w) : handler(std::move(h)), work(std::move(w)) {}
  MainCall(const MainCall&) = delete;
  MainCall& operator=(const MainCall&) = delete;
  // The task resumes from here: with true once the posted work ran, or with false when the backend
  // drops the closure unrun. The handler is posted, not called, so the resume happens on the
  // handler's executor, or async::executor() if it has none, and not on the main thread.
  ~MainCall() {
    auto ex = asio::get_associated_executor(handler, async::executor());
    asio::post(ex, [h = std::move(handler), ran = ran]() mutable { std::move(h)(ran); });
  }
  Handler handler;
  std::function<void()> work;
  // Set only after the work has returned.
  bool ran = false;
};

}  // namespace

// Shared by every copy of a Responder. done lets at most one outcome reach the sink, across copies
// and threads. When the last copy goes without a resolve or reject, the destructor rejects, so the
// caller still gets a reply.
struct Responder::State {
  Sink sink;
  std::atomic<bool> done{false};
  ~State() {
    if (!done.exchange(true) && sink) sink(false, "the command ended without a reply");
  }
};

Responder::Responder(Sink sink) : s_(std::make_shared<State>()) { s_->sink = std::move(sink); }

// exchange makes the first of two racing calls win; the second does nothing. A null s_ also does
// nothing.
void Responder::resolve(std::string json) const {
  if (s_ && !s_->done.exchange(true)) s_->sink(true, std::move(json));
}

void Responder::reject(std::string_view text) const {
  if (s_ && !s_->done.exchange(true)) s_->sink(false, std::string(text));
}

// Each Window call builds a temporary App over the same backend and passes the backend call, keyed
// by this window's label, through on_main.
Status Window::show() const {
  return App(b_).on_main([&] { return b_->show(label_); });
}
Status Window::hide() const {
  return App(b_).on_main([&] { return b_->hide(label_); });
}
Status Window::unminimize() const {
  return App(b_).on_main([&] { return b_->unminimize(label_); });
}
Status Window::iconify() const {
  return App(b_).on_main([&] { return b_->iconify(label_); });
}
Status Window::set_focus() const {
  return App(b_).on_main([&] { return b_->focus(label_); });
}
Result<bool> Window::is_visible() const {
  return App(b_).on_main([&] { return b_->is_visible(label_); });
}
Result<bool> Window::is_minimized() const {
  return App(b_).on_main([&] { return b_->is_minimized(label_); });
}
Status Window::set_position(double x, double y) const {
  return App(b_).on_main([&] { return b_->set_position(label_, x, y); });
}

// The work and the handler go into one MainCall. The posted closure holds the only reference to
// it, so the handler resumes when the backend destroys that closure.
async::Task<bool> App::run_on_main(std::function<void()> work) const {
  auto initiation = [](auto handler, std::shared_ptr<Backend> backend, std::function<void()> work) {
    auto call = std::make_shared<MainCall<decltype(handler)>>(std::move(handler), std::move(work));
    backend->post_main([call = std::move(call)] {
      call->work();
      call->ran = true;
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      std::move(initiation), asio::use_awaitable, core_->backend, std::move(work));
}

App::App(std::shared_ptr<Backend> backend) : core_(std::make_shared<Core>()) { core_->backend = std::move(backend); }

// The Window holds only the backend and the label; it is returned only if the label is known when
// asked.
std::optional<Window> App::window(const std::string& label) const {
  bool found = on_main([&] { return core_->backend->has_window(label); });
  if (!found) return std::nullopt;
  return Window(core_->backend, label);
}

Result<Window> App::create_window(const WindowOptions& options) const {
  Status s = on_main([&] { return core_->backend->create_window(options); });
  // A failed Status becomes the Result's failure. On success the Window uses the label from the
  // options.
  if (s) return *s;
  return Window(core_->backend, options.label);
}

Result<std::optional<Monitor>> App::primary_monitor() const {
  return on_main([&] { return core_->backend->primary_monitor(); });
}

Status App::emit_to(const std::string& label, const std::string& event, const std::string& payload_json) const {
  // The backend takes emissions from any thread and delivers them in order.
  return core_->backend->emit(label, event, payload_json);
}

// Example: the Quit menu calls exit(0). The run hook sees ExitRequested with code 0; if it sets
// exit_prevented, quit is skipped and the loop goes on. The lambda keeps its own copy of the core
// alive until it runs.
void App::exit(int code) const {
  auto core = core_;
  core->backend->post_main([core, code] {
    RunEvent e{RunEvent::Kind::ExitRequested, code};
    if (core->run_hook) core->run_hook(e);
    if (!e.exit_prevented) core->backend->quit(code);
  });
}

App::Weak App::weak() const {
  Weak w;
  w.core_ = core_;
  return w;
}

std::optional<std::string> App::data_dir() const { return core_->backend->data_dir(); }

Status App::create_tray(TraySpec spec) const {
  // The backend gets this App, and the GTK backend keeps only its weak handle for tray callbacks.
  return on_main([&] { return core_->backend->create_tray(spec, *this); });
}
Status App::set_tray_item_text(const std::string& id, const std::string& text) const {
  return on_main([&] { return core_->backend->set_tray_item_text(id, text); });
}
Status App::set_tray_item_enabled(const std::string& id, bool enabled) const {
  return on_main([&] { return core_->backend->set_tray_item_enabled(id, enabled); });
}
Status App::set_tray_tooltip(const std::string& text) const {
  return on_main([&] { return core_->backend->set_tray_tooltip(text); });
}
bool App::tray_shown() const {
  return on_main([&] { return core_->backend->tray_shown(); });
}

std::optional<std::vector<MenuEntry>> App::app_menu() const {
  return on_main([&] { return core_->backend->app_menu(); });
}
Result<std::vector<MenuEntry>> App::submenu_items(const std::string& id) const {
  return on_main([&] { return core_->backend->submenu_items(id); });
}
Result<std::string> App::menu_text(const std::string& id) const {
  return on_main([&] { return core_->backend->menu_text(id); });
}
Status App::set_menu_text(const std::string& id, const std::string& text) const {
  return on_main([&] { return core_->backend->set_menu_text(id, text); });
}

// Moves the hooks out of the builder. On failure nothing has been moved.
Result<Application> Builder::build(Config config, std::shared_ptr<Backend> backend) {
  if (!backend) return Failure{"no windowing backend"};
  for (auto& w : config.windows)
    if (w.label.empty()) return Failure{"a window of the configuration has no label"};
  return Application(App(std::move(backend)), std::move(config), std::move(command_), std::move(window_),
                     std::move(setup_), std::move(tray_hosts_));
}

int Application::run(RunHook hook) {
  App app = app_;
  // The hook holds the application weakly: the application owns the hook.
  app.core_->run_hook = [weak = app.weak(), hook = std::move(hook)](RunEvent& e) mutable {
    auto a = weak.lock();
    if (hook && a) hook(*a, e);
  };
  Backend::Loop loop;
  // The command name and reply are copied before command_ sees inv. When no handler takes the
  // command, the reply is rejected, for example "Command save not found". When a handler takes it
  // but never replies, Responder's state rejects once the last copy goes.
  loop.invoke = [this](Invoke inv) {
    App a = app_;
    std::string name = inv.command;
    Responder reply = inv.reply;
    bool took = command_ && command_(a, inv);
    if (!took) reply.reject("Command " + name + " not found");
  };
  loop.window_event = [this](const std::string& label, WindowEvent& e) {
    App a = app_;
    if (window_) window_(a, Window(app_.core_->backend, label), e);
  };
  loop.run_event = [weak = app.weak()](RunEvent::Kind kind, int code) {
    RunEvent e{kind, code};
    if (auto a = weak.lock(); a && a->core_->run_hook) a->core_->run_hook(e);
  };
  // A failing setup hook is printed and ends the loop with code 1. The failure is still returned
  // to the backend.
  loop.setup = [this]() -> Status {
    App a = app_;
    Status s = setup_ ? setup_(a) : std::nullopt;
    if (s) {
      std::fprintf(stderr, "error while running setup hook: %s\n", s->text.c_str());
      app_.core_->backend->quit(1);
    }
    return s;
  };
  // Routes the backend's exit requests, such as the Quit menu item, through App::exit and so
  // through the run hook.
  loop.exit_request = [weak = app.weak()](int code) {
    if (auto a = weak.lock()) a->exit(code);
  };
  loop.tray_hosts = [this](bool shown) {
    App a = app_;
    if (tray_hosts_) tray_hosts_(a, shown);
  };
  // Blocks here and returns whatever code the backend's run returns.
  return app.core_->backend->run(config_, std::move(loop));
}

}  // namespace kelm::platform::shellfw
