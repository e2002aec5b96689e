#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include <cerrno>
#include <string>

#include "files/stream/stream.hpp"
#include "platform/async/blocking.hpp"
#include "platform/crypto/crypto.hpp"

namespace kelm::files::stream {

namespace async = platform::async;
using error::KelmError;
using error::Result;
using error::Status;
using network::secure::ByteView;
using network::secure::SecureSocket;

namespace {

bool write_all(int fd, const std::uint8_t* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

async::Task<Result<manifest::Manifest>> read_manifest(SecureSocket& socket) {
  constexpr auto bad = KelmError::UnsupportedMessage;
  auto head = co_await socket.receive_bytes();
  if (!head) co_return head.error();
  if (head->size() != 4) co_return bad;
  const std::uint32_t len = std::uint32_t((*head)[0]) | std::uint32_t((*head)[1]) << 8 |
                            std::uint32_t((*head)[2]) << 16 | std::uint32_t((*head)[3]) << 24;
  if (len < 1 || len > kMaxManifestBytes) co_return bad;
  std::string json;
  while (json.size() < len) {
    auto part = co_await socket.receive_bytes();
    if (!part) co_return part.error();
    if (part->empty() || part->size() > kPieceSize || part->size() > len - json.size()) co_return bad;
    json.append(reinterpret_cast<const char*>(part->data()), part->size());
  }
  co_return manifest::Manifest::from_json(json);
}

// A few pieces of one file, received before they are written together in
// one job of the blocking pool: one pool round trip per batch instead of per
// piece. Two batches alternate (one written while the next arrives), so at
// most 2 * kBatchPieces pieces are in memory, in buffers kept for the whole
// transfer.
inline constexpr std::size_t kBatchPieces = 4;
inline constexpr std::uint64_t kWritebackBytes = 8 * 1048576;

struct Batch {
  std::array<platform::noise::SecretBytes, kBatchPieces> pieces;
  std::size_t count = 0;    // good pieces
  std::uint64_t bytes = 0;  // their total size
  Status status;            // what ended the batch early, after its good pieces
};

struct Buffers {
  std::array<Batch, 2> batches;
  platform::noise::SecretBytes message;  // digests and the end text
};

// Receives up to kBatchPieces pieces of a file that misses `remaining` bytes.
async::Task<void> fill(SecureSocket& socket, Batch& b, std::uint64_t remaining) {
  b.count = 0;
  b.bytes = 0;
  b.status = error::success();
  while (b.count < kBatchPieces && b.bytes < remaining) {
    auto& piece = b.pieces[b.count];
    auto got = co_await socket.receive_into(piece);
    if (!got) {
      b.status = got;
      co_return;
    }
    if (piece.empty() || piece.size() > kPieceSize || piece.size() > remaining - b.bytes) {
      b.status = KelmError::UnsupportedMessage;
      co_return;
    }
    b.bytes += piece.size();
    ++b.count;
  }
}

// One file: created in the area, every piece written and hashed, the digest
// checked, then made durable before the next file starts.
async::Task<Status> receive_file(SecureSocket& socket, Buffers& buffers, const cache::Staging& area,
                                 const manifest::Entry& entry, const transport::Destination& dest,
                                 const manifest::Manifest& m, std::uint64_t& bytes_done,
                                 async::Clock::time_point& last_progress) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::string& rel = entry.relative_path;
  auto create = [&area, &rel] { return area.create_file(rel); };
  auto created = co_await async::spawn_blocking(std::move(create));
  if (!created || !*created) co_return KelmError::LocalFiles;
  manifest::Handle file = std::move(**created);
  const int fd = file.get();

  platform::crypto::Sha256 digest;
  std::uint64_t remaining = entry.size;
  std::size_t current = 0;
  std::uint64_t offset = 0, flushed = 0;  // bytes written, bytes sent to writeback
  if (remaining > 0) co_await fill(socket, buffers.batches[current], remaining);
  while (remaining > 0) {
    Batch& b = buffers.batches[current];
    auto write = [fd, &b, &digest, &offset, &flushed] {
      for (std::size_t i = 0; i < b.count; ++i) {
        const ByteView piece(b.pieces[i].data(), b.pieces[i].size());
        if (!write_all(fd, piece.data(), piece.size())) return false;
        digest.update(piece);
        offset += piece.size();
      }
      // Starts writing back what is written so far, so the fsync at the end
      // of a large file does not begin with all of it still in memory. Only a
      // hint: the fsync checks the outcome.
      if (offset - flushed >= kWritebackBytes) {
        (void)::sync_file_range(fd, static_cast<off_t>(flushed), static_cast<off_t>(offset - flushed),
                                SYNC_FILE_RANGE_WRITE);
        flushed = offset;
      }
      return true;
    };
    // The next batch arrives while this one is written.
    std::optional<bool> written;
    if (b.status && b.bytes < remaining) {
      written = co_await (async::spawn_blocking(std::move(write)) &&
                          fill(socket, buffers.batches[1 - current], remaining - b.bytes));
    } else {
      written = co_await async::spawn_blocking(std::move(write));
    }
    if (!written || !*written) co_return KelmError::LocalFiles;
    if (!b.status) co_return b.status;
    remaining -= b.bytes;
    bytes_done += b.bytes;
    current = 1 - current;
    const auto now = async::Clock::now();
    if (now - last_progress >= async::timing().file_progress) {
      transport::FileEvent ev{transport::FileEvent::Progress{dest.epoch, bytes_done, m.total_bytes, m.file_count}};
      auto events = dest.events;
      (void)events.try_send(ev);
      last_progress = now;
    }
  }

  auto got = co_await socket.receive_into(buffers.message);
  if (!got) co_return got.error();
  const auto& sum = buffers.message;
  const auto computed = digest.finish();
  if (sum.size() != kDigestSize || !std::equal(computed.begin(), computed.end(), sum.begin()))
    co_return KelmError::IdentityUnverified;
  if (entry.sha256 && *entry.sha256 != platform::crypto::hex(computed)) co_return KelmError::IdentityUnverified;

  auto sync = [fd] { return ::fsync(fd) == 0; };
  auto synced = co_await async::spawn_blocking(std::move(sync));
  if (!synced || !*synced) co_return KelmError::LocalFiles;
  co_return error::success();
}

async::Task<Status> receive_files(SecureSocket& socket, const cache::Staging& area, const manifest::Manifest& m,
                                  const transport::Destination& dest) {
  auto buffers = std::make_unique<Buffers>();
  std::uint64_t bytes_done = 0;
  auto last_progress = async::Clock::now();
  for (const manifest::Entry& e : m.entries) {
    if (e.kind != manifest::Kind::File) continue;
    auto got = co_await receive_file(socket, *buffers, area, e, dest, m, bytes_done, last_progress);
    if (!got) co_return got;
  }
  auto got = co_await socket.receive_into(buffers->message);
  if (!got) co_return got.error();
  const auto& end = buffers->message;
  if (std::string_view(reinterpret_cast<const char*>(end.data()), end.size()) != kComplete)
    co_return KelmError::UnsupportedMessage;
  co_return error::success();
}

// The area's removal is file-system work too: it runs on the pool.
async::Task<void> discard(cache::Staging area) {
  auto drop = [a = std::move(area)]() mutable { cache::Staging gone = std::move(a); };
  (void)co_await async::spawn_blocking(std::move(drop));
}

}  // namespace

async::Task<Result<cache::Staging>> receive_selection(SecureSocket& socket, const transport::Destination& destination,
                                                      const network::protocol::Body::FileOffer& offer) {
  auto read = co_await read_manifest(socket);
  if (!read) co_return read.error();
  manifest::Manifest m = std::move(*read);
  if (auto valid = m.validate(socket.peer_id()); !valid) co_return valid.error();
  if (m.transfer_id != offer.transfer_id || m.event_id != offer.event_id) co_return KelmError::UnsupportedMessage;

  auto create = [dir = destination.cache_dir, copy = m] { return cache::Staging::create(dir, copy); };
  auto created = co_await async::spawn_blocking(std::move(create));
  if (!created) co_return KelmError::InvalidState;
  if (!*created) co_return created->error();
  cache::Staging area = std::move(**created);

  auto got = co_await receive_files(socket, area, m, destination);
  if (!got) {
    co_await discard(std::move(area));
    co_return got.error();
  }
  auto finish = [a = std::move(area)]() mutable { return cache::Staging::finish(std::move(a)); };
  auto finished = co_await async::spawn_blocking(std::move(finish));
  if (!finished) co_return KelmError::InvalidState;
  co_return std::move(*finished);
}

}  // namespace kelm::files::stream
