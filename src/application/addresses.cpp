/*
 * Turns the address text the user types into a control socket address on a local subnet, lists
 * this machine's own addresses for display, and picks a default device name. The address parse
 * trims Unicode blanks, takes an IPv4 address with an optional port and accepts it only on the
 * subnet of one of the given interfaces. The name comes from the environment and falls back to a
 * fixed text.
 */
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdlib>

#include "application/runtime.hpp"
#include "platform/system/utf8.hpp"
#include "security/identity/identity.hpp"

namespace kelm::application {

namespace ifs = discovery::interfaces;

std::vector<std::string> local_connection_addresses() {
  std::vector<std::string> out;
  auto list = ifs::eligible();
  // When the interfaces cannot be listed, the result is an empty list, not an error.
  if (!list.ok()) return out;
  for (auto& i : *list) out.push_back(ifs::to_string(i.address));
  return out;
}

namespace {

// Unicode White_Space off both ends, as the device-name rule judges blanks.
// Ill-formed UTF-8 stops the trimming there; the address parse refuses it.
std::string_view trim(std::string_view s) {
  // The ICU macros index with 32-bit integers, so longer text is returned untrimmed.
  if (s.size() > static_cast<std::size_t>(INT32_MAX)) return s;
  const char* p = s.data();
  const auto len = static_cast<std::int32_t>(s.size());
  std::int32_t begin = 0;
  while (begin < len) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, len, c);
    // A negative code point marks an ill-formed sequence, which stops the trimming just as a
    // non-blank character does.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = len;
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c;
    U8_PREV(p, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace

error::Result<network::address::SocketAddressV4> parse_local_address(std::string_view text,
                                                                     const std::vector<ifs::LanInterface>& interfaces) {
  using error::KelmError;
  text = trim(text);
  network::address::SocketAddressV4 addr;
  if (auto ip = ifs::parse_ipv4(text)) {
    addr.octets = *ip;
    addr.port = network::address::kControlPort;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return KelmError::InvalidAddress;
    auto ip2 = ifs::parse_ipv4(text.substr(0, colon));
    auto port_text = text.substr(colon + 1);
    // At most five digits: "123456" is refused here, and "99999" passes this check but is refused
    // below as above 65535.
    if (!ip2 || port_text.empty() || port_text.size() > 5) return KelmError::InvalidAddress;
    unsigned port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return KelmError::InvalidAddress;
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return KelmError::InvalidAddress;
    addr.octets = *ip2;
    addr.port = static_cast<std::uint16_t>(port);
  }
  // Syntax alone is not enough: the address must lie on the subnet of one of the given interfaces.
  if (!network::address::local_subnet_of(addr.octets, interfaces)) return KelmError::InvalidAddress;
  return addr;
}

std::string default_device_name() {
  auto from = [](const char* var) -> std::optional<std::string> {
    const char* v = std::getenv(var);
    if (!v) return std::nullopt;
    std::string s(v);
    if (!platform::system::is_valid_utf8(s)) return std::nullopt;
    return s;
  };
  // COMPUTERNAME wins over HOSTNAME, and a value that is not valid UTF-8 counts as missing. If
  // COMPUTERNAME gives a name the rule refuses, HOSTNAME is not tried.
  auto chosen = from("COMPUTERNAME");
  if (!chosen) chosen = from("HOSTNAME");
  if (chosen) {
    // Only the part before the first dot is kept: "desk.local" gives "desk".
    std::string part = chosen->substr(0, chosen->find('.'));
    // The device-name rule also refuses a blank part. A name it refuses would
    // fail every first start, so it falls back like a missing one.
    if (security::identity::validate_name(part).ok()) return part;
  }
  return "My device";
}

}  // namespace kelm::application
