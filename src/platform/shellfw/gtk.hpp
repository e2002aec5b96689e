#pragma once

#include <memory>
#include <variant>

#include "platform/shellfw/shellfw.hpp"

namespace kelm::platform::shellfw {

// The GTK 3 / WebKitGTK 4.1 / AppIndicator backend; a failure when no
// display can be opened. Call on the thread that will run the loop.
std::variant<std::shared_ptr<Backend>, Failure> make_gtk_backend(std::string data_dir_identifier);

}  // namespace kelm::platform::shellfw
