// The file road's bookkeeping of transfers and epochs.

#include "application/runtime_impl.hpp"

namespace kelm::application {

using files::transport::TransferKey;

bool FileRoad::offering(const TransferKey& key) const {
  auto it = transfers.find(key);
  return it != transfers.end() && !it->second.is_cancelled();
}

std::optional<async::CancellationToken> FileRoad::take_transfer(const TransferKey& key) {
  auto it = transfers.find(key);
  if (it == transfers.end()) return std::nullopt;
  async::CancellationToken token = std::move(it->second);
  transfers.erase(it);
  return token;
}

void FileRoad::forget_cancelled_transfers() {
  for (auto it = transfers.begin(); it != transfers.end();)
    it = it->second.is_cancelled() ? transfers.erase(it) : std::next(it);
}

void FileRoad::next_epoch(const async::CancellationToken& parent) {
  files.cancel();
  files = parent.child();
  ++files_epoch;
  // Dropped, not cancelled: every file task cancels its transfer's token
  // when the files token fires, which ended them above.
  transfers.clear();
  selection.reset();
  file_status_until.reset();
  incoming_offer.reset();
  incoming_from.reset();
}

}  // namespace kelm::application
