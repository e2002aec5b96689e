#pragma once

#include <optional>
#include <string>
#include <string_view>

// kHost, the maker's web host: the product page, the feedback page and the
// update feed all live on it. The page's about panel names the same host.
#include "website/host.hpp"

namespace kelm::website {

enum class Page { Product, Feedback };

std::string address(Page page);
std::string failure_text();

// Hands the page's address to the desktop's opener and returns at once;
// the failure text when the opener cannot be started.
std::optional<std::string> open_page(Page page);

// The opener (tests point it elsewhere).
void set_opener_for_tests(std::string program);

}  // namespace kelm::website
