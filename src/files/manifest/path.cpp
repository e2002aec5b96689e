/*
 * Implements the portable path rule and the ICU case mappings it relies on. validate_path checks
 * the whole path for UTF-8 and for length in UTF-16 units, then splits it on '/' and checks each
 * component: not empty, "." or "..", no trailing space or dot, at most 255 UTF-16 units, no
 * reserved device stem, no control or forbidden character. lower_case and upper_case convert UTF-8
 * to UTF-16, map with ICU and convert back, sizing each step with a preflight call. reserved_stem
 * upper-cases the stem so any casing of a device name is caught.
 */
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "files/manifest/manifest.hpp"
#include "platform/system/utf8.hpp"

namespace kelm::files::manifest {

using error::KelmError;

namespace {

// Case mapping of the whole text, so context rules (final sigma) see it all.
template <class Map>
std::optional<std::string> map_case(std::string_view utf8, Map map) {
  if (!platform::system::is_valid_utf8(utf8)) return std::nullopt;
  if (utf8.empty()) return std::string();
  UErrorCode err = U_ZERO_ERROR;
  std::int32_t len16 = 0;
  u_strFromUTF8(nullptr, 0, &len16, utf8.data(), static_cast<std::int32_t>(utf8.size()), &err);
  // A preflight with zero capacity reports U_BUFFER_OVERFLOW_ERROR while filling len16, so that
  // error is expected; any other failure gives nullopt.
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::nullopt;
  // One extra unit leaves room for the terminator ICU writes when it fits.
  std::vector<UChar> src(static_cast<std::size_t>(len16) + 1);
  err = U_ZERO_ERROR;
  u_strFromUTF8(src.data(), len16 + 1, nullptr, utf8.data(), static_cast<std::int32_t>(utf8.size()), &err);
  if (U_FAILURE(err)) return std::nullopt;

  // A full mapping can grow the text (ß becomes SS); ask for the size first.
  err = U_ZERO_ERROR;
  std::int32_t mapped_len = map(nullptr, 0, src.data(), len16, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::nullopt;
  std::vector<UChar> mapped(static_cast<std::size_t>(mapped_len) + 1);
  err = U_ZERO_ERROR;
  map(mapped.data(), mapped_len + 1, src.data(), len16, &err);
  if (U_FAILURE(err)) return std::nullopt;

  std::int32_t len8 = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &len8, mapped.data(), mapped_len, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::nullopt;
  std::string out(static_cast<std::size_t>(len8), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), len8 + 1, nullptr, mapped.data(), mapped_len, &err);
  // The string already has its length, so a missing terminator is accepted.
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  return out;
}

// Code points of valid UTF-8 text.
std::vector<UChar32> code_points(std::string_view s) {
  std::vector<UChar32> out;
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    // Callers pass only validated text, so c is always a real code point here.
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, n, c);
    out.push_back(c);
  }
  return out;
}

std::size_t utf16_units(const std::vector<UChar32>& cps) {
  std::size_t n = 0;
  // U+00E9 counts one unit; a code point above U+FFFF counts two, as a surrogate pair.
  for (UChar32 c : cps) n += c > 0xFFFF ? 2 : 1;
  return n;
}

bool reserved_stem(std::string_view component) {
  static const std::array<std::string_view, 6> kNames = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  // The stem is the text before the first dot, so "con.txt" gives "CON" and is reserved; with no
  // dot, find gives npos and the whole component is taken. A failed mapping counts as reserved.
  auto upper = upper_case(component.substr(0, component.find('.')));
  if (!upper) return true;
  const std::string& u = *upper;
  for (auto n : kNames)
    if (u == n) return true;
  // COM or LPT followed by one digit 1 to 9 or a superscript is reserved: "lpt3.log" matches,
  // "COM0" and "COM10" do not. The size check guarantees a tail exists.
  if (u.size() >= 4 && (u.compare(0, 3, "COM") == 0 || u.compare(0, 3, "LPT") == 0)) {
    std::string_view tail = std::string_view(u).substr(3);
    if (tail.size() == 1 && tail[0] >= '1' && tail[0] <= '9') return true;
    // Superscript one, two and three.
    if (tail == "\u00B9" || tail == "\u00B2" || tail == "\u00B3") return true;
  }
  return false;
}

bool forbidden(UChar32 c) {
  // Every C0 control character, NUL and tab included, is refused.
  if (c < 0x20) return true;
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '\\':
    case '|':
    case '?':
    case '*':
    case '"': return true;
    default: return false;
  }
}

bool component_ok(std::string_view comp) {
  if (comp.empty() || comp == "." || comp == "..") return false;
  if (comp.back() == ' ' || comp.back() == '.') return false;
  auto cps = code_points(comp);
  if (utf16_units(cps) > kMaxComponentUnits) return false;
  if (reserved_stem(comp)) return false;
  for (UChar32 c : cps)
    if (forbidden(c)) return false;
  return true;
}

}  // namespace

std::optional<std::string> lower_case(std::string_view utf8) {
  return map_case(utf8, [](UChar* d, std::int32_t cap, const UChar* s, std::int32_t n, UErrorCode* e) {
    return u_strToLower(d, cap, s, n, "", e);
  });
}

std::optional<std::string> upper_case(std::string_view utf8) {
  return map_case(utf8, [](UChar* d, std::int32_t cap, const UChar* s, std::int32_t n, UErrorCode* e) {
    return u_strToUpper(d, cap, s, n, "", e);
  });
}

error::Status validate_path(std::string_view path) {
  if (path.empty() || !platform::system::is_valid_utf8(path)) return KelmError::UnsupportedMessage;
  // A UTF-16 unit takes at most three UTF-8 bytes, so more than four bytes per allowed unit surely
  // exceeds the limit; this refuses huge input before decoding it.
  if (path.size() > 4 * kMaxPathUnits) return KelmError::UnsupportedMessage;
  if (utf16_units(code_points(path)) > kMaxPathUnits) return KelmError::UnsupportedMessage;
  std::size_t start = 0;
  for (;;) {
    // "a/b" gives "a" and "b"; "a//b" or a trailing "/" yields an empty component, which
    // component_ok refuses.
    std::size_t slash = path.find('/', start);
    std::string_view comp =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!component_ok(comp)) return KelmError::UnsupportedMessage;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return error::success();
}

}  // namespace kelm::files::manifest
