// The envelope reader and its validation. An envelope that is read writes
// back to a text that reads as the same envelope.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "network/protocol/envelope.hpp"

using kelm::network::protocol::Envelope;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = Envelope::from_json(text);
  if (!read) return 0;
  const Envelope& envelope = read.value();
  (void)envelope.validate(envelope.source_device);
  (void)envelope.validate("bm_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  auto again = Envelope::from_json(envelope.to_json());
  if (!again || !(again.value() == envelope)) std::abort();
  return 0;
}
