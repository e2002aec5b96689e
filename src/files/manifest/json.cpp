#include <array>
#include <string>
#include <string_view>

#include "files/manifest/manifest.hpp"
#include "platform/json/json.hpp"
#include "platform/json/write.hpp"
#include "platform/system/utf8.hpp"

namespace kelm::files::manifest {

using error::KelmError;
using platform::json::Value;

namespace {

constexpr std::array<std::string_view, 4> kEntryKeys = {"relative_path", "kind", "size", "sha256"};
constexpr std::array<std::string_view, 7> kManifestKeys = {"transfer_id", "event_id",   "source_device", "top_level",
                                                           "entries",     "file_count", "total_bytes"};

// The record's fields in key order, from either the object or the array
// form; nullopt for an unknown key, a missing one (but an optional last
// entry field) or a wrong array length. Repeated keys never reach here: the
// reader refuses them.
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
  for (std::size_t i = 0; i < N; ++i) {
    if (out[i]) continue;
    if (!(last_optional && i == N - 1)) return std::nullopt;
  }
  return out;
}

std::optional<Entry> read_entry(const Value& v) {
  static const Value kNull;
  auto f = fields(v, kEntryKeys, true);
  if (!f) return std::nullopt;
  Entry e;
  const auto* path = (*f)[0]->if_string();
  const auto* kind = (*f)[1]->if_string();
  auto size = (*f)[2]->to_u64();
  const Value& digest = (*f)[3] ? *(*f)[3] : kNull;
  if (!path || !kind || !size) return std::nullopt;
  e.relative_path = *path;
  if (*kind == "file") {
    e.kind = Kind::File;
  } else if (*kind == "directory") {
    e.kind = Kind::Directory;
  } else {
    return std::nullopt;
  }
  e.size = *size;
  if (const auto* s = digest.if_string()) {
    e.sha256 = *s;
  } else if (!digest.is_null()) {
    return std::nullopt;
  }
  return e;
}

bool text(const Value* v, std::string& out) {
  const auto* s = v->if_string();
  if (!s) return false;
  out = *s;
  return true;
}

}  // namespace

error::Result<std::string> Manifest::to_json() const {
  using platform::system::is_valid_utf8;
  if (!is_valid_utf8(transfer_id) || !is_valid_utf8(event_id) || !is_valid_utf8(source_device))
    return KelmError::UnsupportedMessage;
  std::string out;
  out.reserve(256 + entries.size() * 96);
  platform::json::ObjectWriter w(out);
  w.string("transfer_id", transfer_id).string("event_id", event_id).string("source_device", source_device);
  std::string& tops = w.member("top_level");
  tops += '[';
  for (std::size_t i = 0; i < top_level.size(); ++i) {
    if (!is_valid_utf8(top_level[i])) return KelmError::UnsupportedMessage;
    if (i) tops += ',';
    platform::json::append_string(tops, top_level[i]);
  }
  tops += ']';
  std::string& list = w.member("entries");
  list += '[';
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (!is_valid_utf8(e.relative_path) || (e.sha256 && !is_valid_utf8(*e.sha256)))
      return KelmError::UnsupportedMessage;
    if (i) list += ',';
    platform::json::ObjectWriter ew(list);
    ew.string("relative_path", e.relative_path)
        .string("kind", e.kind == Kind::File ? "file" : "directory")
        .uint("size", e.size)
        .optional_string("sha256", e.sha256);
    ew.close();
  }
  list += ']';
  w.uint("file_count", file_count).uint("total_bytes", total_bytes);
  w.close();
  return out;
}

error::Result<Manifest> Manifest::from_json(std::string_view text_in) {
  constexpr auto bad = KelmError::UnsupportedMessage;
  auto parsed = platform::json::parse(text_in);
  if (!parsed) return bad;
  auto f = fields(*parsed, kManifestKeys, false);
  if (!f) return bad;
  Manifest m;
  if (!text((*f)[0], m.transfer_id) || !text((*f)[1], m.event_id) || !text((*f)[2], m.source_device)) return bad;
  const auto* tops = (*f)[3]->if_array();
  const auto* list = (*f)[4]->if_array();
  auto count = (*f)[5]->to_u64();
  auto total = (*f)[6]->to_u64();
  if (!tops || !list || !count || !total) return bad;
  m.top_level.reserve(tops->size());
  for (const Value& t : *tops) {
    const auto* s = t.if_string();
    if (!s) return bad;
    m.top_level.push_back(*s);
  }
  m.entries.reserve(list->size());
  for (const Value& v : *list) {
    auto e = read_entry(v);
    if (!e) return bad;
    m.entries.push_back(std::move(*e));
  }
  m.file_count = *count;
  m.total_bytes = *total;
  return m;
}

}  // namespace kelm::files::manifest
