/*
 * Implements the Value members that need more than a variant lookup: the integer constructor, the
 * checked integer readers, member lookup and equality.
 */
#include <limits>

#include "platform/json/json.hpp"

namespace kelm::platform::json {

Value::Value(std::int64_t i) {
  // Example: Value(std::int64_t{5}) holds Uint 5 and so equals Value(std::uint64_t{5}); only
  // negatives stay Int.
  if (i >= 0) {
    v_ = static_cast<std::uint64_t>(i);
  } else {
    v_ = i;
  }
}

std::optional<std::uint64_t> Value::to_u64() const noexcept {
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  return std::nullopt;  // Int holds negatives only
}

std::optional<std::int64_t> Value::to_i64() const noexcept {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*u);
    }
  }
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const noexcept {
  const auto* obj = if_object();
  if (obj == nullptr) return nullptr;
  for (const auto& [k, v] : *obj) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Different kinds are never equal, so Float 1.0 differs from integer 1, and objects compare member
// by member in text order.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

}  // namespace kelm::platform::json
