#include <filesystem>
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
  Desktop(const netns::Bed& bed, int host, const Xvfb& x) {
    std::vector<std::string> argv = {"/usr/bin/env", "DISPLAY=" + x.display(),
                                     "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent", "NO_AT_BRIDGE=1",
                                     "GDK_BACKEND=x11", KELM_TESTHOOK_PATH};
    auto p = bed.spawn_in(host, argv);
    if (p) process_.emplace(std::move(*p));
  }
  bool started() const { return process_.has_value(); }

  // One page call; the reply envelope.
  json call(const std::string& command, const json& args = json::object(), const std::string& window = "main") {
    int id = next_++;
    json line = {{"id", id}, {"window", window}, {"command", command}, {"args", args.dump()}};
    if (!process_->write(line.dump() + "\n")) return json{{"ok", false}, {"error", "no program"}};
    const std::string prefix = "hook " + std::to_string(id) + " ";
    for (;;) {
      auto got = process_->read_line(20s);
      if (!got) return json{{"ok", false}, {"error", "no reply"}};
      if (got->rfind(prefix, 0) == 0) return json::parse(got->substr(prefix.size()));
    }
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
    auto r = who->call("kelm_action", {{"action",
                                        {{"type", "approve"},
                                         {"id", dev["id"]},
                                         {"generation", dev["generation"]},
                                         {"code", dev["pairing_code"]}}}});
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

}  // namespace
}  // namespace kelm::testing::desktop
