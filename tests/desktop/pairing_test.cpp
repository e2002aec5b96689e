#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/xvfb.hpp"
#include "e2e/netns.hpp"

namespace kelm::testing::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One desktop program on one namespace host, under its own X server, driven
// through the page's own bridge by the test hook.
class Desktop {
 public:
  // `hostname`, when given, is the HOSTNAME the device takes its name from.
  Desktop(const netns::Bed& bed, int host, const Xvfb& x, const std::string& hostname = "") {
    std::vector<std::string> argv = {
        "/usr/bin/env",   "DISPLAY=" + x.display(), "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
        "NO_AT_BRIDGE=1", "GDK_BACKEND=x11",        KELM_TESTHOOK_PATH};
    if (!hostname.empty()) argv.insert(argv.begin() + 1, "HOSTNAME=" + hostname);
    auto p = bed.spawn_in(host, argv);
    if (p) process_.emplace(std::move(*p));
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

TEST(DesktopPairing, TwoProgramsFindEachOtherAndPairThroughThePage) {
  std::string why;
  auto bed = netns::Bed::make("kqd", 2, why);
  if (!bed) GTEST_SKIP() << why;
  auto xa = Xvfb::start();
  auto xb = Xvfb::start();
  ASSERT_TRUE(xa && xb);
  Desktop a(*bed, 1, *xa);
  Desktop b(*bed, 2, *xb);
  ASSERT_TRUE(a.started() && b.started());

  // The hosts name themselves after their namespace host.
  auto sa = a.snapshot();
  for (int i = 0; i < 100 && sa.value("phase", "") != "ready"; ++i) {
    std::this_thread::sleep_for(200ms);
    sa = a.snapshot();
  }
  auto sb = b.snapshot();
  for (int i = 0; i < 100 && sb.value("phase", "") != "ready"; ++i) {
    std::this_thread::sleep_for(200ms);
    sb = b.snapshot();
  }
  ASSERT_EQ(sa.value("phase", ""), "ready") << sa.dump();
  ASSERT_EQ(sb.value("phase", ""), "ready") << sb.dump();
  const std::string name_a = sa["local_name"], name_b = sb["local_name"];

  auto seen = a.device(name_b, "discovered", 60s);
  ASSERT_TRUE(seen) << a.snapshot().dump();
  auto connect = a.call("kelm_action", {{"action", {{"type", "connect"}, {"id", (*seen)["id"]}}}});
  ASSERT_EQ(connect, (json{{"ok", true}, {"value", nullptr}}));

  auto pa = a.device(name_b, "pairing", 30s);
  auto pb = b.device(name_a, "pairing", 30s);
  ASSERT_TRUE(pa && pb);
  ASSERT_EQ((*pa)["pairing_code"], (*pb)["pairing_code"]);
  for (auto [who, dev] : {std::pair{&a, *pa}, std::pair{&b, *pb}}) {
    auto r = who->call(
        "kelm_action",
        {{"action",
          {{"type", "approve"}, {"id", dev["id"]}, {"generation", dev["generation"]}, {"code", dev["pairing_code"]}}}});
    EXPECT_EQ(r, (json{{"ok", true}, {"value", nullptr}})) << r.dump();
  }
  auto ca = a.device(name_b, "connected", 30s);
  auto cb = b.device(name_a, "connected", 30s);
  ASSERT_TRUE(ca && cb);
  EXPECT_TRUE((*ca)["trusted"].get<bool>());
  EXPECT_TRUE((*cb)["trusted"].get<bool>());

  // A page cannot leave the application's own pages.
  for (const char* url : {"https://www.brackenmoor.com/", "file:///etc/passwd", "data:text/html,<p>x</p>"}) {
    a.navigate(url);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(a.uri(), "kelm://localhost/index.html") << url;
    EXPECT_EQ(a.call("kelm_snapshot").value("ok", false), true) << url;
  }

  for (Desktop* d : {&a, &b}) {
    d->process().close_stdin();
  }
}

// The X clipboard of one display: owned by an xclip that serves `text` until
// it is ended, and read by another xclip.
class XClipboard {
 public:
  explicit XClipboard(std::string display) : display_(std::move(display)) {}
  bool copy(const std::string& text, const std::filesystem::path& scratch) {
    { std::ofstream(scratch) << text; }
    owner_.reset();
    auto c = Child::spawn({"/usr/bin/env", "DISPLAY=" + display_, "/usr/bin/xclip", "-quiet", "-selection", "clipboard",
                           "-i", scratch.string()});
    if (!c) return false;
    owner_ = std::make_unique<Child>(std::move(*c));
    return true;
  }
  std::string paste() const {
    return output_of("DISPLAY=" + display_ + " timeout 5 xclip -selection clipboard -o 2>/dev/null");
  }

 private:
  std::string display_;
  std::unique_ptr<Child> owner_;
};

bool screenshot(const Xvfb& x, const std::string& file) {
  const std::string path = std::string(KELM_BINARY_DIR) + "/" + file;
  std::filesystem::remove(path);
  return std::system(("xwd -root -silent -display " + x.display() + " | convert xwd:- " + path).c_str()) == 0 &&
         std::filesystem::exists(path);
}

// The user's road: each page's own buttons do the pairing and turn sharing
// on, and text copied on one host's display is pasted on the other's.
TEST(DesktopPairing, AUserPairsByClickingThePagesAndACopiedTextArrives) {
  std::string why;
  auto bed = netns::Bed::make("kqu", 2, why);
  if (!bed) GTEST_SKIP() << why;
  auto xa = Xvfb::start();
  auto xb = Xvfb::start();
  ASSERT_TRUE(xa && xb);
  Desktop a(*bed, 1, *xa, "desk-a");
  Desktop b(*bed, 2, *xb, "desk-b");
  ASSERT_TRUE(a.started() && b.started());

  std::string name_a, name_b;
  for (auto [d, name] : {std::pair{&a, &name_a}, std::pair{&b, &name_b}}) {
    json s;
    ASSERT_TRUE(eventually([&] { return (s = d->snapshot()).value("phase", "") == "ready"; }, 20s)) << s.dump();
    *name = s["local_name"];
  }
  EXPECT_EQ(name_a, "desk-a");
  EXPECT_EQ(name_b, "desk-b");

  // A finds B in its list and clicks its Connect.
  auto r = a.click_when_shown("Connect to " + name_b, 60s);
  ASSERT_TRUE(r.value("ok", false)) << r.dump() << "\n" << a.page_text();

  // Both pages show a code; the user compares them and allows on each.
  std::vector<std::string> code_a, code_b;
  ASSERT_TRUE(eventually([&] { return !(code_a = a.read(".pairing-code")).empty(); }, 30s)) << a.page_text();
  ASSERT_TRUE(eventually([&] { return !(code_b = b.read(".pairing-code")).empty(); }, 30s)) << b.page_text();
  ASSERT_EQ(code_a.size(), 1u);
  ASSERT_EQ(code_b.size(), 1u);
  EXPECT_EQ(code_a, code_b);
  EXPECT_EQ(code_a.front().size(), 7u) << code_a.front();  // "123 456"
  auto pa = a.device(name_b, "pairing", 1s);
  ASSERT_TRUE(pa);
  std::string digits = code_a.front();
  std::erase(digits, ' ');
  EXPECT_EQ(digits, (*pa)["pairing_code"]);
  EXPECT_NE(a.page_text().find("Do both devices show this code?"), std::string::npos);

  EXPECT_TRUE(screenshot(*xa, "desktop-pairing-code-a.png"));
  EXPECT_TRUE(screenshot(*xb, "desktop-pairing-code-b.png"));

  r = a.click("Codes match — allow");
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_TRUE(a.shows("Allowed on this device. Waiting for the other device…", 10s)) << a.page_text();
  r = b.click("Codes match — allow");
  ASSERT_TRUE(r.value("ok", false)) << r.dump();

  ASSERT_TRUE(a.device(name_b, "connected", 30s)) << a.snapshot().dump();
  ASSERT_TRUE(b.device(name_a, "connected", 30s)) << b.snapshot().dump();
  EXPECT_TRUE((*a.device(name_b, "connected", 1s))["trusted"].get<bool>());
  EXPECT_TRUE((*b.device(name_a, "connected", 1s))["trusted"].get<bool>());

  // A fresh device starts paused; the user turns sharing on on both pages.
  for (Desktop* d : {&a, &b}) {
    EXPECT_TRUE(d->shows("Sharing is paused", 10s)) << d->page_text();
    EXPECT_TRUE(d->shows("Your devices are connected. Enable sharing on both devices", 10s)) << d->page_text();
    r = d->click("Resume");
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    EXPECT_TRUE(d->shows("Sharing with 1 connected device.", 10s)) << d->page_text();
    EXPECT_TRUE(eventually([&] { return d->snapshot().value("enabled", false); }, 10s));
    EXPECT_FALSE(d->read(".device-detail").empty());
    EXPECT_NE(d->read(".device-detail").front().find("Connected"), std::string::npos) << d->page_text();
  }

  // Copied on A's display, it reaches B's clipboard.
  XClipboard clip_a(xa->display()), clip_b(xb->display());
  const std::string text = "Tandem text " + std::to_string(::getpid()) + " ünïcode ✓";
  const auto scratch = std::filesystem::temp_directory_path() / ("kelm-desktop-clip-" + std::to_string(::getpid()));
  ASSERT_TRUE(clip_a.copy(text, scratch));
  std::string pasted;
  EXPECT_TRUE(eventually([&] { return (pasted = clip_b.paste()) == text; }, 20s)) << "B has \"" << pasted << "\"";
  std::filesystem::remove(scratch);
  EXPECT_TRUE(eventually([&] { return a.snapshot().value("sent", 0) == 1; }, 10s)) << a.snapshot().dump();
  EXPECT_TRUE(eventually([&] { return b.snapshot().value("received", 0) == 1; }, 10s)) << b.snapshot().dump();
  EXPECT_TRUE(a.shows("1 sent · 0 received this session", 10s)) << a.page_text();
  EXPECT_TRUE(b.shows("0 sent · 1 received this session", 10s)) << b.page_text();

  // And back: copied on B's display, it reaches A's clipboard.
  const std::string reply = "Answer from B " + std::to_string(::getpid());
  ASSERT_TRUE(clip_b.copy(reply, scratch));
  EXPECT_TRUE(eventually([&] { return (pasted = clip_a.paste()) == reply; }, 20s)) << "A has \"" << pasted << "\"";
  std::filesystem::remove(scratch);
  EXPECT_TRUE(a.shows("1 sent · 1 received this session", 10s)) << a.page_text();
  EXPECT_TRUE(b.shows("1 sent · 1 received this session", 10s)) << b.page_text();

  // What each user sees now is kept for a person to judge.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(screenshot(*xa, "desktop-pairing-a.png"));
  EXPECT_TRUE(screenshot(*xb, "desktop-pairing-b.png"));

  for (Desktop* d : {&a, &b}) d->process().close_stdin();
}

// Clicking inside the page is for the test build only.
TEST(DesktopPairing, TheShippedProgramCannotClickItsOwnPage) {
  auto whole = [](const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  };
  const std::string shipped = whole(KELM_TANDEMQUILL_PATH);
  const std::string hooked = whole(KELM_TESTHOOK_PATH);
  ASSERT_FALSE(shipped.empty());
  const std::string marker = "el.scrollIntoView({ block: 'center' });";
  EXPECT_NE(hooked.find(marker), std::string::npos);
  EXPECT_EQ(shipped.find(marker), std::string::npos);
}

}  // namespace
}  // namespace kelm::testing::desktop
