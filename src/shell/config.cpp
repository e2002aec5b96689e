/*
 * Builds the fixed application configuration: product fields, one main window with its opening and
 * minimum sizes, the content security policy extended by the injected script's hash, the asset
 * handler and the window icon.
 */
#include "shell/config.hpp"

#include "assets/assets.hpp"
#include "assets/icon.hpp"
#include "platform/shellfw/bridge.hpp"
#include "version/version.hpp"

namespace kelm::shell {

std::string content_security_policy() { return std::string(assets::kContentSecurityPolicy); }

platform::shellfw::Config configuration() {
  platform::shellfw::Config c;
  c.product_name = "Tandemquill";
  c.version = std::string(version::kAppVersion);
  c.identifier = "com.brackenmoor.kelm";
  c.package_name = "brackenmoor-kelm";
  platform::shellfw::WindowOptions main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Tandemquill";
  main.width = 1040;
  main.height = 720;
  main.min_width = 390;
  main.min_height = 520;
  c.windows.push_back(main);
  // The shell's own injected script is allowed by its hash.
  c.csp = platform::shellfw::with_script_hash(content_security_policy(), platform::shellfw::bridge_script_hash());
  // page_asset answers every request of the window's own scheme.
  c.assets = page_asset;
  c.window_icon = {assets::kWindowIconSize, assets::window_icon_rgba()};
  return c;
}

}  // namespace kelm::shell
