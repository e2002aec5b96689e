/*
 * Builds the shared connection state, and reads its poison flag under the lock.
 */
#include "database/store.hpp"

namespace kelm::database {

Store::Store(Database db) : shared_(std::make_shared<Shared>(std::move(db))) {}

bool Store::poisoned() const {
  std::lock_guard lock(shared_->mu);
  return shared_->poisoned;
}

}  // namespace kelm::database
