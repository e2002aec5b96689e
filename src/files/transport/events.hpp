#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "error/error.hpp"

namespace kelm::files {
namespace manifest {
class Selection;
}
namespace cache {
class Staging;
}
}  // namespace kelm::files

namespace kelm::files::transport {

// Names one transfer of the runtime's: an outgoing one by its transfer id and
// the receiving device, the one incoming by its transfer id alone. The two
// kinds never compare equal, whatever their ids hold.
struct TransferKey {
  std::string transfer_id;
  std::optional<std::string> device_id;  // the receiving device; none for the incoming transfer

  static TransferKey outgoing(std::string transfer_id, std::string device_id) {
    return {std::move(transfer_id), std::move(device_id)};
  }
  static TransferKey incoming(std::string transfer_id) { return {std::move(transfer_id), std::nullopt}; }

  auto operator<=>(const TransferKey&) const = default;
};

// Progress and results of file work, each stamped with the files epoch that
// was current when its work began.
struct FileEvent {
  struct Prepared {
    std::uint64_t epoch = 0;
    error::Result<std::shared_ptr<const manifest::Selection>> result;
  };
  struct Progress {
    std::uint64_t epoch = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t file_count = 0;
  };
  struct Received {
    std::uint64_t epoch = 0;
    std::string device_id;
    std::string generation;
    std::string event_id;
    std::string transfer_id;
    error::Result<std::shared_ptr<cache::Staging>> result;
  };
  struct Failed {
    std::uint64_t epoch = 0;
    TransferKey key;
  };
  std::variant<Prepared, Progress, Received, Failed> value;

  std::uint64_t epoch() const {
    return std::visit([](const auto& e) { return e.epoch; }, value);
  }
};

}  // namespace kelm::files::transport
