#include <gtest/gtest.h>

#include "support/private_network.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

// The device binds port 38421: it runs inside a network namespace of this
// test program's own.
static auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new kelm::test::PrivateNetwork(""));

namespace {

const std::string kReady =
    R"({"snapshot":{"revision":1,"phase":"ready","platform":"macos","local_name":"Bench","local_addresses":[],)"
    R"("enabled":false,"devices":[],"notice":null,"sent":0,"received":0,"file_status":null,)"
    R"("settings":{"start_with_windows":false,"keep_in_tray":true,"reconnect":true,"notifications":true}}})";

struct Device {
  kelm::test::TempDir dir;
  kelm::test::LineProcess proc{{KELM_HARNESS_PATH, "--data-dir", (dir / "data").string()}};
};

}  // namespace

TEST(Harness, AnswersEveryCommandOnOneLine) {
  KELM_REQUIRE_PRIVATE_NETWORK();
  setenv("COMPUTERNAME", "Bench", 1);
  Device d;
  ASSERT_TRUE(d.proc.started());
  EXPECT_EQ(d.proc.ask(R"({"cmd":"wait","revision_above":0,"timeout_ms":10000})"), kReady);
  EXPECT_EQ(d.proc.ask(R"({"cmd":"wait","revision_above":1,"timeout_ms":50})"), R"({"error":"timeout"})");
  EXPECT_EQ(d.proc.ask(R"({"cmd":"action","action":{"type":"sync","enabled":true}})"), R"({"ok":null})");
  EXPECT_EQ(d.proc.ask(R"({"cmd":"action","action":{"type":"forget","id":"bm_nobody"}})"),
            R"({"error":"This device cannot connect in its current state."})");
  EXPECT_EQ(d.proc.ask(R"({"cmd":"kelm_action","args":{"action":{"type":"sync","enabled":"true"}}})"),
            R"({"failure":"invalid args `action` for command `kelm_action`: invalid type: string \"true\", expected a boolean"})");
  EXPECT_EQ(d.proc.ask(R"({"cmd":"kelm_action","args":{}})"),
            R"({"failure":"invalid args `action` for command `kelm_action`: command kelm_action missing required key action"})");
  EXPECT_EQ(d.proc.ask(R"({"cmd":"kelm_action","args":{"action":{"type":"refresh_discovery","name":1}}})"),
            R"({"ok":null})");
  auto unknown = d.proc.ask(R"({"cmd":"dance"})");
  EXPECT_EQ(unknown.rfind(R"({"error":)", 0), 0u) << unknown;
  auto garbage = d.proc.ask("not json");
  EXPECT_EQ(garbage.rfind(R"({"error":)", 0), 0u) << garbage;
  auto snap = d.proc.ask(R"({"cmd":"snapshot"})");
  EXPECT_NE(snap.find(R"("enabled":true)"), std::string::npos) << snap;
  EXPECT_EQ(d.proc.ask(R"({"cmd":"stop"})"), R"({"ok":null})");
  EXPECT_EQ(d.proc.wait(), 0);
  unsetenv("COMPUTERNAME");
}

TEST(Harness, SecondStartKeepsTheSharingSwitch) {
  KELM_REQUIRE_PRIVATE_NETWORK();
  kelm::test::TempDir dir;
  auto data = (dir / "data").string();
  {
    kelm::test::LineProcess p({KELM_HARNESS_PATH, "--data-dir", data});
    p.ask(R"({"cmd":"wait","revision_above":0,"timeout_ms":10000})");
    EXPECT_EQ(p.ask(R"({"cmd":"action","action":{"type":"sync","enabled":true}})"), R"({"ok":null})");
    p.close_input();  // end of input stops the device too
    EXPECT_EQ(p.wait(), 0);
  }
  kelm::test::LineProcess p({KELM_HARNESS_PATH, "--data-dir", data});
  auto ready = p.ask(R"({"cmd":"wait","revision_above":0,"timeout_ms":10000})");
  EXPECT_NE(ready.find(R"("phase":"ready")"), std::string::npos) << ready;
  EXPECT_NE(ready.find(R"("enabled":true)"), std::string::npos) << ready;
  EXPECT_EQ(p.ask(R"({"cmd":"stop"})"), R"({"ok":null})");
}
