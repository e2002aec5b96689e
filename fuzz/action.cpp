// The page's action command reader: any argument text gives an action or a
// failure text, never anything else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "application/action/action.hpp"

using kelm::application::Action;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = Action::from_command(text);
  if (const auto* failure = std::get_if<std::string>(&read)) {
    static constexpr std::string_view kPrefix = "invalid args `action` for command `kelm_action`: ";
    if (failure->rfind(kPrefix, 0) != 0) std::abort();
  }
  return 0;
}
