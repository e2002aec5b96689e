/*
 * Checks the embedded asset table and its lookup rules. The table holds three keys: a document, a
 * script and a stylesheet. serve() normalises a request and falls back to the document. find()
 * accepts only exact keys. resolve_key() is also exercised through a predicate, so its rules are
 * tested apart from the embedded table.
 */
#include "assets/assets.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace {

using kelm::assets::resolve_key;

// Returns the first key under "/assets/" that ends in ".js", or an empty string when there is
// none. An empty result fails the emptiness checks in the first test instead of breaking the tag
// searches later.
std::string script_key() {
  for (auto key : kelm::assets::keys()) {
    if (key.starts_with("/assets/") && key.ends_with(".js")) return std::string(key);
  }
  return {};
}

// The same search as script_key(), for the key ending in ".css".
std::string style_key() {
  for (auto key : kelm::assets::keys()) {
    if (key.starts_with("/assets/") && key.ends_with(".css")) return std::string(key);
  }
  return {};
}

TEST(EmbeddedAssets, HoldsTheDocumentTheScriptAndTheStylesheet) {
  auto keys = kelm::assets::keys();
  ASSERT_EQ(keys.size(), 3u);
  // The first key listed is expected to sit under "/assets/", so the document is not the first
  // entry.
  EXPECT_EQ(keys[0].substr(0, 8), "/assets/");
  EXPECT_FALSE(script_key().empty());
  EXPECT_FALSE(style_key().empty());
  EXPECT_EQ(std::set<std::string_view>(keys.begin(), keys.end()).count("/index.html"), 1u);
}

TEST(EmbeddedAssets, DocumentNamesExactlyTheKeysOfTheTable) {
  auto doc = kelm::assets::serve("/index.html");
  EXPECT_NE(doc.body.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(doc.body.find("<html lang=\"en-US\">"), std::string::npos);
  EXPECT_NE(doc.body.find("<script type=\"module\" crossorigin src=\"" + script_key() + "\"></script>"),
            std::string::npos);
  EXPECT_NE(doc.body.find("<link rel=\"stylesheet\" crossorigin href=\"" + style_key() + "\">"), std::string::npos);
  // The document must carry no inline style attribute at all.
  EXPECT_EQ(doc.body.find("style="), std::string::npos);
}

// Every one of these requests ends at the document: empty, unknown, wrong-case,
// percent-encoded-slash and full scheme URLs alike.
TEST(EmbeddedAssets, RequestsForTheDocument) {
  for (std::string_view request :
       {"index.html", "/index.html", "index.html?toast=1", "", "/", "/index.html#top", "/index", "/nothing/here",
        "/ASSETS/INDEX.JS", "%2Findex.html", "kelm://localhost/index.html?toast=1"}) {
    SCOPED_TRACE(std::string(request));
    auto r = kelm::assets::serve(request);
    EXPECT_EQ(r.key, "/index.html");
    EXPECT_EQ(r.content_type, "text/html");
    EXPECT_NE(r.body.find("<!doctype html>"), std::string::npos);
  }
}

TEST(EmbeddedAssets, ScriptAndStylesheetKeepTheirOwnTypeAndNoPolicy) {
  // The query string is dropped before lookup, so "?v=1" still yields the bare script key.
  auto script = kelm::assets::serve(script_key() + "?v=1");
  EXPECT_EQ(script.key, script_key());
  EXPECT_EQ(script.content_type, "text/javascript");
  EXPECT_FALSE(script.content_security_policy.has_value());
  EXPECT_GT(script.body.size(), 1000u);

  auto style = kelm::assets::serve(style_key());
  EXPECT_EQ(style.content_type, "text/css");
  EXPECT_FALSE(style.content_security_policy.has_value());
  EXPECT_NE(style.body.find(".app-shell"), std::string::npos);
}

TEST(EmbeddedAssets, DocumentCarriesThePolicyWithTheShellsScriptSource) {
  const std::string_view hash = "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='";
  // The single hash passed in the span is appended to script-src after 'self'.
  auto doc = kelm::assets::serve("index.html", std::span(&hash, 1));
  ASSERT_TRUE(doc.content_security_policy.has_value());
  EXPECT_EQ(*doc.content_security_policy,
            "default-src 'self'; connect-src ipc: http://ipc.localhost; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:; script-src 'self' 'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='");
  // With no hashes passed, the policy equals kContentSecurityPolicy unchanged.
  EXPECT_EQ(*kelm::assets::serve("").content_security_policy, kelm::assets::kContentSecurityPolicy);
}

TEST(EmbeddedAssets, FindsOnlyExactKeys) {
  auto doc = kelm::assets::find("/index.html");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->content_type, "text/html");
  EXPECT_EQ(doc->body, kelm::assets::serve("/").body);
  auto script = kelm::assets::find(script_key());
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->content_type, "text/javascript");
  // find() does no normalising: no leading slash is added, nothing is stripped and there is no
  // fallback, so each of these misses.
  for (std::string_view miss : {"index.html", "/index", "/INDEX.HTML", "", "/index.html?toast=1"}) {
    EXPECT_FALSE(kelm::assets::find(miss).has_value()) << miss;
  }
}

TEST(LookupRules, OverAnyTable) {
  const std::set<std::string, std::less<>> table{"/index.html", "/guide.html", "/docs/index.html", "/a b.txt",
                                                 "/assets/app.js"};
  // The predicate stands in for the table, so resolve_key() never sees the set itself. For
  // example, "/guide?x=1#y" loses its query and fragment, "/guide" misses, and "/guide.html" is
  // found.
  auto has = [&](std::string_view k) { return table.find(k) != table.end(); };
  struct Case {
    std::string_view request, key;
  } cases[] = {
      {"/assets/app.js", "/assets/app.js"},
      {"assets/app.js", "/assets/app.js"},
      {"/assets/app.js/", "/assets/app.js"},  // one trailing slash removed
      {"/assets/app.js//", "/index.html"},    // only one
      {"/guide", "/guide.html"},              // then ".html"
      {"/docs", "/docs/index.html"},          // then "/index.html"
      {"/docs/", "/docs/index.html"},
      {"/a%20b.txt", "/a b.txt"},          // percent-decoded
      {"/a%2", "/index.html"},             // a broken escape only misses
      {"//assets/app.js", "/index.html"},  // one leading slash removed
      {"/Assets/App.js", "/index.html"},   // case-sensitive
      {"/guide?x=1#y", "/guide.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.request));
    EXPECT_EQ(resolve_key(c.request, has), c.key);
  }
  // A predicate that rejects every key makes even the document fallback miss, so the result is the
  // empty key.
  EXPECT_EQ(resolve_key("/x", [](std::string_view) { return false; }), "");
}

}  // namespace
