#include "discovery/candidate.hpp"

#include <algorithm>

#include "network/protocol/envelope.hpp"
#include "security/identity/identity.hpp"

namespace kelm::discovery {
namespace {

using error::KelmError;
namespace identity = security::identity;

bool well_formed_device_id(std::string_view id) {
  if (id.size() != identity::kDeviceIdLength || !id.starts_with(identity::kDeviceIdPrefix)) return false;
  return std::all_of(id.begin() + identity::kDeviceIdPrefix.size(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

error::Result<Candidate> Advertisement::candidate(const interfaces::Ipv4& source,
                                                  const std::vector<interfaces::LanInterface>& interfaces,
                                                  std::string_view own_device_id) const {
  if (protocol != network::protocol::kProtocolVersion || port == 0) return KelmError::UnsupportedMessage;
  // A device hears its own broadcasts and its own DNS-SD service.
  if (device_id == own_device_id) return KelmError::UnsupportedMessage;
  if (type != kDiscoverType && type != kDiscoverResponseType) return KelmError::UnsupportedMessage;
  if (!well_formed_device_id(device_id)) return KelmError::UnsupportedMessage;
  // Only a neighbour on one of our own subnets is worth dialling; our own
  // address is never a peer.
  if (!network::address::local_subnet_of(source, interfaces)) return KelmError::UnsupportedMessage;
  KELM_TRY(identity::validate_name(device_name));
  return Candidate{device_id, device_name, network::address::SocketAddressV4{source, port}};
}

}  // namespace kelm::discovery
