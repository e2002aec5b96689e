// No descriptor the runtime opens is inherited by a program the shell
// starts: each is close-on-exec from the moment it exists.

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "support/address.hpp"
#include "support/fake_lan.hpp"
#include "support/runtime_harness.hpp"

namespace app = kelm::application;
using kelm::application::Action;
using kelm::error::KelmError;
using kelm::error::Status;
using kelm::test::act;
using kelm::test::run;
using kelm::test::wait_for;
using kelm::test::wait_ready;
using namespace std::chrono_literals;

namespace {

class Descriptors : public kelm::test::RuntimeTest {
 protected:
  kelm::test::RuntimeHarness hx;
};

// Descriptors the test program holds before the runtime starts.
std::set<int> open_descriptors() {
  std::set<int> out;
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    out.insert(std::stoi(entry.path().filename().string()));
  return out;
}

// Every descriptor opened since `before` that a started program would inherit.
std::vector<std::string> inheritable_since(const std::set<int>& before) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::stoi(entry.path().filename().string());
    if (before.contains(fd)) continue;
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC)) continue;
    std::error_code link_ec;
    out.push_back(std::to_string(fd) + " -> " + std::filesystem::read_symlink(entry.path(), link_ec).string());
  }
  return out;
}

}  // namespace

TEST_F(Descriptors, EveryDescriptorIsCloseOnExec) {
  // Only descriptors opened from here on: the test program inherits others.
  std::set<int> inherited;
  {
    DIR* d = opendir("/proc/self/fd");
    ASSERT_NE(d, nullptr);
    while (auto* e = readdir(d))
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != dirfd(d)) inherited.insert(std::atoi(e->d_name));
    closedir(d);
  }
  auto h = app::start(hx.data(), hx.options());
  ASSERT_EQ(wait_ready(h).phase, "ready");
  ASSERT_EQ(act(h, Action::ConnectAddress{"10.77.0.9"}), Status());  // a dialled and an accepted socket
  wait_for(h, [&](const app::Snapshot&) {
    std::lock_guard lock(hx.m);
    return hx.session_tokens.size() == 2;
  });
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    if (inherited.contains(fd)) continue;
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the directory listing's own descriptor, closed by now
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd << " -> " << target;
  }
  run(h.stop());
}

// A connect can stay pending for seconds: its socket must be close-on-exec
// from the start, not once the connection is made.
TEST_F(Descriptors, APendingDialIsNeverInheritable) {
  // A listener whose queue is full drops further connection requests, so a
  // dial to it stays pending until its time limit.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto at = kelm::test::sockaddr_v4("10.77.0.9", 40000);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at);
    fillers.push_back(c);
  }
  std::this_thread::sleep_for(50ms);

  const auto before = open_descriptors();
  auto h = app::start(hx.data(), hx.options());
  ASSERT_EQ(wait_ready(h).phase, "ready");
  auto dial = std::async(std::launch::async, [&] { return act(h, Action::ConnectAddress{"10.77.0.9:40000"}); });
  std::vector<std::string> seen;
  while (dial.wait_for(1ms) != std::future_status::ready) {
    auto now = inheritable_since(before);
    seen.insert(seen.end(), now.begin(), now.end());
  }
  EXPECT_EQ(dial.get(), Status(KelmError::ConnectionInterrupted)) << "the dial did not stay pending";
  EXPECT_TRUE(seen.empty()) << "inheritable: " << seen.front();
  run(h.stop());
  for (int c : fillers) ::close(c);
  ::close(listener);
}
