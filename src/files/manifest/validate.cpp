/*
 * Checks a Manifest against the rules shared by sender and receiver: source device, both UUIDs,
 * count limits, every path, uniqueness ignoring case, per-kind fields, top-level names, parent
 * chains and totals. The first failure returns UnsupportedMessage, and the manifest is only read.
 */
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "files/manifest/manifest.hpp"
#include "platform/system/uuid.hpp"

namespace kelm::files::manifest {

using error::KelmError;

namespace {

bool lower_hex_digest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

error::Status Manifest::validate(std::string_view expected_source) const {
  constexpr auto bad = KelmError::UnsupportedMessage;
  if (source_device != expected_source) return bad;
  if (!platform::system::parse_uuid(transfer_id) || !platform::system::parse_uuid(event_id)) return bad;
  if (entries.empty() || entries.size() > kMaxEntries) return bad;
  if (top_level.empty() || top_level.size() > kMaxPaths) return bad;

  // Lower-case path of every entry, with whether it is a directory.
  std::unordered_map<std::string, bool> lowered;
  std::vector<const std::string*> lowered_in_order;
  lowered.reserve(entries.size());
  lowered_in_order.reserve(entries.size());
  std::uint64_t total = 0;
  std::uint64_t files = 0;
  for (const Entry& e : entries) {
    KELM_TRY(validate_path(e.relative_path));
    auto lower = lower_case(e.relative_path);
    if (!lower) return bad;
    // "A.txt" and "a.TXT" map to the same key, so the second is refused as a duplicate.
    auto [it, fresh] = lowered.emplace(std::move(*lower), e.kind == Kind::Directory);
    if (!fresh) return bad;
    // unordered_map keys are node-based and keep their address across rehashing, so these pointers
    // stay valid for the second pass.
    lowered_in_order.push_back(&it->first);
    if (e.kind == Kind::File) {
      if (e.sha256 && !lower_hex_digest(*e.sha256)) return bad;
      if (total + e.size < total) return bad;
      total += e.size;
      ++files;
    } else if (e.size != 0 || e.sha256) {
      return bad;
    }
  }

  std::unordered_set<std::string> tops;
  tops.reserve(top_level.size());
  for (const std::string& name : top_level) {
    KELM_TRY(validate_path(name));
    // A top-level name is a single component.
    if (name.find('/') != std::string::npos) return bad;
    auto lower = lower_case(name);
    if (!lower || !lowered.contains(*lower)) return bad;
    if (!tops.insert(std::move(*lower)).second) return bad;
  }

  for (const std::string* lower : lowered_in_order) {
    const std::size_t first_slash = lower->find('/');
    // "docs/a.txt" must have "docs" among the top-level names.
    if (!tops.contains(lower->substr(0, first_slash))) return bad;
    if (first_slash != std::string::npos) {
      // "docs/sub/a" needs "docs/sub" as an entry, and that entry must be a directory.
      auto parent = lowered.find(lower->substr(0, lower->rfind('/')));
      if (parent == lowered.end() || !parent->second) return bad;
    }
  }

  // Recomputed totals must equal the declared ones.
  if (total != total_bytes || files != file_count) return bad;
  return error::success();
}

}  // namespace kelm::files::manifest
