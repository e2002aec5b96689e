#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace kelm::test {

// Moves the whole test program into a network namespace of its own, with
// loopback up and the given extra addresses on it, so that tests can dial
// private addresses without sending anything beyond this process's own
// namespace, and gives it an X socket folder of its own (see
// own_x_socket_folder). Must run before the program starts any thread.
// Needs root.
class PrivateNetwork : public ::testing::Environment {
 public:
  explicit PrivateNetwork(std::string addresses) : addresses_(std::move(addresses)) {}

  void SetUp() override {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0 || !own_x_socket_folder()) return;
    std::string cmd = "ip link set lo up";
    for (std::size_t pos = 0; pos < addresses_.size();) {
      auto end = addresses_.find(' ', pos);
      if (end == std::string::npos) end = addresses_.size();
      cmd += " && ip addr add " + addresses_.substr(pos, end - pos) + " dev lo";
      pos = end + 1;
    }
    ready_ = std::system(cmd.c_str()) == 0;
  }

  static bool ready() { return ready_; }

 private:
  // Abstract X sockets belong to the network namespace, so an X server
  // started in here takes a display number that may be in use outside and
  // replaces, then removes, that number's socket file in the machine's
  // /tmp/.X11-unix; the programs on the test bed's hosts reach their server
  // only through that file, and could meet another program's server there.
  // A private mount namespace with a tmpfs on the folder keeps each side to
  // its own; the hosts inherit it, as children, through `ip netns exec`
  // (which remounts only /sys and /etc/netns entries).
  static bool own_x_socket_folder() {
    if (unshare(CLONE_NEWNS) != 0) return false;
    // Private first, or the tmpfs would reach the machine's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (mkdir("/tmp/.X11-unix", 01777) == 0) chmod("/tmp/.X11-unix", 01777);
    return mount("tmpfs", "/tmp/.X11-unix", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
  }

  std::string addresses_;
  static inline bool ready_ = false;
};

}  // namespace kelm::test

// Skips a test that needs the private network when it could not be made.
#define KELM_REQUIRE_PRIVATE_NETWORK()                                                  \
  do {                                                                                  \
    if (!::kelm::test::PrivateNetwork::ready())                                         \
      GTEST_SKIP() << "needs root to make a private network namespace for its traffic"; \
  } while (0)
