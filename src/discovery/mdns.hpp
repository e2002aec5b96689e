#pragma once

// DNS-SD discovery: this device registered as a service of its own type on
// the eligible addresses, and the services of other devices turned into
// candidates as the daemon resolves them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "discovery/candidate.hpp"
#include "discovery/discovery.hpp"
#include "discovery/interfaces/interfaces.hpp"
#include "error/error.hpp"
#include "platform/mdns/service.hpp"

namespace kelm::discovery {

inline constexpr std::string_view kServiceType = "_bm-kelm._tcp.local.";
// Service names remembered per run; a network full of services cannot grow it further.
inline constexpr std::size_t kMaxResolvedNames = 128;

// The instance label of a device id: "bm-" and the first 32 hex digits after
// its "bm_" prefix. Error 8 unless the id is "bm_" and 64 lowercase hex digits.
error::Result<std::string> mdns_label(std::string_view device_id);

// The TXT properties this device registers, in record order.
platform::mdns::TxtProperties mdns_txt(std::string_view device_id, std::string_view device_name);

// The eligible addresses in dotted decimal, in list order, joined by ","
// (empty text for an empty list).
std::string mdns_address_text(const std::vector<interfaces::LanInterface>& interfaces);

// What a resolved service says about its device, in the form the candidate
// rule judges: an answer, with the TXT "protocol_version" read as a decimal
// byte (0 when missing or unreadable) and missing texts left empty.
Advertisement mdns_advertisement(const platform::mdns::ResolvedService& service);

// The candidates of a resolved service: one per address of it that the
// candidate rule accepts, in the service's address order.
std::vector<Candidate> mdns_candidates(const platform::mdns::ResolvedService& service,
                                       const std::vector<interfaces::LanInterface>& interfaces,
                                       std::string_view own_device_id);

// The candidates accepted at each service's last useful resolution, by full
// name, reported again on every re-delivery tick. Hashed with keys fresh for
// every instance so that names sent by others cannot aim for collisions.
class ResolvedServices {
 public:
  ResolvedServices();

  // Handles one resolution and returns the candidates to report now. They
  // replace the name's earlier list; none leaves the earlier list in place.
  // A new name is ignored (nothing returned) while the map is full.
  std::vector<Candidate> resolve(const platform::mdns::ResolvedService& service,
                                 const std::vector<interfaces::LanInterface>& interfaces,
                                 std::string_view own_device_id);
  // Forgets a name; nothing is reported.
  void remove(const std::string& full_name);

  // Every stored candidate, in the map's own order and each list's order.
  std::vector<Candidate> all() const;
  std::size_t size() const { return map_.size(); }

 private:
  struct KeyedHash {
    std::uint64_t key = 0;
    std::size_t operator()(const std::string& text) const noexcept;
  };
  std::unordered_map<std::string, std::vector<Candidate>, KeyedHash> map_;
};

// DNS-SD discovery for one generation, as the supervisor runs it: a new
// daemon restricted to `interfaces`, this device registered with `port`, the
// service type browsed, accepted candidates reported as Found and again
// every re-delivery period. Ends without error when `token` is cancelled
// (after asking the daemon to stop, waiting a bounded time) or when the
// channel refuses an event; with error 3 when the daemon cannot be set up or
// one of its streams closes, error 8 for a malformed device id. A failure is
// logged and reported as Limited; a daemon error is reported as Limited and
// the run goes on.
platform::async::Task<error::Status> run_mdns(IdentityRef identity, std::vector<interfaces::LanInterface> interfaces,
                                              EventSender sender, platform::async::CancellationToken token,
                                              std::uint16_t port);

}  // namespace kelm::discovery
