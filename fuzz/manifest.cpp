// The manifest reader, its rules and the path rule. A manifest that is read
// writes back to a text that reads as the same manifest, and validation
// never throws or changes it.
//
// The reader builds the manifest as it streams in. It is held here against
// a plain reading of the same rules from the whole JSON tree: whatever one
// reads the other reads the same, except what the streaming reader refuses
// at the limits validation would refuse anyway (more names or entries than
// allowed, a text longer than a path may be).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "files/manifest/manifest.hpp"
#include "platform/json/json.hpp"

namespace {

namespace manifest = kelm::files::manifest;
using kelm::files::manifest::Manifest;
using kelm::platform::json::Value;

// The record's fields in key order, from the object or the array form.
template <std::size_t N>
std::optional<std::array<const Value*, N>> fields(const Value& v, const std::array<std::string_view, N>& keys,
                                                  bool last_optional) {
  std::array<const Value*, N> out{};
  if (const auto* arr = v.if_array()) {
    if (arr->size() != N) return std::nullopt;
    for (std::size_t i = 0; i < N; ++i) out[i] = &(*arr)[i];
    return out;
  }
  const auto* obj = v.if_object();
  if (!obj) return std::nullopt;
  for (const auto& [key, value] : *obj) {
    std::size_t i = 0;
    while (i < N && keys[i] != key) ++i;
    if (i == N) return std::nullopt;
    out[i] = &value;
  }
  for (std::size_t i = 0; i < N; ++i)
    if (!out[i] && !(last_optional && i == N - 1)) return std::nullopt;
  return out;
}

std::optional<Manifest> tree_reading(std::string_view text) {
  static const Value kNull;
  auto root = kelm::platform::json::parse(text);
  if (!root) return std::nullopt;
  auto f = fields<7>(
      *root, {"transfer_id", "event_id", "source_device", "top_level", "entries", "file_count", "total_bytes"}, false);
  if (!f) return std::nullopt;
  Manifest m;
  const auto* id = (*f)[0]->if_string();
  const auto* event = (*f)[1]->if_string();
  const auto* source = (*f)[2]->if_string();
  const auto* tops = (*f)[3]->if_array();
  const auto* list = (*f)[4]->if_array();
  auto count = (*f)[5]->to_u64();
  auto total = (*f)[6]->to_u64();
  if (!id || !event || !source || !tops || !list || !count || !total) return std::nullopt;
  m = {*id, *event, *source, {}, {}, *count, *total};
  for (const Value& t : *tops) {
    const auto* s = t.if_string();
    if (!s) return std::nullopt;
    m.top_level.push_back(*s);
  }
  for (const Value& v : *list) {
    auto e = fields<4>(v, {"relative_path", "kind", "size", "sha256"}, true);
    if (!e) return std::nullopt;
    const auto* path = (*e)[0]->if_string();
    const auto* kind = (*e)[1]->if_string();
    auto size = (*e)[2]->to_u64();
    const Value& digest = (*e)[3] ? *(*e)[3] : kNull;
    if (!path || !kind || !size || (*kind != "file" && *kind != "directory")) return std::nullopt;
    if (!digest.is_null() && !digest.is_string()) return std::nullopt;
    m.entries.push_back({*path, *kind == "file" ? manifest::Kind::File : manifest::Kind::Directory, *size,
                         digest.is_null() ? std::nullopt : std::optional<std::string>(*digest.if_string())});
  }
  return m;
}

std::size_t utf16_units(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
  return n;
}

bool within_limits(const Manifest& m) {
  if (m.top_level.size() > manifest::kMaxPaths || m.entries.size() > manifest::kMaxEntries) return false;
  auto fits = [](const std::string& s) { return utf16_units(s) <= manifest::kMaxPathUnits; };
  if (!fits(m.transfer_id) || !fits(m.event_id) || !fits(m.source_device)) return false;
  for (const auto& t : m.top_level)
    if (!fits(t)) return false;
  for (const auto& e : m.entries)
    if (!fits(e.relative_path) || (e.sha256 && !fits(*e.sha256))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kelm::files::manifest::validate_path(text);
  auto read = Manifest::from_json(text);
  const auto tree = tree_reading(text);
  if (read.ok() && !(tree && *tree == read.value())) std::abort();
  if (!read.ok() && tree && within_limits(*tree)) std::abort();
  if (!read) return 0;
  const Manifest& m = read.value();
  const Manifest before = m;
  const bool valid = m.validate(m.source_device).ok();
  if (!(m == before)) std::abort();
  auto json = m.to_json();
  if (!json) return 0;
  auto again = Manifest::from_json(json.value());
  if (!again || !(again.value() == m)) std::abort();
  if (again.value().validate(m.source_device).ok() != valid) std::abort();
  return 0;
}
