/*
 * Picks the first local interface whose subnet holds a private peer address other than that
 * interface's own.
 */
#include "network/address/address.hpp"

namespace kelm::network::address {

const Subnet* local_subnet_of(const Ipv4& peer, const std::vector<Subnet>& local) noexcept {
  if (!is_private(peer)) return nullptr;
  for (const auto& s : local)
    if (s.same_subnet(peer) && s.address != peer) return &s;
  return nullptr;
}

}  // namespace kelm::network::address
