#pragma once

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/async/executor.hpp"

// A small desktop-shell framework: an application with web-view windows, a
// tray, the default application menu, page commands and events, and exit
// requests that a hook may hold back. The backend (GTK/WebKit, or the
// recording fake of the tests) does the platform work; everything here is
// the same for both.
namespace kelm::platform::shellfw {

struct Failure {
  std::string text;
  bool operator==(const Failure&) const = default;
};
using Status = std::optional<Failure>;  // nullopt: success
template <class T>
using Result = std::variant<T, Failure>;

template <class T>
bool ok(const Result<T>& r) {
  return r.index() == 0;
}

struct WindowOptions {
  std::string label;
  std::string url = "index.html";  // a page of the application, query allowed
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height;
  bool resizable = true;
  bool visible = true;
  bool decorations = true;
  bool always_on_top = false;
  bool focused = true;
  bool focusable = true;
};

// One page resource of the embedded asset table.
struct Asset {
  std::string bytes;
  std::string mime;
  bool with_csp = false;  // HTML documents carry the content security policy
};
// Path of a request (without query or fragment) to its resource; every
// request gets one.
using AssetLookup = std::function<Asset(std::string_view path)>;

// A square image, 8-bit RGBA with straight alpha, rows from the top.
struct Icon {
  int size = 0;
  std::span<const unsigned char> rgba;  // size * size * 4 bytes, kept alive by the caller
};

// The fixed application configuration.
struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::vector<WindowOptions> windows;
  std::string csp;
  AssetLookup assets;
  Icon window_icon;  // of every window that sets none; none when empty
};

struct Monitor {
  int width = 0, height = 0, x = 0, y = 0;  // physical pixels
  double scale = 1;
};

enum class MenuKind { Plain, Submenu, Predefined, Check, Icon };
struct MenuEntry {
  std::string id;
  MenuKind kind = MenuKind::Plain;
};

struct TrayItem {
  std::string id;  // empty: a separator
  std::string text;
  bool enabled = true;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

class App;
struct RunEvent;
struct AppCore;
struct TraySpec {
  std::string id;
  std::vector<unsigned char> rgba;  // width*height*4, straight alpha
  int width = 0, height = 0;
  bool template_image = false;
  // The same figure as an SVG in one flat colour, for hosts that draw
  // symbolic icons in the panel's own colour; empty: none.
  std::string symbolic_svg;
  bool menu_on_left_click = true;
  std::string tooltip;
  std::vector<TrayItem> items;
  std::function<void(App&, const std::string& item_id)> on_menu;
  std::function<void(App&, const TrayIconEvent&)> on_icon;
};

// The reply side of one page command; answers once, from any thread. A
// responder dropped unanswered fails the call.
class Responder {
 public:
  using Sink = std::function<void(bool ok, std::string json)>;
  Responder() = default;
  explicit Responder(Sink sink);
  // A JSON value (its text).
  void resolve(std::string json) const;
  // A failure text (sent as a JSON string).
  void reject(std::string_view text) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

struct Invoke {
  std::string window;  // label of the calling window
  std::string command;
  std::string args_json;  // the argument object as JSON text
  Responder reply;
};

struct WindowEvent {
  enum class Kind { CloseRequested, Focused, Blurred, Moved, Resized, Destroyed } kind;
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit } kind;
  int code = 0;
  bool exit_prevented = false;
  void prevent_exit() { exit_prevented = true; }
};

class Backend;
struct AppCore {
  std::shared_ptr<Backend> backend;
  std::mutex m;
  std::unordered_map<std::type_index, std::any> state;
  std::function<void(RunEvent&)> run_hook;
};

// What a platform gives. Calls other than run() and post_main() are made on
// the main thread: App moves them there.
class Backend {
 public:
  struct Loop {
    std::function<void(Invoke)> invoke;
    std::function<void(const std::string& label, WindowEvent&)> window_event;
    std::function<void(RunEvent::Kind, int code)> run_event;  // Ready only
    std::function<Status()> setup;
    std::function<void(int code)> exit_request;  // a signal or the system asked to quit
    std::function<void(bool shown)> tray_hosts;  // whether a host shows the tray icon changed
  };
  virtual ~Backend() = default;

  // Creates the configured windows, calls setup, runs until quit().
  virtual int run(const Config& config, Loop loop) = 0;
  virtual void quit(int code) = 0;
  // Runs f on the main thread (now, when called there).
  virtual void post_main(std::function<void()> f) = 0;
  virtual bool on_main_thread() const = 0;

