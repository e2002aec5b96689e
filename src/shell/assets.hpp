#pragma once

#include <optional>
#include <string_view>

#include "platform/shellfw/shellfw.hpp"

namespace kelm::shell {

// The embedded asset table: the decoded file for an exact key such as
// "/index.html"; nullopt when the table has no such key.
std::optional<platform::shellfw::Asset> find_embedded(std::string_view key);

}  // namespace kelm::shell
