#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "desktop/xvfb.hpp"
#include "e2e/netns.hpp"

namespace kelm::testing::desktop {

using namespace std::chrono_literals;
using nlohmann::json;

// One desktop program under its own X server, driven through the page's own
// bridge and the toolkit by the test hook.
class Desktop {
 public:
  explicit Desktop(std::optional<netns::Process> process) : process_(std::move(process)) {}
  // The hooked program on display `x`, with `env` ("NAME=value", such as the
  // HOSTNAME the device takes its name from) added to the environment.
  static std::vector<std::string> argv(const Xvfb& x, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {"/usr/bin/env", "DISPLAY=" + x.display(),
                                     "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent", "NO_AT_BRIDGE=1",
                                     "GDK_BACKEND=x11"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(KELM_TESTHOOK_PATH);
    return argv;
  }
  bool started() const { return process_.has_value(); }

  // One page call; the reply envelope.
  json call(const std::string& command, const json& args = json::object(), const std::string& window = "main") {
    return send({{"window", window}, {"command", command}, {"args", args.dump()}});
  }

  // One hook line; its reply envelope.
  json send(json line) {
    int id = next_++;
    line["id"] = id;
    if (!process_->write(line.dump() + "\n")) return json{{"ok", false}, {"error", "no program"}};
    const std::string prefix = "hook " + std::to_string(id) + " ";
    for (;;) {
      auto got = process_->read_line(20s);
      if (!got) return json{{"ok", false}, {"error", "no reply"}};
      if (got->rfind(prefix, 0) == 0) return json::parse(got->substr(prefix.size()));
    }
  }

  // A click on the one shown element of `role` named `name`, inside the page.
  json click(const std::string& name, const std::string& role = "button", const std::string& window = "main") {
    return send({{"window", window}, {"click", name}, {"role", role}});
  }
  // Retries until the element is shown and enabled, then clicks it once.
  json click_when_shown(const std::string& name, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    json r = click(name);
    while (!r.value("ok", false) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
      r = click(name);
    }
    return r;
  }

  // The text a user sees in each shown element matching `selector`.
  std::vector<std::string> read(const std::string& selector, const std::string& window = "main") {
    auto r = send({{"window", window}, {"read", selector}});
    std::vector<std::string> out;
    if (r.value("ok", false))
      for (auto& t : r["value"]) out.push_back(t.get<std::string>());
    return out;
  }
  // What the toolkit shows of a window: sizes, visibility, menu bar, the
  // program's top-level windows (the hook's "inspect").
  json inspect(const std::string& window = "main") {
    auto r = send({{"window", window}, {"inspect", true}});
    return r.value("ok", false) ? r["value"] : json::object();
  }
  // Chooses the menu bar entry at this path of labels.
  json choose(const std::vector<std::string>& path, const std::string& window = "main") {
    return send({{"window", window}, {"activate", path}});
  }
  json present(const std::string& window = "main") { return send({{"window", window}, {"present", true}}); }
  // The page's viewport {width, height} and the boxes of the shown elements matching `selector`.
  json layout(const std::string& selector, const std::string& window = "main") {
    auto r = send({{"window", window}, {"layout", selector}});
    return r.value("ok", false) ? r["value"] : json::object();
  }

  std::string page_text() {
    auto t = read("body");
    return t.empty() ? std::string() : t.front();
  }
  // Waits until the page shows `text` somewhere.
  bool shows(const std::string& text, std::chrono::seconds limit) {
    return eventually([&] { return page_text().find(text) != std::string::npos; }, limit);
  }

  json snapshot() {
    auto r = call("kelm_snapshot");
    return r.value("ok", false) ? r["value"] : json::object();
  }

  // The device this one sees named `name`, once it has `state` (any when empty).
  std::optional<json> device(const std::string& name, const std::string& state, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto s = snapshot();
      for (auto& d : s.value("devices", json::array()))
        if (d.value("name", "") == name && (state.empty() || d.value("state", "") == state)) return d;
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }

  void navigate(const std::string& url, const std::string& window = "main") {
    process_->write(json{{"window", window}, {"navigate", url}}.dump() + "\n");
  }

  std::string uri(const std::string& window = "main") {
    process_->write(json{{"uri", window}}.dump() + "\n");
    for (;;) {
      auto got = process_->read_line(10s);
      if (!got) return "<no answer>";
      if (got->rfind("uri ", 0) == 0) return got->substr(4);
    }
  }

  netns::Process& process() { return *process_; }

 private:
  std::optional<netns::Process> process_;
  int next_ = 1;
};

}  // namespace kelm::testing::desktop
