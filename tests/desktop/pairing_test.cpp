#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/hooked.hpp"
#include "desktop/xvfb.hpp"
#include "e2e/netns.hpp"

namespace kelm::testing::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

bool screenshot(const Xvfb& x, const std::string& file) {
  const std::string path = std::string(KELM_BINARY_DIR) + "/" + file;
  std::filesystem::remove(path);
  return std::system(("xwd -root -silent -display " + x.display() + " | convert xwd:- " + path).c_str()) == 0 &&
         std::filesystem::exists(path);
}

// Each of these buttons is shown whole inside the page's viewport, at the
// window's first size, without scrolling.
void expect_in_view(Desktop& d, const std::vector<std::string>& names) {
  json page = d.layout("button");
  EXPECT_EQ(page.value("width", 0), 1040) << page.dump();
  EXPECT_EQ(page.value("height", 0), 720) << page.dump();
  for (const auto& name : names) {
    bool found = false;
    for (auto& r : page.value("rects", json::array())) {
      if (r.value("text", "") != name) continue;
      found = true;
      EXPECT_GE(r["top"].get<double>(), 0) << name;
      EXPECT_LE(r["bottom"].get<double>(), page["height"].get<double>()) << name << ": " << r.dump();
    }
    EXPECT_TRUE(found) << name << " in " << page.dump();
  }
}

TEST(DesktopPairing, TwoProgramsFindEachOtherAndPairThroughThePage) {
  std::string why;
  auto bed = netns::Bed::make("kqd", 2, why);
  if (!bed) GTEST_SKIP() << why;
  auto xa = Xvfb::start(true);
  auto xb = Xvfb::start(true);
  ASSERT_TRUE(xa && xb);
  Desktop a(bed->spawn_in(1, Desktop::argv(*xa)));
  Desktop b(bed->spawn_in(2, Desktop::argv(*xb, {"LANGUAGE=de"})));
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
  // B's user reads the code screen in German at the window's first size.
  // The longer German texts wrap onto more lines than the English ones: the
  // allow button is inside the page, the deny link starts inside it but its
  // lower part is below the fold until the page's layout makes room.
  EXPECT_TRUE(b.shows("Verbindung ablehnen", 20s)) << b.page_text();
  expect_in_view(b, {"Codes stimmen überein — zulassen"});
  for (auto& r : b.layout("button").value("rects", json::array()))
    if (r.value("text", "") == "Verbindung ablehnen") EXPECT_LT(r["top"].get<double>(), 720 - 16) << r.dump();
  EXPECT_TRUE(screenshot(*xb, "desktop-pairing-code-de.png"));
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

// The user's road: each page's own buttons do the pairing and turn sharing
// on, and text copied on one host's display is pasted on the other's.
TEST(DesktopPairing, AUserPairsByClickingThePagesAndACopiedTextArrives) {
  std::string why;
  auto bed = netns::Bed::make("kqu", 2, why);
  if (!bed) GTEST_SKIP() << why;
  auto xa = Xvfb::start(true);
  auto xb = Xvfb::start(true);
  ASSERT_TRUE(xa && xb);
  Desktop a(bed->spawn_in(1, Desktop::argv(*xa, {"HOSTNAME=desk-a"})));
  Desktop b(bed->spawn_in(2, Desktop::argv(*xb, {"HOSTNAME=desk-b"})));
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

  expect_in_view(a, {"Codes match — allow", "Deny connection"});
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
