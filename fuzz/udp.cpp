// One discovery datagram as the receive steps read it: the advertisement,
// then the candidate checks against a fixed interface list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "discovery/udp.hpp"

namespace discovery = kelm::discovery;
namespace ifs = kelm::discovery::interfaces;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > discovery::kMaxDatagram) return 0;  // dropped unread
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto advertisement = discovery::read_advertisement(bytes);
  if (!advertisement) return 0;
  if (discovery::read_advertisement(discovery::write_advertisement(*advertisement)) != advertisement) std::abort();
  static const std::vector<ifs::LanInterface> interfaces = {
      {{10, 77, 0, 1}, {255, 255, 255, 0}},
      {{192, 168, 1, 20}, {255, 255, 0, 0}},
  };
  (void)advertisement->candidate({10, 77, 0, 9}, interfaces,
                                 "bm_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  return 0;
}
