#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "files/cache/staging.hpp"
#include "files/manifest/selection.hpp"
#include "files/transport/destination.hpp"
#include "network/protocol/body.hpp"
#include "network/secure/secure_socket.hpp"
#include "platform/async/executor.hpp"

// The file channel's stream after its handshake, one socket message each:
// request line (receiver to offerer), manifest length, manifest parts, each
// file's content and digest, the end text.
namespace kelm::files::stream {

// 60 KiB: with the 16-byte tag every message stays below 65535 bytes.
inline constexpr std::size_t kPieceSize = 61440;
inline constexpr std::uint32_t kMaxManifestBytes = 33554432;
inline constexpr std::size_t kDigestSize = 32;
inline constexpr std::string_view kComplete = "selection.complete";

// The transfer id, a line feed and the token.
std::string request_line(std::string_view transfer_id, std::string_view token);

// Writes the manifest and every file of the selection, each read from its
// first byte through the selection's handle with a position of this
// transfer's own. The stream runs on threads of its own (blocking calls, no
// hand-off per message); the socket is closed when it ends.
platform::async::Task<error::Status> send_selection(network::secure::SecureSocket socket,
                                                    const manifest::Selection& selection);

// A finished area on its way to the runtime. Dropped before it is claimed
// (its transfer was cancelled, or a race threw the result away), it removes
// the area like an unfinished one, so a cancelled receive never leaves a
// ".ready" directory behind. The removal is handed to the blocking pool: the
// drop may happen on the io worker, and a large area takes seconds to remove.
class Unclaimed {
 public:
  explicit Unclaimed(cache::Staging area) : area_(std::make_shared<cache::Staging>(std::move(area))) {}
  Unclaimed(Unclaimed&&) noexcept = default;
  Unclaimed& operator=(Unclaimed&& other) noexcept {
    if (this != &other) {
      drop();
      area_ = std::move(other.area_);
    }
    return *this;
  }
  Unclaimed(const Unclaimed&) = delete;
  Unclaimed& operator=(const Unclaimed&) = delete;
  ~Unclaimed() { drop(); }

  // The area; it is still removed with this unless claim() follows.
  const std::shared_ptr<cache::Staging>& area() const noexcept { return area_; }
  // Leaves the area to whoever holds area(): it stays.
  void claim() noexcept { area_.reset(); }

 private:
  void drop() noexcept;
  std::shared_ptr<cache::Staging> area_;
};

// Reads the manifest and every file into a new staging area and finishes
// it; nothing of a failed or cancelled transfer remains in the cache, not
// even when the awaiting coroutine is cancelled: it resumes once the area is
// gone. Runs on threads of its own, like send_selection.
platform::async::Task<error::Result<Unclaimed>> receive_selection(network::secure::SecureSocket socket,
                                                                  const transport::Destination& destination,
                                                                  const network::protocol::Body::FileOffer& offer);

}  // namespace kelm::files::stream
