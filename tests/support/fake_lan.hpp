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
