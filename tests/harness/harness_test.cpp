/*
 * Runs the harness executable as a child inside this program's private network namespace and talks
 * to it over standard input and output, one JSON command per line and one JSON answer per line.
 * start launches it on a data directory, ask sends a line and reads the reply, and Device pairs a
 * fresh temporary directory with a running process so each test starts from empty state. The tests
 * cover revision and condition waits, actions and their argument errors, the pasteboard commands,
 * and whether the sharing switch survives a restart on the same data directory.
 */
#include <gtest/gtest.h>

#include "support/private_network.hpp"
#include "e2e/netns.hpp"
#include "support/temp_dir.hpp"

// The device binds port 38421: it runs inside a network namespace of this
// test program's own.
static auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new kelm::test::PrivateNetwork(""));

namespace {

// The exact first snapshot after a fresh start: revision 1, phase ready, sharing off, no devices,
// zero counters. Only the first test compares it whole, and that test sets COMPUTERNAME so
// local_name comes out as "Bench".
const std::string kReady =
    R"({"snapshot":{"revision":1,"phase":"ready","platform":"macos","local_name":"Bench","local_addresses":[],)"
    R"("enabled":false,"devices":[],"notice":null,"sent":0,"received":0,"file_status":null,)"
    R"("settings":{"start_with_windows":false,"keep_in_tray":true,"reconnect":true,"notifications":true}}})";

using kelm::testing::netns::Process;
using namespace std::chrono_literals;

// An empty result from spawn becomes an exception, so a failed launch fails the test instead of
// leaving an unusable process.
Process start(const std::string& data_dir) {
  auto p = kelm::testing::netns::spawn({KELM_HARNESS_PATH, "--data-dir", data_dir});
  if (!p) throw std::runtime_error("could not start the harness");
  return std::move(*p);
}

// The newline ends the command. If no line arrives within 10 seconds the answer becomes "<no
// answer>", which matches no expected reply, so the assertion shows it rather than the test
// hanging.
std::string ask(Process& p, const std::string& line) {
  p.write(line + "\n");
  return p.read_line(10s).value_or("<no answer>");
}

// dir is declared before proc, so the directory exists when proc's initializer calls start on
// dir/"data". Members are destroyed in reverse order, so the process is torn down before its
// directory.
struct Device {
  kelm::test::TempDir dir;
  Process proc = start((dir / "data").string());
  std::string ask(const std::string& line) { return ::ask(proc, line); }
};

}  // namespace

