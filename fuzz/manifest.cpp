// The manifest reader, its rules and the path rule. A manifest that is read
// writes back to a text that reads as the same manifest, and validation
// never throws or changes it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "files/manifest/manifest.hpp"

using kelm::files::manifest::Manifest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kelm::files::manifest::validate_path(text);
  auto read = Manifest::from_json(text);
  if (!read) return 0;
  const Manifest& m = read.value();
  const Manifest before = m;
  const bool valid = m.validate(m.source_device).ok();
  if (!(m == before)) std::abort();
  auto json = m.to_json();
  if (!json) return 0;
  auto again = Manifest::from_json(json.value());
  if (!again || !(again.value() == m)) std::abort();
  if (again.value().validate(m.source_device).ok() != valid) std::abort();
  return 0;
}
