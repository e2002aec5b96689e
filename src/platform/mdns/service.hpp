#pragma once

// What the responder registers and what the browser reports.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "platform/mdns/dns.hpp"

#include "platform/ip/ip.hpp"

namespace kelm::platform::mdns {

using platform::ip::Ipv4;
using TxtProperties = std::vector<std::pair<std::string, std::string>>;

// A service ready to register, made by describe().
struct ServiceDescription {
  dns::Name type;        // "_bm-kelm._tcp.local."
  std::string instance;  // one label
  dns::Name host;        // "<label>.local."
  std::vector<Ipv4> addresses;
  std::uint16_t port = 0;
  TxtProperties txt;  // in record order

  dns::Name full_name() const;  // instance label + type
};

// Checks and builds a service: a type of the form "_name._tcp.local." (or
// "_udp"), an instance label of 1 to 63 bytes, a host name under "local.",
// the addresses as dotted decimal joined by "," (empty text: none), and TXT
// pairs whose "key=value" string fits 255 bytes, with a non-empty printable
// ASCII key without "=". Anything else is error 3.
error::Result<ServiceDescription> describe(std::string_view type, std::string_view instance, std::string_view host,
                                           std::string_view addresses, std::uint16_t port, const TxtProperties& txt);

// A service found by a browse, complete with its SRV, TXT and A records.
struct ResolvedService {
  std::string full_name;  // "<instance>.<type>" with a final dot
  std::string host;       // the SRV target
  std::uint16_t port = 0;
  TxtProperties txt;            // as received; a string without "=" gives an empty value
  std::vector<Ipv4> addresses;  // ascending, no repeats

  // The value of the first property with this key (keys compare without ASCII case).
  std::optional<std::string> property(std::string_view key) const;

  bool operator==(const ResolvedService&) const = default;
};

struct Resolved {
  ResolvedService service;
};
struct Removed {
  std::string full_name;
};
using ServiceEvent = std::variant<Resolved, Removed>;

// The daemon has announced a registered service (sent after its first
// announcement on at least one interface).
struct Announced {
  std::string full_name;
};
// The daemon met a problem (name conflict, a socket that failed); it goes on.
struct DaemonError {
  std::string what;
};
using DaemonEvent = std::variant<Announced, DaemonError>;

struct Stopped {};

}  // namespace kelm::platform::mdns
