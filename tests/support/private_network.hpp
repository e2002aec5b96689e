#pragma once

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace kelm::test {

// Moves the whole test program into a network namespace of its own, with
// loopback up and the given extra addresses on it, so that tests can dial
// private addresses without sending anything beyond this process's own
// namespace. Must run before the program starts any thread. Needs root.
class PrivateNetwork : public ::testing::Environment {
 public:
  explicit PrivateNetwork(std::string addresses) : addresses_(std::move(addresses)) {}

  void SetUp() override {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return;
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
