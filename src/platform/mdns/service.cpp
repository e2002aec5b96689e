/*
 * Validates the text given for a service to register and turns it into a ServiceDescription,
 * rejecting anything malformed with DiscoveryUnavailable. parse_dotted reads each IPv4 address of
 * the comma-separated list, and full_name puts the instance label in front of the type's labels.
 * ResolvedService::property looks up received TXT pairs.
 */
#include "platform/mdns/service.hpp"

#include <charconv>

namespace kelm::platform::mdns {

using error::KelmError;

namespace {

using dns::ascii_iequal;

std::optional<Ipv4> parse_dotted(std::string_view text) {
  Ipv4 out{};
  std::size_t part = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '.') {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      continue;
    }
    const std::size_t len = i - start;
    // A part may have up to three digits, so leading zeros pass: "010" reads as 10. "256" passes
    // this length check but fails the range check below.
    if (part >= 4 || len == 0 || len > 3) return std::nullopt;
    unsigned v = 0;
    std::from_chars(text.data() + start, text.data() + i, v);
    if (v > 255) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(v);
    start = i + 1;
  }
  if (part != 4) return std::nullopt;
  return out;
}

bool ends_in_local(const dns::Name& n) { return !n.labels.empty() && ascii_iequal(n.labels.back(), "local"); }

}  // namespace

dns::Name ServiceDescription::full_name() const {
  dns::Name n;
  n.labels.push_back(instance);
  n.labels.insert(n.labels.end(), type.labels.begin(), type.labels.end());
  return n;
}

error::Result<ServiceDescription> describe(std::string_view type, std::string_view instance, std::string_view host,
                                           std::string_view addresses, std::uint16_t port, const TxtProperties& txt) {
  ServiceDescription d;
  auto t = dns::Name::parse(type);
  // The type must be exactly three labels, e.g. "_x._tcp.local". The first label has at least two
  // bytes and starts with "_". The second is "_tcp" or "_udp" in any ASCII case, and the last is
  // "local".
  if (!t || t->labels.size() != 3 || !ends_in_local(*t) || t->labels[0].size() < 2 || t->labels[0][0] != '_' ||
      !(ascii_iequal(t->labels[1], "_tcp") || ascii_iequal(t->labels[1], "_udp")))
    return KelmError::DiscoveryUnavailable;
  d.type = std::move(*t);

  if (instance.empty() || instance.size() > dns::kMaxLabel) return KelmError::DiscoveryUnavailable;
  d.instance = std::string(instance);
  // An instance and a type that are each valid can still exceed the wire limit of a name when
  // joined.
  if (d.full_name().wire_size() > dns::kMaxNameWire) return KelmError::DiscoveryUnavailable;

  auto h = dns::Name::parse(host);
  if (!h || h->labels.size() < 2 || !ends_in_local(*h)) return KelmError::DiscoveryUnavailable;
  d.host = std::move(*h);

  // Empty text means no addresses. A trailing or doubled comma gives an empty part, which
  // parse_dotted rejects.
  if (!addresses.empty()) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = addresses.find(',', start);
      auto a = parse_dotted(
          addresses.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (!a) return KelmError::DiscoveryUnavailable;
      d.addresses.push_back(*a);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  d.port = port;

  for (const auto& [key, value] : txt) {
    // The 1 counts the "=" that joins key and value, so a 4-byte key with a 250-byte value is
    // exactly 255 and passes.
    if (key.empty() || key.size() + 1 + value.size() > 255) return KelmError::DiscoveryUnavailable;
    for (char c : key)
      if (c < 0x20 || c > 0x7E || c == '=') return KelmError::DiscoveryUnavailable;
  }
  d.txt = txt;
  return d;
}

std::optional<std::string> ResolvedService::property(std::string_view key) const {
  // When a key repeats, the first matching pair wins.
  for (const auto& [k, v] : txt)
    if (ascii_iequal(k, key)) return v;
  return std::nullopt;
}

}  // namespace kelm::platform::mdns
