#pragma once

#include <string>

#include "platform/shellfw/shellfw.hpp"

namespace kelm::shell {

// The origin of the page's command endpoint, named by the policy.
inline constexpr std::string_view kCommandOrigin = "http://ipc.localhost";

// The content security policy every HTML page is served with.
std::string content_security_policy();

// The fixed application configuration: product, the main window, the
// policy and the page's assets.
platform::shellfw::Config configuration();

// The page's resource for a request path (query and fragment removed),
// by the fallbacks of the asset table; every path gets one.
platform::shellfw::Asset page_asset(std::string_view path);

}  // namespace kelm::shell
