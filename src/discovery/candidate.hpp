#pragma once

#include <string>
#include <variant>

#include "database/database.hpp"

namespace kelm::discovery {

// A discovered peer, already validated: device id, name and where its
// sessions are accepted.
struct Candidate {
  std::string device_id;
  std::string device_name;
  database::SocketAddressV4 address;

  bool operator==(const Candidate&) const = default;
};

struct DiscoveryEvent {
  struct Found {
    Candidate candidate;
  };
  struct NetworkChanged {};
  struct Limited {};
  std::variant<Found, NetworkChanged, Limited> value;
};

}  // namespace kelm::discovery
