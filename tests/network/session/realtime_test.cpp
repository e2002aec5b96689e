/*
 * Checks one session pair against the real, unscaled limits by running this test again in a child
 * copy of the test program. The parent process only spawns the child, waits for it and checks its
 * exit status. The child, which has the marker variable in its environment, runs the test body.
 * That body pairs two devices, stays silent past a keep-alive round, relays one clipboard text and
 * ends both sessions.
 */
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "network/session/harness.hpp"
#include "platform/async/timing.hpp"

// posix_spawn needs an explicit environment, so the child's one is built by copying this process's
// environment.
extern char** environ;

namespace {

using namespace kelm::test;
using kelm::platform::async::SendResult;
using kelm::platform::async::timing;

constexpr const char* kRealTimeVariable = "KELM_SESSION_REAL_TIME";

// Runs this test alone in a child copy of the program, whose timing record
// keeps its real values; true when the child passed.
bool passes_in_child(const std::string& filter, std::chrono::seconds limit) {
  // This is the running program's own path through /proc, so the child is the same test binary.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter_arg = "--gtest_filter=" + filter;
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), filter_arg.data(), nullptr};
  std::string marker = std::string(kRealTimeVariable) + "=1";
  std::vector<char*> envp;
  // The copied environment gets the marker added and a terminating null, which posix_spawn needs.
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(marker.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // WNOHANG lets the loop check the deadline every 50 ms instead of blocking on a child that might
  // hang.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      // A child past its deadline is killed and then reaped, so no zombie process is left behind.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the real-time run did not finish";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // gtest exits with a nonzero status when any test fails, so only a normal exit with status zero
  // counts as a pass.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(SessionRealTime, PairsRelaysAndKeepsAliveWithTheRealLimits) {
  // Without the marker this is the parent run, which only delegates to the child.
  if (!std::getenv(kRealTimeVariable)) {
    EXPECT_TRUE(passes_in_child("SessionRealTime.*", std::chrono::seconds(60)));
    return;
  }
  // These asserts confirm that the child kept the real limits of 15 s silence and 5 s keep-alive.
  ASSERT_EQ(timing().silence_limit, std::chrono::seconds(15));
  ASSERT_EQ(timing().keepalive, std::chrono::seconds(5));

  Device a("Alpha"), b("Beta");
  auto both = start_both(a, b);
  ASSERT_TRUE(both.pa && both.pb);
  ASSERT_EQ(both.pa->code, both.pb->code);
  ASSERT_EQ(both.pa->control.try_send(Control{Control::Approve{both.pa->code}}), SendResult::Sent);
  ASSERT_EQ(both.pb->control.try_send(Control{Control::Approve{both.pb->code}}), SendResult::Sent);
  ASSERT_TRUE(a.expect<SessionEvent::Approved>());
  ASSERT_TRUE(b.expect<SessionEvent::Approved>());

  // Past the second keep-alive round, the pair is still connected.
  EXPECT_FALSE(a.next(std::chrono::seconds(6)));
  // A 6 s wait is longer than one 5 s keep-alive period, so at least one keep-alive round has
  // passed before this text is sent.
  const std::string text = "sent after six quiet seconds";
  const std::string id = kelm::platform::system::new_uuid();
  ASSERT_EQ(
      both.pb->control.try_send(Control{Control::Send{Body{Body::Clipboard{id, text, protocol::content_hash(text)}}}}),
      SendResult::Sent);
  auto got = a.expect<SessionEvent::ClipboardText>();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content, text);

  // Dropping both control senders ends the two sessions, and each then reports Ended.
  both.pa->control.reset();
  both.pb->control.reset();
  ASSERT_TRUE(ready_within(both.a, std::chrono::seconds(5)));
  ASSERT_TRUE(ready_within(both.b, std::chrono::seconds(5)));
  EXPECT_TRUE(a.expect<SessionEvent::Ended>());
  EXPECT_TRUE(b.expect<SessionEvent::Ended>());
}

}  // namespace
