#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

namespace kelm::platform::system {

// The newest 1024 distinct id texts; the oldest first insertion is forgotten
// first. Owned by one task; no lock. The sessions, the runtime and the
// clipboard thread each keep one.
class RecentIds {
 public:
  static constexpr std::size_t kCapacity = 1024;

  // True when the text was new; re-inserting a known text does not renew it.
  bool insert(std::string_view id);
  bool contains(std::string_view id) const;
  std::size_t size() const { return order_.size(); }

 private:
  std::deque<std::string> order_;
  std::unordered_set<std::string> members_;
};

}  // namespace kelm::platform::system
