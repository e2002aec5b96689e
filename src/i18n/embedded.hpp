#pragma once

#include <string_view>

namespace kelm::i18n {

// The text of i18n/catalog.json, checked and embedded by the build.
std::string_view embedded_catalog() noexcept;

}  // namespace kelm::i18n
