/*
 * Implements the shell backend over in-memory state guarded by `m_`: windows keyed by label, tray
 * spec, texts and flags, and a menu tree. Each backend call is appended to `calls_` as "name
 * args", and any name passed to `fail` makes that call return a failure. `run` acts as the main
 * loop: it creates the configured windows, signals Ready, calls setup, then runs functions queued
 * by `post_main` until `quit` sets an exit code. Methods such as `close_window`, `invoke` and
 * `tray_icon` feed events into the loop the way a real event source would.
 */
#include "platform/shellfw/fake.hpp"

namespace kelm::platform::shellfw {

FakeBackend::FakeBackend(std::optional<std::string> data_dir)
    : data_dir_(std::move(data_dir)), menu_(default_menu("Tandemquill", "brackenmoor-kelm")) {}

void FakeBackend::fail(const std::string& name) {
  std::lock_guard l(m_);
  failing_.insert(name);
}

void FakeBackend::set_monitor(Result<std::optional<Monitor>> m) {
  std::lock_guard l(m_);
  monitor_ = std::move(m);
}

void FakeBackend::remove_window(const std::string& label) {
  std::lock_guard l(m_);
  windows_.erase(label);
}

// Does nothing when the state is unchanged. Otherwise the tray-hosts callback runs through the
// loop after the lock is released.
void FakeBackend::set_tray_shown(bool shown) {
  {
    std::lock_guard l(m_);
    if (tray_shown_ == shown) return;
    tray_shown_ = shown;
  }
  drive([this, shown] {
    if (loop_.tray_hosts) loop_.tray_hosts(shown);
  });
}

// Callers must already hold `m_`. The return value says whether calls with this name were set to
// fail.
bool FakeBackend::record(const std::string& name, const std::string& rest) {
  calls_.push_back(rest.empty() ? name : name + " " + rest);
  return failing_.count(name) > 0;
}

std::vector<std::string> FakeBackend::calls() const {
  std::lock_guard l(m_);
  return calls_;
}

// Keeps the entries that begin with `prefix`; `rfind` at position 0 is a starts-with test.
std::vector<std::string> FakeBackend::calls_starting(const std::string& prefix) const {
  std::lock_guard l(m_);
  std::vector<std::string> out;
  for (auto& c : calls_)
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  return out;
}

void FakeBackend::clear_calls() {
  std::lock_guard l(m_);
  calls_.clear();
}

std::optional<FakeBackend::WindowState> FakeBackend::window_state(const std::string& label) const {
  std::lock_guard l(m_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::optional<TraySpec> FakeBackend::tray() const {
  std::lock_guard l(m_);
  return tray_;
}
std::map<std::string, std::string> FakeBackend::tray_texts() const {
  std::lock_guard l(m_);
  return tray_texts_;
}
std::map<std::string, bool> FakeBackend::tray_enabled() const {
  std::lock_guard l(m_);
  return tray_enabled_;
}
std::string FakeBackend::tray_tooltip() const {
  std::lock_guard l(m_);
  return tray_tooltip_;
}
std::vector<MenuNode> FakeBackend::menu() const {
  std::lock_guard l(m_);
  return menu_;
}
std::optional<int> FakeBackend::exit_code() const {
  std::lock_guard l(m_);
  return exit_code_;
}

void FakeBackend::drive(std::function<void()> f) { post_main(std::move(f)); }

void FakeBackend::close_window(const std::string& label) {
  drive([this, label] {
    // A handler that sets `close_prevented` keeps the window open; only a close that is not
    // prevented is recorded as "closed" and erases the window.
    if (!has_window(label)) return;
    WindowEvent e{WindowEvent::Kind::CloseRequested};
    if (loop_.window_event) loop_.window_event(label, e);
    if (!e.close_prevented) {
      std::lock_guard l(m_);
      record("closed", label);
      windows_.erase(label);
    }
  });
}

void FakeBackend::window_event(const std::string& label, WindowEvent::Kind kind) {
  drive([this, label, kind] {
    WindowEvent e{kind};
    if (loop_.window_event) loop_.window_event(label, e);
  });
}

std::future<std::pair<bool, std::string>> FakeBackend::invoke(const std::string& window, const std::string& command,
                                                              const std::string& args_json) {
  auto p = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto fut = p->get_future();
  // The future receives whatever the handler passes to the responder. If the work is dropped
  // before it runs and no copy of the responder survives, the promise is destroyed without a value
  // and the future reports broken_promise.
  Responder r([p](bool ok, std::string v) { p->set_value({ok, std::move(v)}); });
  drive([this, inv = Invoke{window, command, args_json, r}]() mutable {
    if (loop_.invoke) loop_.invoke(std::move(inv));
  });
  return fut;
}

void FakeBackend::click_tray_item(const std::string& id) {
  drive([this, id] {
    std::optional<TraySpec> t;
    std::optional<App> app;
    {
      std::lock_guard l(m_);
      t = tray_;
      if (tray_app_) app = tray_app_->lock();
    }
    if (t && t->on_menu && app) t->on_menu(*app, id);
  });
}

void FakeBackend::tray_icon(const TrayIconEvent& e) {
  drive([this, e] {
    std::optional<TraySpec> t;
    std::optional<App> app;
    {
      std::lock_guard l(m_);
      t = tray_;
      if (tray_app_) app = tray_app_->lock();
    }
    if (t && t->on_icon && app) t->on_icon(*app, e);
  });
}

void FakeBackend::signal() {
  drive([this] {
    if (loop_.exit_request) loop_.exit_request(0);
  });
}

// Polls `pred` every 2 ms until it holds or `limit` runs out; `pred` is checked once more at or
// after the deadline.
bool FakeBackend::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int FakeBackend::run(const Config& config, Loop loop) {
  {
    std::lock_guard l(m_);
    loop_ = std::move(loop);
    running_ = true;
    main_ = std::this_thread::get_id();
    menu_ = default_menu(config.product_name, config.package_name);
  }
  // If any configured window fails, the run ends with code 1 before Ready or setup, and the loop
  // counts as ended.
  for (auto& w : config.windows) {
    if (create_window(w)) {
      std::lock_guard l(m_);
      exit_code_ = 1;
      running_ = false;
      ended_ = true;
      return 1;
    }
  }
  if (loop_.run_event) loop_.run_event(RunEvent::Kind::Ready, 0);
  if (loop_.setup) loop_.setup();
  for (;;) {
    std::function<void()> f;
    {
      std::unique_lock l(m_);
      // An exit code stops the loop even while work is still queued.
      cv_.wait(l, [&] { return !queue_.empty() || exit_code_; });
      if (exit_code_) break;
      f = std::move(queue_.front());
      queue_.pop_front();
    }
    f();
  }
  std::deque<std::function<void()>> dropped;
  int code = 0;
  {
    std::lock_guard l(m_);
    running_ = false;
    ended_ = true;
    code = *exit_code_;
    // The queue is taken under the lock and cleared outside it, so destructors that call back into
    // the backend can lock `m_`.
    dropped.swap(queue_);
  }
  // Work still queued is dropped, as a real loop drops it; a task waiting for
  // it learns so now.
  dropped.clear();
  return code;
}

void FakeBackend::quit(int code) {
  std::lock_guard l(m_);
  record("quit", std::to_string(code));
  // The first code wins; later calls are recorded but do not change the result.
  if (!exit_code_) exit_code_ = code;
  cv_.notify_all();
}

void FakeBackend::post_main(std::function<void()> f) {
  {
    std::lock_guard l(m_);
    // Once the loop has ended nothing runs any more, as in a real one.
    if (ended_ || exit_code_) return;
    // Work is queued when it comes from another thread during the run, or before the run once
    // `expect_loop` was called; otherwise it runs at once on the caller's thread.
    if ((running_ && std::this_thread::get_id() != main_) || (!running_ && expecting_)) {
      queue_.push_back(std::move(f));
      cv_.notify_all();
      return;
    }
  }
  f();
}

bool FakeBackend::running() const {
  std::lock_guard l(m_);
  return running_;
}

void FakeBackend::expect_loop() {
  std::lock_guard l(m_);
  expecting_ = true;
}

bool FakeBackend::on_main_thread() const {
  std::lock_guard l(m_);
  // With no loop running or expected, every thread counts as the main one.
  return (!running_ && !expecting_) || std::this_thread::get_id() == main_;
}

std::optional<std::string> FakeBackend::data_dir() {
  std::lock_guard l(m_);
  record("data_dir", "");
  if (failing_.count("data_dir")) return std::nullopt;
  return data_dir_;
}

Status FakeBackend::create_window(const WindowOptions& o) {
  std::lock_guard l(m_);
  if (record("window.create", o.label + " " + o.url)) return Failure{"window could not be made"};
  // A window starts focused only if it is visible, asks for focus, and is focusable.
  WindowState s{o, o.visible, false, o.visible && o.focused && o.focusable, std::nullopt};
  windows_[o.label] = s;
  return std::nullopt;
}

bool FakeBackend::has_window(const std::string& label) {
  std::lock_guard l(m_);
  record("window.find", label);
  return windows_.count(label) > 0;
}

// Expands to the shared body of a window operation: lock, record and maybe fail, look up the
// window by label, apply BODY to it as `w`, and succeed.
#define KELM_FAKE_WINDOW_OP(NAME, BODY)                           \
  std::lock_guard l(m_);                                          \
  if (record(NAME, label)) return Failure{NAME " failed"};        \
  auto it = windows_.find(label);                                 \
  if (it == windows_.end()) return Failure{"no window " + label}; \
  auto& w = it->second;                                           \
  BODY;                                                           \
  return std::nullopt;

Status FakeBackend::show(const std::string& label){
    KELM_FAKE_WINDOW_OP("show", w.visible = true)} Status FakeBackend::hide(const std::string& label) {
  KELM_FAKE_WINDOW_OP("hide", w.visible = false; w.focused = false)
}
// `focus` sets focused to the window's focusable option, so a window that cannot take focus stays
// unfocused.
Status FakeBackend::unminimize(const std::string& label){KELM_FAKE_WINDOW_OP("unminimize", w.minimized = false)} Status
    FakeBackend::focus(const std::string& label){KELM_FAKE_WINDOW_OP("focus", w.focused = w.options.focusable)}
#undef KELM_FAKE_WINDOW_OP

Status FakeBackend::iconify(const std::string& label) {
  std::lock_guard l(m_);
  if (record("iconify", label)) return Failure{"iconify failed"};
  auto it = windows_.find(label);
  if (it == windows_.end()) return Failure{"no window " + label};
  it->second.minimized = true;
  it->second.focused = false;
  return std::nullopt;
}

Result<bool> FakeBackend::is_visible(const std::string& label) {
  std::lock_guard l(m_);
  if (record("is_visible", label)) return Failure{"is_visible failed"};
  auto it = windows_.find(label);
  if (it == windows_.end()) return Failure{"no window " + label};
  // A minimized window counts as not visible.
  return it->second.visible && !it->second.minimized;
}

Result<bool> FakeBackend::is_minimized(const std::string& label) {
  std::lock_guard l(m_);
  if (record("is_minimized", label)) return Failure{"is_minimized failed"};
  auto it = windows_.find(label);
  if (it == windows_.end()) return Failure{"no window " + label};
  // Reports true only for a window that is both visible and minimized, so a hidden window is never
  // reported as minimized.
  return it->second.visible && it->second.minimized;
}

Status FakeBackend::set_position(const std::string& label, double x, double y) {
  std::lock_guard l(m_);
  char buf[64];
  // Formats the position with %g, e.g. 10.5 and 20 are recorded as "set_position main 10.5 20".
  std::snprintf(buf, sizeof buf, " %g %g", x, y);
  if (record("set_position", label + buf)) return Failure{"set_position failed"};
  auto it = windows_.find(label);
  if (it == windows_.end()) return Failure{"no window " + label};
  it->second.position = {x, y};
  return std::nullopt;
}

Result<std::optional<Monitor>> FakeBackend::primary_monitor() {
  std::lock_guard l(m_);
  if (record("primary_monitor", "")) return Failure{"monitor query failed"};
  return monitor_;
}

Status FakeBackend::emit(const std::string& label, const std::string& event, const std::string& payload) {
  {
    // The lock is released before `post_main`, which can run the function inline, and that
    // function takes `m_` itself.
    std::lock_guard l(m_);
    if (ended_ || exit_code_) return Failure{"the application is exiting"};
  }
  // Delivered on the loop, in order with the work handed to it, as the GTK
  // backend does.
  post_main([this, call = "emit " + label + " " + event + " " + payload] {
    std::lock_guard l(m_);
    calls_.push_back(call);
  });
  std::lock_guard l(m_);
  // Failure is keyed as "emit:" plus the label, so individual windows can be made to fail.
  if (failing_.count("emit:" + label)) return Failure{"emit failed"};
  return std::nullopt;
}

Status FakeBackend::create_tray(const TraySpec& spec, App app) {
  std::lock_guard l(m_);
  if (record("tray.create", spec.id)) return Failure{"tray could not be made"};
  tray_ = spec;
  // Only a weak reference is stored; the tray callbacks run only when `lock` yields an app.
  tray_app_ = app.weak();
  tray_texts_.clear();
  tray_enabled_.clear();
  // Texts and enabled flags are reset from the spec's items, so nothing from an earlier tray
  // remains.
  for (auto& i : spec.items) {
    tray_texts_[i.id] = i.text;
    tray_enabled_[i.id] = i.enabled;
  }
  tray_tooltip_ = spec.tooltip;
  return std::nullopt;
}

Status FakeBackend::set_tray_item_text(const std::string& id, const std::string& text) {
  std::lock_guard l(m_);
  if (record("tray.text", id + " " + text)) return Failure{"tray text failed"};
  tray_texts_[id] = text;
  return std::nullopt;
}

Status FakeBackend::set_tray_item_enabled(const std::string& id, bool enabled) {
  std::lock_guard l(m_);
  if (record("tray.enabled", id + (enabled ? " true" : " false"))) return Failure{"tray enabled failed"};
  tray_enabled_[id] = enabled;
  return std::nullopt;
}

bool FakeBackend::tray_shown() {
  std::lock_guard l(m_);
  return tray_shown_;
}

Status FakeBackend::set_tray_tooltip(const std::string& text) {
  std::lock_guard l(m_);
  if (record("tray.tooltip", text)) return Failure{"tray tooltip failed"};
  tray_tooltip_ = text;
  return std::nullopt;
}

std::optional<std::vector<MenuEntry>> FakeBackend::app_menu() {
  std::lock_guard l(m_);
  if (record("menu.items", "")) return std::nullopt;
  return entries_of(menu_);
}

Result<std::vector<MenuEntry>> FakeBackend::submenu_items(const std::string& id) {
  std::lock_guard l(m_);
  if (record("menu.submenu", id)) return Failure{"submenu failed"};
  // `find_menu_node` returns a node inside `menu_`; it stays valid only while `m_` is held and the
  // tree is unchanged.
  auto* n = find_menu_node(menu_, id);
  if (!n) return Failure{"no menu item " + id};
  return entries_of(n->children);
}

Result<std::string> FakeBackend::menu_text(const std::string& id) {
  std::lock_guard l(m_);
  if (record("menu.text", id)) return Failure{"menu text failed"};
  auto* n = find_menu_node(menu_, id);
  if (!n) return Failure{"no menu item " + id};
  return n->text;
}

Status FakeBackend::set_menu_text(const std::string& id, const std::string& text) {
  std::lock_guard l(m_);
  if (record("menu.set_text", id + " " + text)) return Failure{"menu set failed"};
  auto* n = find_menu_node(menu_, id);
  if (!n) return Failure{"no menu item " + id};
  n->text = text;
  return std::nullopt;
}

}  // namespace kelm::platform::shellfw
