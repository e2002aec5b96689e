// The DNS message codec. A packet that parses re-encodes to one that parses
// to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/mdns/dns.hpp"

namespace dns = kelm::platform::mdns::dns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = dns::parse(std::span<const std::uint8_t>(data, size));
  if (!message) return 0;
  for (const auto* section : {&message->answers, &message->authorities, &message->additionals}) {
    for (const auto& r : *section) {
      (void)r.name.text();
      (void)r.rdata_bytes();
    }
  }
  const auto again = dns::parse(dns::serialize(*message));
  if (!again || !(*again == *message)) std::abort();
  return 0;
}
