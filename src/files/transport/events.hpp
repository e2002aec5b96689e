#pragma once

#include <cstdint>
#include <memory>
#include <string>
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
    std::string key;
  };
  std::variant<Prepared, Progress, Received, Failed> value;

  std::uint64_t epoch() const {
    return std::visit([](const auto& e) { return e.epoch; }, value);
  }
};

}  // namespace kelm::files::transport
