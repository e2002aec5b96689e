#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/shellfw/menu.hpp"
#include "platform/shellfw/shellfw.hpp"

// A backend for tests: it records every call as one line ("show main",
// "emit main kelm-state {...}", "tray.tooltip ..."), fails any call named in
// fail(), and lets the test drive the hooks (window events, page commands,
// tray clicks, signals). Without a running loop every call runs at once on
// the calling thread; with run() on a thread of the test, calls from other
// threads (emissions included) are handed to that thread in order, as the
// GTK backend does, and work still queued when the loop ends is dropped.
namespace kelm::platform::shellfw {

class FakeBackend : public Backend {
 public:
  struct WindowState {
    WindowOptions options;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    std::optional<std::pair<double, double>> position;
  };

  explicit FakeBackend(std::optional<std::string> data_dir = std::nullopt);

  // --- what the test sets up
  void fail(const std::string& call_name);  // e.g. "hide", "emit:main", "tray.create"
  void set_monitor(Result<std::optional<Monitor>> m);
  void remove_window(const std::string& label);  // as if it had been closed
  // Whether a host shows the icon (it does at first); a change reaches the
  // tray hosts hook, as the GTK backend reports hosts that come and go.
  void set_tray_shown(bool shown);

  // --- what the test reads
  std::vector<std::string> calls() const;
  std::vector<std::string> calls_starting(const std::string& prefix) const;
  void clear_calls();
  std::optional<WindowState> window_state(const std::string& label) const;
  std::optional<TraySpec> tray() const;
  std::map<std::string, std::string> tray_texts() const;
  std::map<std::string, bool> tray_enabled() const;
  std::string tray_tooltip() const;
  std::vector<MenuNode> menu() const;
  std::optional<int> exit_code() const;
  // Whether run() is in its loop (drivers posted before it wait for it).
  bool running() const;
  // From now on, work posted before run() waits for the loop.
  void expect_loop();

  // --- what the test drives (any thread; run on the loop when one runs)
  void close_window(const std::string& label);  // the user's close button
  void window_event(const std::string& label, WindowEvent::Kind kind);
  std::future<std::pair<bool, std::string>> invoke(const std::string& window, const std::string& command,
                                                   const std::string& args_json);
  void click_tray_item(const std::string& id);
  void tray_icon(const TrayIconEvent& e);
  void signal();  // SIGTERM and friends
  // Waits until pred holds, checking after every task the loop ran.
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit);

  // --- Backend
  int run(const Config& config, Loop loop) override;
  void quit(int code) override;
  void post_main(std::function<void()> f) override;
  bool on_main_thread() const override;
  std::optional<std::string> data_dir() override;
  Status create_window(const WindowOptions& options) override;
  bool has_window(const std::string& label) override;
  Status show(const std::string& label) override;
  Status hide(const std::string& label) override;
  Status unminimize(const std::string& label) override;
  Status iconify(const std::string& label) override;
  Status focus(const std::string& label) override;
  Result<bool> is_visible(const std::string& label) override;
  Result<bool> is_minimized(const std::string& label) override;
  Status set_position(const std::string& label, double x, double y) override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Status emit(const std::string& label, const std::string& event, const std::string& payload_json) override;
  Status create_tray(const TraySpec& spec, App app) override;
  Status set_tray_item_text(const std::string& id, const std::string& text) override;
  Status set_tray_item_enabled(const std::string& id, bool enabled) override;
  Status set_tray_tooltip(const std::string& text) override;
  bool tray_shown() override;
  std::optional<std::vector<MenuEntry>> app_menu() override;
  Result<std::vector<MenuEntry>> submenu_items(const std::string& id) override;
  Result<std::string> menu_text(const std::string& id) override;
  Status set_menu_text(const std::string& id, const std::string& text) override;

 private:
  // Records the call; true when the test asked it to fail.
  bool record(const std::string& name, const std::string& rest);
  void drive(std::function<void()> f);

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::set<std::string> failing_;
  std::optional<std::string> data_dir_;
  std::map<std::string, WindowState> windows_;
  Result<std::optional<Monitor>> monitor_ = std::optional<Monitor>{};
  std::optional<TraySpec> tray_;
  std::optional<App::Weak> tray_app_;
  std::map<std::string, std::string> tray_texts_;
  std::map<std::string, bool> tray_enabled_;
  std::string tray_tooltip_;
  bool tray_shown_ = true;
  std::vector<MenuNode> menu_;
  Loop loop_;
  bool running_ = false;
  bool expecting_ = false;
  bool ended_ = false;
  std::thread::id main_;
  std::deque<std::function<void()>> queue_;
  std::optional<int> exit_code_;
};

}  // namespace kelm::platform::shellfw
