#include <boost/asio/post.hpp>

#include "files/stream/handoff.hpp"
#include "files/stream/stream.hpp"

namespace kelm::files::stream {

// Posted, the removal runs as long as the process does; one cut short by the
// process's exit leaves the area to the cache cleanup, like an area of a
// transfer that was running when the process ended.
void Unclaimed::drop() noexcept {
  if (!area_) return;
  try {
    boost::asio::post(platform::async::blocking_pool(), [area = std::move(area_)] { area->abandon(); });
  } catch (...) {
    // No memory for the job: the area is left for the cleanup.
    (void)detail::blocking_failure(error::KelmError::InvalidState);
  }
  area_.reset();
}

}  // namespace kelm::files::stream
