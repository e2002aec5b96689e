/*
 * Converts absolute paths to percent-encoded file URIs for text/uri-list and gnome-copied-files,
 * and parses both formats back into paths. Parsing goes line by line: each URI has its scheme
 * checked, non-file schemes are skipped, only local hosts are accepted, and percent escapes are
 * decoded. Any malformed line fails the whole list with UnsupportedMessage, and the reason is
 * placed in `problem` when it is given.
 */
#include <unistd.h>

#include <climits>

#include "platform/pasteboard/x11.hpp"
#include "platform/system/hex.hpp"

namespace kelm::platform::pasteboard {
namespace {

using error::KelmError;

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::optional<std::string> file_uri(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  out.reserve(out.size() + path.size() * 3);
  for (unsigned char c : path) {
    if (unreserved(c) || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// An empty list, or any path that `file_uri` refuses, gives nullopt for the whole list.
std::optional<std::string> join(const std::vector<std::string>& paths, std::string_view head, std::string_view sep,
                                bool trailing) {
  if (paths.empty()) return std::nullopt;
  std::string out(head);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto uri = file_uri(paths[i]);
    if (!uri) return std::nullopt;
    if (i > 0) out += sep;
    out += *uri;
  }
  if (trailing) out += sep;
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only ASCII letters are folded, so bytes outside ASCII must match exactly.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool local_host(std::string_view host) {
  if (host.empty() || iequals(host, "localhost")) return true;
  char name[HOST_NAME_MAX + 1] = {};
  // The buffer is zeroed and one byte is held back, so the name stays terminated even if
  // gethostname truncates it.
  return ::gethostname(name, sizeof name - 1) == 0 && iequals(host, name);
}

// Records the reason, if a string was given, and yields the single error code used for every parse
// failure.
struct Fail {
  std::string* problem;
  KelmError operator()(std::string why) const {
    if (problem) *problem = std::move(why);
    return KelmError::UnsupportedMessage;
  }
};

// One URI of a list: a path, nothing (another scheme), or an error.
error::Result<std::optional<std::string>> file_path(std::string_view uri, const Fail& fail) {
  auto colon = uri.find(':');
  auto scheme_ok = [&] {
    if (colon == 0 || colon == std::string_view::npos) return false;
    for (std::size_t i = 0; i < colon; ++i) {
      char c = uri[i];
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      // The first character must be a letter; later ones may also be digits, '+', '-' or '.'.
      if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return false;
    }
    return true;
  };
  // The message quotes at most 80 bytes of the URI.
  if (!scheme_ok()) return fail("not a URI: " + std::string(uri.substr(0, 80)));
  // Another scheme, such as http, is not an error: the caller simply skips it.
  if (!iequals(uri.substr(0, colon), "file")) return std::optional<std::string>{};
  std::string_view rest = uri.substr(colon + 1);
  // With an authority, the host must be empty, "localhost" or this machine's name. "file:/tmp/x",
  // which has no authority, is accepted as it stands.
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return fail("file URI without a path");
    if (!local_host(rest.substr(0, slash))) return fail("file URI on another host");
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with('/')) return fail("file URI with a relative path");
  std::string path;
  path.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    auto c = static_cast<unsigned char>(rest[i]);
    if (c < 0x20 || c == 0x7f) return fail("control character in a file URI");
    if (c == '?' || c == '#') return fail("query or fragment in a file URI");
    if (c != '%') {
      path.push_back(static_cast<char>(c));
      continue;
    }
    // Both hex digits must lie inside the string; a trailing "%" or "%4" gives -1, which the next
    // check rejects.
    int hi = i + 2 < rest.size() ? system::hex_value(rest[i + 1]) : -1;
    int lo = hi >= 0 ? system::hex_value(rest[i + 2]) : -1;
    if (lo < 0) return fail("bad percent escape in a file URI");
    if (hi == 0 && lo == 0) return fail("zero byte in a file URI");
    // The escape is decoded to its byte, so "%2F" becomes '/' and "%20" becomes a space.
    path.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return std::optional<std::string>{std::move(path)};
}

}  // namespace

std::optional<std::string> encode_uri_list(const std::vector<std::string>& paths) {
  return join(paths, "", "\r\n", true);
}

std::optional<std::string> encode_gnome_copied_files(const std::vector<std::string>& paths) {
  return join(paths, "copy\n", "\n", false);
}

error::Result<std::vector<std::string>> parse_uri_list(std::string_view text, std::string* problem) {
  Fail fail{problem};
  std::vector<std::string> paths;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without LF is still read; afterwards `text` is empty and the loop stops.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Blank lines and lines starting with '#' are skipped as comments.
    if (line.empty() || line.front() == '#') continue;
    auto path = file_path(line, fail);
    if (!path) return path.error();
    if (*path) paths.push_back(std::move(**path));
  }
  return paths;
}

error::Result<std::vector<std::string>> parse_gnome_copied_files(std::string_view text, std::string* problem) {
  auto end = text.find('\n');
  std::string_view verb = text.substr(0, end);
  if (verb.ends_with('\r')) verb.remove_suffix(1);
  // The first line, with a CR removed if it ends in one, must be exactly "copy" or "cut"; the rest
  // is parsed as a uri-list.
  if (verb != "copy" && verb != "cut") return Fail{problem}("gnome-copied-files without copy or cut");
  return parse_uri_list(end == std::string_view::npos ? std::string_view{} : text.substr(end + 1), problem);
}

}  // namespace kelm::platform::pasteboard