  virtual std::optional<std::string> data_dir() = 0;
  virtual Status create_window(const WindowOptions& options) = 0;
  virtual bool has_window(const std::string& label) = 0;
  virtual Status show(const std::string& label) = 0;
  virtual Status hide(const std::string& label) = 0;
  virtual Status unminimize(const std::string& label) = 0;
  virtual Status iconify(const std::string& label) = 0;
  virtual Status focus(const std::string& label) = 0;
  virtual Result<bool> is_visible(const std::string& label) = 0;
  // Shown, but only as an icon (in the task bar or window list).
  virtual Result<bool> is_minimized(const std::string& label) = 0;
  virtual Status set_position(const std::string& label, double x, double y) = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  // A missing window is no failure.
  virtual Status emit(const std::string& label, const std::string& event, const std::string& payload_json) = 0;

  virtual Status create_tray(const TraySpec& spec, App app) = 0;
  virtual Status set_tray_item_text(const std::string& id, const std::string& text) = 0;
  virtual Status set_tray_item_enabled(const std::string& id, bool enabled) = 0;
  virtual Status set_tray_tooltip(const std::string& text) = 0;
  // Whether a host shows the tray icon now; follows hosts that come and go.
  virtual bool tray_shown() = 0;

  // The default application menu; nullopt when there is none.
  virtual std::optional<std::vector<MenuEntry>> app_menu() = 0;
  virtual Result<std::vector<MenuEntry>> submenu_items(const std::string& id) = 0;
  virtual Result<std::string> menu_text(const std::string& id) = 0;
  virtual Status set_menu_text(const std::string& id, const std::string& text) = 0;
};

// A window of the application, by label. Every call waits for the main
// thread's answer (see App::on_main): a task hands them over with
// App::post_main or waits for them with App::ask_main.
class Window {
 public:
  Window(std::shared_ptr<Backend> b, std::string label) : b_(std::move(b)), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  Status show() const;
  Status hide() const;
  Status unminimize() const;
  Status iconify() const;
  Status set_focus() const;
  Result<bool> is_visible() const;
  Result<bool> is_minimized() const;
  Status set_position(double x, double y) const;

 private:
  std::shared_ptr<Backend> b_;
  std::string label_;
};

// The handle to the running application that hooks and tasks hold; copies
// share one application. Every call may be made from any thread; those the
// main thread answers wait for it, except emit_to and exit, which hand their
// work over.
class App {
 public:
  explicit App(std::shared_ptr<Backend> backend);

  Backend& backend() const { return *core_->backend; }

  template <class T>
  void manage(T value) {
    std::lock_guard l(core_->m);
    core_->state.emplace(std::type_index(typeid(T)), std::any(std::move(value)));
  }
  template <class T>
  std::optional<T> state() const {
    std::lock_guard l(core_->m);
    auto it = core_->state.find(std::type_index(typeid(T)));
    if (it == core_->state.end()) return std::nullopt;
    return std::any_cast<T>(it->second);
  }

  std::optional<Window> window(const std::string& label) const;
  Result<Window> create_window(const WindowOptions& options) const;
  Result<std::optional<Monitor>> primary_monitor() const;
  Status emit_to(const std::string& label, const std::string& event, const std::string& payload_json) const;
  // Raises an exit request with the code; it goes through the run hook.
  void exit(int code) const;
  std::optional<std::string> data_dir() const;

  Status create_tray(TraySpec spec) const;
  Status set_tray_item_text(const std::string& id, const std::string& text) const;
  Status set_tray_item_enabled(const std::string& id, bool enabled) const;
  Status set_tray_tooltip(const std::string& text) const;
  bool tray_shown() const;

  std::optional<std::vector<MenuEntry>> app_menu() const;
  Result<std::vector<MenuEntry>> submenu_items(const std::string& id) const;
  Result<std::string> menu_text(const std::string& id) const;
  Status set_menu_text(const std::string& id, const std::string& text) const;

  // A reference that does not keep the application alive (for backends
  // that hand the handle back to hooks later).
  class Weak {
   public:
    std::optional<App> lock() const {
      auto c = core_.lock();
      if (!c) return std::nullopt;
      return App(std::move(c));
    }

   private:
    friend class App;
    std::weak_ptr<struct AppCore> core_;
  };
  Weak weak() const;

