/*
 * Serves the embedded page. A request is cut to its path, percent-decoded and tried against a
 * fixed list of candidate keys, the last of which is "/index.html". The matching entry is found by
 * binary search in the sorted table. It is Brotli-decoded into a fresh string on every call, typed
 * by its suffix, and given the content security policy when it is HTML. find and keys expose the
 * same table without the fallback rules.
 */
#include "assets/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

#include "assets/table.hpp"
#include "platform/system/hex.hpp"

namespace kelm::assets {
namespace {

// Binary search, so the table must stay sorted by key; only an exact match counts.
const detail::Entry* entry_for(std::string_view key) {
  const auto* begin = detail::kEntries;
  const auto* end = detail::kEntries + detail::kEntryCount;
  const auto* it =
      std::lower_bound(begin, end, key, [](const detail::Entry& e, std::string_view k) { return e.key < k; });
  return it != end && it->key == key ? it : nullptr;
}

// A malformed escape stays as written: it can only miss and fall back.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Needs two characters after the '%': "a%20b" gives "a b", while "a%2" or "%zz" is copied
    // unchanged.
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = platform::system::hex_value(in[i + 1]);
      int lo = platform::system::hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// The path of a request: without scheme and authority, query and fragment.
std::string_view request_path(std::string_view request) {
  if (auto scheme = request.find("://"); scheme != std::string_view::npos && request.find('/') > scheme) {
    auto path = request.find('/', scheme + 3);
    request = path == std::string_view::npos ? std::string_view{} : request.substr(path);
  }
  if (auto cut = request.find_first_of("?#"); cut != std::string_view::npos) request = request.substr(0, cut);
  return request;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string content_type_of(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes{{
      {".html", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
  }};
  // The first suffix that matches decides; anything else is served as application/octet-stream.
  for (const auto& [suffix, type] : kTypes) {
    if (ends_with(key, suffix)) return std::string(type);
  }
  return "application/octet-stream";
}

std::string decode(const detail::Entry& entry) {
  // The string is sized to the recorded decoded length. size goes in as that capacity and comes
  // back as the bytes written, which must match exactly.
  std::string out(entry.decoded_size, '\0');
  std::size_t size = out.size();
  auto result = BrotliDecoderDecompress(entry.compressed_size, entry.compressed, &size,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  // The streams are made and checked by the build; a failure here is a broken build.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != entry.decoded_size) {
    std::abort();
  }
  return out;
}

}  // namespace

std::string resolve_key(std::string_view request, const std::function<bool(std::string_view)>& has_key) {
  std::string_view raw = request_path(request);
  // One trailing slash is dropped before decoding, so "/docs/" is tried as "/docs", "/docs.html",
  // "/docs/index.html" and then "/index.html".
  if (ends_with(raw, "/")) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  // The slash is stripped here and put back in base, so "", "/" and "/index.html" all resolve
  // through "/index.html".
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  const std::string base = "/" + path;
  for (const std::string& key : {base, base + ".html", base + "/index.html", std::string("/index.html")}) {
    if (has_key(key)) return key;
  }
  return {};
}

std::string content_security_policy(std::span<const std::string_view> extra_script_sources) {
  std::string policy(kContentSecurityPolicy);
  // script-src is the last directive, so the sources go at the end.
  for (std::string_view source : extra_script_sources) {
    policy += ' ';
    policy += source;
  }
  return policy;
}

Response serve(std::string_view request, std::span<const std::string_view> extra_script_sources) {
  std::string key = resolve_key(request, [](std::string_view k) { return entry_for(k) != nullptr; });
  const detail::Entry* entry = entry_for(key);
  if (entry == nullptr) std::abort();  // the build always embeds "/index.html"
  Response response;
  response.key = key;
  response.content_type = content_type_of(key);
  response.body = decode(*entry);
  // Only HTML entries carry a policy; other files leave it unset.
  if (ends_with(key, ".html")) response.content_security_policy = content_security_policy(extra_script_sources);
  return response;
}

std::optional<File> find(std::string_view key) {
  const detail::Entry* entry = entry_for(key);
  if (entry == nullptr) return std::nullopt;
  return File{content_type_of(key), decode(*entry)};
}

std::vector<std::string_view> keys() {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < detail::kEntryCount; ++i) out.push_back(detail::kEntries[i].key);
  return out;
}

}  // namespace kelm::assets
