#pragma once

#include "discovery/interfaces/interfaces.hpp"

namespace kelm::test {

// Makes the process see one eligible interface, 10.77.0.1/24 (the address the
// private test network puts on loopback), until restore_lan().
inline void use_fake_lan() {
  namespace ifs = kelm::discovery::interfaces;
  ifs::set_interface_source([] {
    ifs::SystemAddress a;
    a.name = "eth0";
    a.address = {10, 77, 0, 1};
    a.netmask = ifs::Ipv4{255, 255, 255, 0};
    return kelm::error::Result<std::vector<ifs::SystemAddress>>(std::vector<ifs::SystemAddress>{a});
  });
}

inline void restore_lan() { kelm::discovery::interfaces::set_interface_source({}); }

}  // namespace kelm::test

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/async/timing.hpp"
#include "support/private_network.hpp"

namespace kelm::test {

// A runtime under test: inside the private network, on the fake LAN, with
// every duration twenty times shorter and a fixed machine name.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELM_REQUIRE_PRIVATE_NETWORK();
    platform::async::set_timing(platform::async::Timing{}.scaled_down(20));
    setenv("COMPUTERNAME", "Studio.local", 1);
    use_fake_lan();
  }
  void TearDown() override {
    restore_lan();
    platform::async::set_timing({});
    unsetenv("COMPUTERNAME");
  }
};

}  // namespace kelm::test