  // The calls above wait for the main thread: they are for the main thread
  // itself (where they run at once) and for threads that serve nothing else.
  // A task of the async runtime never waits so; it uses these two instead.

  // Hands f to the main thread and returns at once (runs it now when called
  // there). Work handed over runs in the order it was handed over, emissions
  // included.
  void post_main(std::function<void()> f) const { core_->backend->post_main(std::move(f)); }

  // Runs f on the main thread; the calling task waits without holding its
  // thread and resumes on its own executor with f's result, or with R{} when
  // the loop has ended and dropped the work. The wait ends only then: it is
  // not cancellable. f is copied to the main thread.
  template <class F>
  auto ask_main(F f) const -> platform::async::Task<decltype(f())>;

  // Runs f on the main thread and waits for its result, holding the calling
  // thread (see above).
  template <class F>
  auto on_main(F f) const -> decltype(f()) {
    auto& b = *core_->backend;
    if (b.on_main_thread()) return f();
    return on_main_slow(std::move(f));
  }

 private:
  friend class Application;
  using Core = AppCore;
  explicit App(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  template <class F>
  auto on_main_slow(F f) const -> decltype(f());
  // Runs f on the main thread: true once it ran, false when it was dropped.
  platform::async::Task<bool> run_on_main(std::function<void()> f) const;
  std::shared_ptr<Core> core_;
};

using CommandHandler = std::function<bool(App&, Invoke&)>;
using WindowHook = std::function<void(App&, const Window&, WindowEvent&)>;
using SetupHook = std::function<Status(App&)>;
using RunHook = std::function<void(App&, RunEvent&)>;
// Called on the main thread when whether a host shows the tray icon changes.
using TrayHostsHook = std::function<void(App&, bool shown)>;

class Application {
 public:
  // Runs the event loop with the run hook; returns the code of the exit
  // request that passed it. A failed setup hook ends the loop with status 1
  // after writing its text to standard error.
  int run(RunHook hook);
  App handle() const { return app_; }

 private:
  friend class Builder;
  Application(App app, Config config, CommandHandler c, WindowHook w, SetupHook s, TrayHostsHook t)
      : app_(std::move(app)),
        config_(std::move(config)),
        command_(std::move(c)),
        window_(std::move(w)),
        setup_(std::move(s)),
        tray_hosts_(std::move(t)) {}
  App app_;
  Config config_;
  CommandHandler command_;
  WindowHook window_;
  SetupHook setup_;
  TrayHostsHook tray_hosts_;
};

class Builder {
 public:
  Builder& invoke_handler(CommandHandler h) {
    command_ = std::move(h);
    return *this;
  }
  Builder& on_window_event(WindowHook h) {
    window_ = std::move(h);
    return *this;
  }
  Builder& setup(SetupHook h) {
    setup_ = std::move(h);
    return *this;
  }
  Builder& on_tray_hosts(TrayHostsHook h) {
    tray_hosts_ = std::move(h);
    return *this;
  }
  Result<Application> build(Config config, std::shared_ptr<Backend> backend);

 private:
  CommandHandler command_;
  WindowHook window_;
  SetupHook setup_;
  TrayHostsHook tray_hosts_;
};

}  // namespace kelm::platform::shellfw

#include <future>

namespace kelm::platform::shellfw {
template <class F>
auto App::on_main_slow(F f) const -> decltype(f()) {
  using R = decltype(f());
  auto p = std::make_shared<std::promise<R>>();
  auto fut = p->get_future();
  core_->backend->post_main([p, f = std::move(f)]() mutable { p->set_value(f()); });
  try {
    return fut.get();
  } catch (const std::future_error&) {
    // The loop has ended and dropped the work: nothing was done.
    return R{};
  }
}

template <class F>
auto App::ask_main(F f) const -> platform::async::Task<decltype(f())> {
  using R = decltype(f());
  static_assert(!std::is_void_v<R>, "post_main hands over work without a result");
  if (core_->backend->on_main_thread()) co_return f();
  auto answer = std::make_shared<std::optional<R>>();
  std::function<void()> work = [answer, f = std::move(f)]() mutable { answer->emplace(f()); };
  const bool ran = co_await run_on_main(std::move(work));
  if (!ran || !answer->has_value()) co_return R{};
  co_return std::move(**answer);
}
}  // namespace kelm::platform::shellfw