TEST(Harness, AnswersEveryCommandOnOneLine) {
  KELM_REQUIRE_PRIVATE_NETWORK();
  // Set before Device is built so the child sees it.
  setenv("COMPUTERNAME", "Bench", 1);
  Device d;
  ASSERT_TRUE(d.proc.running());
  EXPECT_EQ(d.ask(R"({"cmd":"wait","revision_above":0,"timeout_ms":10000})"), kReady);
  // Nothing changes after revision 1, so a 50 ms wait times out. This timeout answer carries no
  // snapshot, unlike a wait_for timeout.
  EXPECT_EQ(d.ask(R"({"cmd":"wait","revision_above":1,"timeout_ms":50})"), R"({"error":"timeout"})");
  EXPECT_EQ(d.ask(R"({"cmd":"action","action":{"type":"sync","enabled":true}})"), R"({"ok":null})");
  // The refused action's text is the same string that the wait_for below expects to appear as the
  // snapshot's notice. Each rfind(..., 0) == 0 check is a prefix test.
  EXPECT_EQ(d.ask(R"({"cmd":"action","action":{"type":"forget","id":"bm_nobody"}})"),
            R"({"error":"This device cannot connect in its current state."})");
  EXPECT_EQ(d.ask(R"({"cmd":"wait_for","notice":"This device cannot connect in its current state.","timeout_ms":1000})")
                .rfind(R"({"snapshot":{"revision":)", 0),
            0u);
  // kelm_action takes its action inside args, and its argument errors come back under "failure"
  // rather than "error".
  EXPECT_EQ(
      d.ask(R"({"cmd":"kelm_action","args":{"action":{"type":"sync","enabled":"true"}}})"),
      R"({"failure":"invalid args `action` for command `kelm_action`: invalid type: string \"true\", expected a boolean"})");
  EXPECT_EQ(
      d.ask(R"({"cmd":"kelm_action","args":{}})"),
      R"({"failure":"invalid args `action` for command `kelm_action`: command kelm_action missing required key action"})");
  // An extra field such as name is accepted and the action still answers ok.
  EXPECT_EQ(d.ask(R"({"cmd":"kelm_action","args":{"action":{"type":"refresh_discovery","name":1}}})"),
            R"({"ok":null})");
  // An unknown command and non-JSON input each get an error line. Later commands are still
  // answered.
  auto unknown = d.ask(R"({"cmd":"dance"})");
  EXPECT_EQ(unknown.rfind(R"({"error":)", 0), 0u) << unknown;
  auto garbage = d.ask("not json");
  EXPECT_EQ(garbage.rfind(R"({"error":)", 0), 0u) << garbage;
  auto snap = d.ask(R"({"cmd":"snapshot"})");
  // Sharing is on because of the sync action sent earlier.
  EXPECT_NE(snap.find(R"("enabled":true)"), std::string::npos) << snap;
  EXPECT_EQ(d.ask(R"({"cmd":"stop"})"), R"({"ok":null})");
  auto status = d.proc.wait(10s);
  ASSERT_TRUE(status);
  // stop answers first, then the process must exit with status 0 within 10 seconds.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  unsetenv("COMPUTERNAME");
}

TEST(Harness, CopiesAsAnotherApplicationAndShowsThePasteboard) {
  KELM_REQUIRE_PRIVATE_NETWORK();
  Device d;
  EXPECT_EQ(d.ask(R"({"cmd":"clipboard"})"), R"({"clipboard":{"text":null,"files":[]}})");
  EXPECT_EQ(d.ask(R"({"cmd":"copy_text","text":"caf\u00e9 \"x\""})"), R"({"ok":null})");
  EXPECT_EQ(d.ask(R"({"cmd":"clipboard"})"), "{\"clipboard\":{\"text\":\"caf\xc3\xa9 \\\"x\\\"\",\"files\":[]}}");
  EXPECT_EQ(d.ask(R"({"cmd":"copy_files","paths":["/tmp/a b","/tmp/c"]})"), R"({"ok":null})");
  EXPECT_EQ(d.ask(R"({"cmd":"clipboard"})"), R"({"clipboard":{"text":null,"files":["/tmp/a b","/tmp/c"]}})");
  // An empty list, a string instead of a list, a non-string element and a missing paths key are
  // each refused.
  for (const char* bad : {R"({"cmd":"copy_files","paths":[]})", R"({"cmd":"copy_files","paths":"/tmp/a"})",
                          R"({"cmd":"copy_files","paths":["/tmp/a",1]})", R"({"cmd":"copy_files"})"}) {
    auto answer = d.ask(bad);
    EXPECT_EQ(answer.rfind(R"({"error":)", 0), 0u) << bad << " -> " << answer;
  }
  // A refused copy leaves the pasteboard as it was.
  EXPECT_EQ(d.ask(R"({"cmd":"clipboard"})"), R"({"clipboard":{"text":null,"files":["/tmp/a b","/tmp/c"]}})");
}

