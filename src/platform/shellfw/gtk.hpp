#pragma once

#include <memory>
#include <variant>

#include "platform/shellfw/shellfw.hpp"

namespace kelm::platform::shellfw {

// The GTK 3 / WebKitGTK 4.1 backend; a failure when no
// display can be opened. Call on the thread that will run the loop.
std::variant<std::shared_ptr<Backend>, Failure> make_gtk_backend(std::string data_dir_identifier);

}  // namespace kelm::platform::shellfw

namespace kelm::platform::shellfw {

// Test builds only: calls the page's own bridge in a window's page, as the
// page would, and hands back the reply envelope's JSON text. Main thread.
void gtk_evaluate_bridge_call(Backend& backend, const std::string& label, const std::string& command,
                              const std::string& args_json, std::function<void(std::string)> done);
// Test builds only: the page itself asks to go to `url` (as a link would).
void gtk_page_navigate(Backend& backend, const std::string& label, const std::string& url);
// Test builds only: the address the window's web view shows.
std::string gtk_page_uri(Backend& backend, const std::string& label);

}  // namespace kelm::platform::shellfw
