/*
 * Keeps a bounded set of seen ids. The hash set answers lookups, and the deque keeps insertion
 * order for eviction.
 */
#include "platform/system/recent_ids.hpp"

namespace kelm::platform::system {

bool RecentIds::insert(std::string_view id) {
  std::string key(id);
  if (members_.contains(key)) return false;
  members_.insert(key);
  order_.push_back(std::move(key));
  // Evicting the oldest holds the size at kCapacity; the 1025th new id removes the first one.
  if (order_.size() > kCapacity) {
    members_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

bool RecentIds::contains(std::string_view id) const {
  if (members_.empty()) return false;
  return members_.contains(std::string(id));
}

}  // namespace kelm::platform::system