TEST(Harness, WaitsForConditionsOnTheSnapshot) {
  KELM_REQUIRE_PRIVATE_NETWORK();
  Device d;
  auto ready = d.ask(R"({"cmd":"wait_for","phase":"ready","notice":null,"timeout_ms":10000})");
  EXPECT_NE(ready.find(R"("phase":"ready")"), std::string::npos) << ready;
  EXPECT_EQ(ready.rfind(R"({"snapshot":)", 0), 0u) << ready;
  auto absent = d.ask(R"({"cmd":"wait_for","device":"Nobody","present":false,"timeout_ms":1000})");
  auto idle = d.ask(R"({"cmd":"wait_for","file_status":null,"sent":0,"received":0,"timeout_ms":1000})");
  EXPECT_EQ(idle.rfind(R"({"snapshot":)", 0), 0u) << idle;
  EXPECT_EQ(absent.rfind(R"({"snapshot":)", 0), 0u) << absent;
  // Conditions that never hold end with the last snapshot seen, on time.
  auto begun = std::chrono::steady_clock::now();
  // Each of these six waits should end at its 300 ms limit, about 1.8 s in total. The 5 s bound
  // below fails if a wait ignores timeout_ms.
  for (const char* never : {R"({"cmd":"wait_for","device":"Nobody","timeout_ms":300})",
                            R"({"cmd":"wait_for","device":"Nobody","state":"connected","timeout_ms":300})",
                            R"({"cmd":"wait_for","phase":"error","timeout_ms":300})",
                            R"({"cmd":"wait_for","notice":"Something else.","timeout_ms":300})",
                            R"({"cmd":"wait_for","file_status":"Ready to paste","timeout_ms":300})",
                            R"({"cmd":"wait_for","sent":1,"timeout_ms":300})"}) {
    auto answer = d.ask(never);
    EXPECT_EQ(answer.rfind(R"({"error":"timeout","snapshot":{"revision":)", 0), 0u) << never << " -> " << answer;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  // Malformed conditions: an unknown key, state without device, wrong value types, a negative
  // count and a missing timeout_ms. Each must get an error that is not a timeout, meaning it is
  // rejected rather than waited on.
  for (const char* bad :
       {R"({"cmd":"wait_for","colour":"red","timeout_ms":50})",
        R"({"cmd":"wait_for","state":"connected","timeout_ms":50})",
        R"({"cmd":"wait_for","device":"X","trusted":"yes","timeout_ms":50})",
        R"({"cmd":"wait_for","device":"X","notice":1,"timeout_ms":50})",
        R"({"cmd":"wait_for","file_status":2,"timeout_ms":50})", R"({"cmd":"wait_for","sent":"1","timeout_ms":50})",
        R"({"cmd":"wait_for","received":-1,"timeout_ms":50})", R"({"cmd":"wait_for","device":"X"})"}) {
    auto answer = d.ask(bad);
    EXPECT_EQ(answer.rfind(R"({"error":)", 0), 0u) << bad << " -> " << answer;
    EXPECT_NE(answer.rfind(R"({"error":"timeout")", 0), 0u) << bad << " -> " << answer;
  }
}

TEST(Harness, SecondStartKeepsTheSharingSwitch) {
  KELM_REQUIRE_PRIVATE_NETWORK();
  kelm::test::TempDir dir;
  auto data = (dir / "data").string();
  {
    Process p = start(data);
    ask(p, R"({"cmd":"wait","revision_above":0,"timeout_ms":10000})");
    EXPECT_EQ(ask(p, R"({"cmd":"action","action":{"type":"sync","enabled":true}})"), R"({"ok":null})");
    // Closing standard input alone must end the process with status 0.
    p.close_stdin();  // end of input stops the device too
    auto status = p.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
  Process p = start(data);
  auto ready = ask(p, R"({"cmd":"wait","revision_above":0,"timeout_ms":10000})");
  EXPECT_NE(ready.find(R"("phase":"ready")"), std::string::npos) << ready;
  // The second start reuses the same data directory, so sharing must already be on.
  EXPECT_NE(ready.find(R"("enabled":true)"), std::string::npos) << ready;
  EXPECT_EQ(ask(p, R"({"cmd":"stop"})"), R"({"ok":null})");
}
