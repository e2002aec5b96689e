/*
 * Pins the fixed shell configuration and the page asset lookup. configuration() gives the product
 * metadata, exactly one main window, and a policy made of content_security_policy() followed by
 * the bridge script hash. page_asset maps a request path to its bytes, a MIME type and whether the
 * policy applies.
 */
#include <gtest/gtest.h>

#include "assets/assets.hpp"
#include "platform/shellfw/bridge.hpp"
#include "shell/config.hpp"

namespace kelm::shell {
namespace {

TEST(Configuration, HasOneMainWindowAndThePolicy) {
  auto c = configuration();
  EXPECT_EQ(c.product_name, "Tandemquill");
  EXPECT_EQ(c.version, "0.2.3");
  EXPECT_EQ(c.identifier, "com.brackenmoor.kelm");
  EXPECT_EQ(c.package_name, "brackenmoor-kelm");
  ASSERT_EQ(c.windows.size(), 1u);
  auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Tandemquill");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1040.0, 720.0));
  EXPECT_EQ(w.min_width, 390);
  EXPECT_EQ(w.min_height, 520);
  EXPECT_TRUE(w.visible && w.focused && w.focusable && w.resizable && w.decorations);
  EXPECT_FALSE(w.always_on_top);
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; connect-src ipc: http://ipc.localhost; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:; script-src 'self'");
  // The hash follows one space after the base policy, so it extends the final script-src
  // directive.
  EXPECT_EQ(c.csp, content_security_policy() + " " + platform::shellfw::bridge_script_hash());
}

TEST(PageAssets, EveryPathFindsAnEntryAndOnlyDocumentsCarryThePolicy) {
  auto document = page_asset("/index.html");
  EXPECT_EQ(document.mime, "text/html");
  EXPECT_TRUE(document.with_csp);
  EXPECT_NE(document.bytes.find("<div id=\"root\">"), std::string::npos);
  // Empty, root, query, fragment, unknown and percent-encoded paths all fall back to the document,
  // with the policy.
  for (const char* path : {"index.html", "/index.html", "index.html?toast=1", "", "/", "/nothing/here",
                           "/index.html#top", "/%69ndex.html"}) {
    auto a = page_asset(path);
    EXPECT_EQ(a.bytes, document.bytes) << path;
    EXPECT_TRUE(a.with_csp) << path;
  }
  int scripts = 0;
  // Scripts come back as text/javascript without the policy; the count keeps the loop from passing
  // vacuously when there are no scripts.
  for (std::string_view key : assets::keys()) {
    if (!key.ends_with(".js")) continue;
    ++scripts;
    auto script = page_asset(key);
    EXPECT_EQ(script.mime, "text/javascript") << key;
    EXPECT_FALSE(script.with_csp) << key;
  }
  EXPECT_GT(scripts, 0);
}

}  // namespace
}  // namespace kelm::shell
