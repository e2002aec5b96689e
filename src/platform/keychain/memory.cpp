/*
 * Keeps items in a map keyed by (service, account) under one mutex, so each method, the failure
 * switches and counters included, runs under the lock. add, update and copy count each call before
 * checking their failure switch, so a forced failure is counted too; put bypasses both.
 */
#include "platform/keychain/keychain.hpp"

namespace kelm::platform::keychain {

ItemStatus MemoryKeychain::add(std::string_view service, std::string_view account, std::span<const std::uint8_t> data) {
  std::lock_guard lock(mu_);
  ++counts_.add;
  if (fail_add_) return ItemStatus::failed;
  // try_emplace builds the SecretBytes from data only when the key is new; an existing item stays
  // as it was.
  auto [it, inserted] = items_.try_emplace({std::string(service), std::string(account)}, data);
  return inserted ? ItemStatus::ok : ItemStatus::duplicate_item;
}

ItemStatus MemoryKeychain::update(std::string_view service, std::string_view account,
                                  std::span<const std::uint8_t> data) {
  std::lock_guard lock(mu_);
  ++counts_.update;
  if (fail_update_) return ItemStatus::failed;
  auto it = items_.find(std::pair<std::string, std::string>(service, account));
  if (it == items_.end()) return ItemStatus::item_not_found;
  it->second = SecretBytes(data);
  return ItemStatus::ok;
}

CopyResult MemoryKeychain::copy(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  ++counts_.copy;
  CopyResult out;
  // A forced failure returns the default result: failed status and empty data.
  if (fail_copy_) return out;
  auto it = items_.find(std::pair<std::string, std::string>(service, account));
  if (it == items_.end()) {
    out.status = ItemStatus::item_not_found;
    return out;
  }
  out.status = ItemStatus::ok;
  out.data = it->second;
  return out;
}

void MemoryKeychain::put(std::string_view service, std::string_view account, std::span<const std::uint8_t> data) {
  std::lock_guard lock(mu_);
  // Unlike add, put overwrites an existing item.
  items_.insert_or_assign({std::string(service), std::string(account)}, SecretBytes(data));
}

bool MemoryKeychain::contains(std::string_view service, std::string_view account) const {
  std::lock_guard lock(mu_);
  return items_.count(std::pair<std::string, std::string>(service, account)) != 0;
}

std::size_t MemoryKeychain::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

MemoryKeychain::Counts MemoryKeychain::counts() const {
  std::lock_guard lock(mu_);
  // Returned by value, so the caller holds a snapshot that later calls do not change.
  return counts_;
}

void MemoryKeychain::fail_add(bool on) {
  std::lock_guard lock(mu_);
  fail_add_ = on;
}
void MemoryKeychain::fail_update(bool on) {
  std::lock_guard lock(mu_);
  fail_update_ = on;
}
void MemoryKeychain::fail_copy(bool on) {
  std::lock_guard lock(mu_);
  fail_copy_ = on;
}

}  // namespace kelm::platform::keychain
