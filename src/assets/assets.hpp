#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The page both windows show, embedded in the program: a read-only table of
// the page build's files, each Brotli-compressed, decoded on every request.
namespace kelm::assets {

// The policy every HTML page runs under. The shell adds the sources of its
// own injected script (a quoted "sha256-..." expression) after script-src.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src ipc: http://ipc.localhost; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' data:; script-src 'self'";

struct Response {
  std::string key;           // the table entry that answered
  std::string content_type;  // "text/html", "text/css", "text/javascript", ...
  std::string body;          // the file as the page build wrote it
  // Only for a key that ends in ".html": the value of Content-Security-Policy.
  std::optional<std::string> content_security_policy;
};

// Answers a request for a path of the app's own scheme; the query and the
// fragment may be attached and take no part. Every path finds an entry: a
// miss falls back to the page document.
Response serve(std::string_view request, std::span<const std::string_view> extra_script_sources = {});

// The policy with extra sources appended to its script-src directive.
std::string content_security_policy(std::span<const std::string_view> extra_script_sources = {});

// One entry by its exact key ("/index.html"), decoded; nullopt when absent.
// For a caller that applies the lookup rules itself.
struct File {
  std::string content_type;
  std::string body;
};
std::optional<File> find(std::string_view key);

// The lookup rules over any set of keys; empty when even "/index.html" is missing.
std::string resolve_key(std::string_view request, const std::function<bool(std::string_view)>& has_key);

// The keys of the embedded table, in order.
std::vector<std::string_view> keys();

}  // namespace kelm::assets
