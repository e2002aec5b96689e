#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "files/stream/handoff.hpp"
#include "files/stream/stream.hpp"
#include "platform/async/thread.hpp"
#include "platform/crypto/crypto.hpp"

namespace kelm::files::stream {

namespace async = platform::async;
using error::KelmError;
using error::Result;
using error::Status;
using network::secure::BlockingSecureSocket;
using network::secure::ByteView;
using platform::noise::SecretBytes;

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

// A piece of the manifest or of a file's content: 1 to kPieceSize bytes, and
// no more than are still missing.
bool fits(const SecretBytes& piece, std::uint64_t missing) {
  return !piece.empty() && piece.size() <= kPieceSize && piece.size() <= missing;
}

// The manifest's bytes, in one mapping of the announced length, taken at once
// and given back to the system as the reading ends: nothing grows while the
// pieces arrive, and nothing of a hostile 32 MiB text stays resident.
class ManifestBuffer {
 public:
  explicit ManifestBuffer(std::size_t capacity) : capacity_(capacity) {
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) data_ = static_cast<char*>(p);
  }
  ManifestBuffer(const ManifestBuffer&) = delete;
  ManifestBuffer& operator=(const ManifestBuffer&) = delete;
  ~ManifestBuffer() {
    if (data_) ::munmap(data_, capacity_);
  }

  bool mapped() const noexcept { return data_ != nullptr; }
  std::size_t missing() const noexcept { return capacity_ - size_; }
  // At most missing() bytes.
  void append(const SecretBytes& piece) noexcept {
    std::memcpy(data_ + size_, piece.data(), piece.size());
    size_ += piece.size();
  }
  std::string_view text() const noexcept { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

Result<manifest::Manifest> read_manifest(BlockingSecureSocket& socket) {
  constexpr auto bad = KelmError::UnsupportedMessage;
  SecretBytes message;
  if (auto got = socket.receive_into(message); !got) return got.error();
  if (message.size() != 4) return bad;
  const std::uint32_t len = std::uint32_t(message[0]) | std::uint32_t(message[1]) << 8 |
                            std::uint32_t(message[2]) << 16 | std::uint32_t(message[3]) << 24;
  if (len < 1 || len > kMaxManifestBytes) return bad;
  ManifestBuffer json(len);
  if (!json.mapped()) return KelmError::InvalidState;
  while (json.missing() > 0) {
    if (auto got = socket.receive_into(message); !got) return got.error();
    if (!fits(message, json.missing())) return bad;
    json.append(message);
  }
  return manifest::Manifest::from_json(json.text());
}

// The transfer's own thread receives and decrypts while a second one writes
// and hashes what arrived before, each file made durable before the next one
// starts. A batch is a few pieces, so the threads meet once per batch; at
// most kBatches batches are in memory, in buffers kept for the whole transfer.
inline constexpr std::size_t kBatchPieces = 4;
inline constexpr std::size_t kBatches = 4;
inline constexpr std::uint64_t kWritebackBytes = 8 * 1048576;

// The next stretch of the stream, in order: pieces of the current file's
// content, or its digest (one piece), or the end; `status` set means the
// stream ends with it right after the good pieces.
struct WriteBatch {
  std::array<SecretBytes, kBatchPieces> pieces;
  std::size_t count = 0;
  std::uint64_t bytes = 0;
  Status status;
};

using Writes = detail::Handoff<WriteBatch>;

// Receives every file's content and digest, then the end text, handing each
// batch over as it fills. Stops at the first failure, which goes over as the
// last batch's status, or when the writer has stopped.
void receive_files(BlockingSecureSocket& socket, const manifest::Manifest& m, Writes& writes) {
  auto next = [&writes] {
    auto b = writes.take_free();
    if (b) {
      b->count = 0;
      b->bytes = 0;
      b->status = error::success();
    }
    return b;
  };
  // Hands a filled batch over: false when it ends the stream.
  auto hand_over = [&writes](std::unique_ptr<WriteBatch> b) {
    const bool failed = !b->status;
    writes.give_full(std::move(b));
    return !failed;
  };
  // One message as a batch of its own: a file's digest, or the end text.
  auto single = [&](bool end) {
    auto b = next();
    if (!b) return false;
    SecretBytes& message = b->pieces[0];
    b->status = socket.receive_into(message);
    if (b->status && end &&
        std::string_view(reinterpret_cast<const char*>(message.data()), message.size()) != kComplete)
      b->status = KelmError::UnsupportedMessage;
    if (b->status) b->count = 1;
    return hand_over(std::move(b));
  };
  for (const manifest::Entry& e : m.entries) {
    if (e.kind != manifest::Kind::File) continue;
    std::uint64_t remaining = e.size;
    while (remaining > 0) {
      auto b = next();
      if (!b) return;
      while (b->count < kBatchPieces && b->bytes < remaining) {
        SecretBytes& piece = b->pieces[b->count];
        if (auto got = socket.receive_into(piece); !got) {
          b->status = got;
          break;
        }
        if (!fits(piece, remaining - b->bytes)) {
          b->status = KelmError::UnsupportedMessage;
          break;
        }
        b->bytes += piece.size();
        ++b->count;
      }
      remaining -= b->bytes;
      if (!hand_over(std::move(b))) return;
    }
    if (!single(false)) return;
  }
  (void)single(true);
}

// What the writer needs besides the batches.
struct WriteContext {
  const cache::Staging& area;
  const manifest::Manifest& m;
  const transport::Destination& dest;
  const platform::system::Interrupt& interrupt;
  std::uint64_t bytes_done = 0;
  async::Clock::time_point last_progress;
};

// The writer's next batch; nullptr once the transfer is cancelled, even with
// batches still queued, or when the receiving side stopped without one, which
// only an interrupt or a failure of its own makes it do.
std::unique_ptr<WriteBatch> next_batch(Writes& writes, const WriteContext& c, Status& failure) {
  if (c.interrupt.fired()) {
    failure = KelmError::ConnectionInterrupted;
    return nullptr;
  }
  auto b = writes.take_full();
  if (!b) failure = c.interrupt.fired() ? KelmError::ConnectionInterrupted : KelmError::InvalidState;
  return b;
}

// One file: created in the area, every piece written and hashed, the digest
// checked, then made durable.
Status write_file(WriteContext& c, const manifest::Entry& entry, Writes& writes) {
  manifest::Handle file;
  try {
    auto created = c.area.create_file(entry.relative_path);
    if (!created) return KelmError::LocalFiles;
    file = std::move(*created);
  } catch (...) {
    return detail::blocking_failure(KelmError::LocalFiles);
  }
  const int fd = file.get();

  platform::crypto::Sha256 digest;
  std::uint64_t remaining = entry.size;
  std::uint64_t offset = 0, flushed = 0;  // bytes written, bytes sent to writeback
  Status failure;
  auto events = c.dest.events;
  while (remaining > 0) {
    auto b = next_batch(writes, c, failure);
    if (!b) return failure;
    for (std::size_t i = 0; i < b->count; ++i) {
      const ByteView piece(b->pieces[i].data(), b->pieces[i].size());
      if (!write_all(fd, piece.data(), piece.size())) return KelmError::LocalFiles;
      digest.update(piece);
      offset += piece.size();
    }
    if (!b->status) return b->status;
    // Starts writing back what is written so far, so the fsync at the end of
    // a large file does not begin with all of it still in memory. Only a
    // hint: the fsync checks the outcome.
    if (offset - flushed >= kWritebackBytes) {
      (void)::sync_file_range(fd, static_cast<off_t>(flushed), static_cast<off_t>(offset - flushed),
                              SYNC_FILE_RANGE_WRITE);
      flushed = offset;
    }
    remaining -= b->bytes;
    c.bytes_done += b->bytes;
    writes.give_free(std::move(b));
    const auto now = async::Clock::now();
    if (now - c.last_progress >= async::timing().file_progress) {
      transport::FileEvent ev{
          transport::FileEvent::Progress{c.dest.epoch, c.bytes_done, c.m.total_bytes, c.m.file_count}};
      (void)events.try_send(ev);
      c.last_progress = now;
    }
  }

  auto b = next_batch(writes, c, failure);
  if (!b) return failure;
  if (!b->status) return b->status;
  const SecretBytes& sum = b->pieces[0];
  const auto computed = digest.finish();
  if (sum.size() != kDigestSize || !std::equal(computed.begin(), computed.end(), sum.begin()))
    return KelmError::IdentityUnverified;
  if (entry.sha256 && *entry.sha256 != platform::crypto::hex(computed)) return KelmError::IdentityUnverified;
  writes.give_free(std::move(b));

  if (::fsync(fd) != 0) return KelmError::LocalFiles;
  return error::success();
}

// Every file in manifest order, then the end text's verdict.
Status write_files(WriteContext& c, Writes& writes) {
  for (const manifest::Entry& e : c.m.entries) {
    if (e.kind != manifest::Kind::File) continue;
    if (auto written = write_file(c, e, writes); !written) return written;
  }
  Status failure;
  auto b = next_batch(writes, c, failure);
  if (!b) return failure;
  return b->status;
}

Result<Unclaimed> receive_stream(BlockingSecureSocket& socket, const transport::Destination& destination,
                                 const network::protocol::Body::FileOffer& offer,
                                 const std::shared_ptr<platform::system::Interrupt>& interrupt) {
  auto read = read_manifest(socket);
  if (!read) return read.error();
  manifest::Manifest m = std::move(*read);
  if (auto valid = m.validate(socket.peer_id()); !valid) return valid.error();
  if (m.transfer_id != offer.transfer_id || m.event_id != offer.event_id) return KelmError::UnsupportedMessage;

  std::optional<cache::Staging> area;
  try {
    auto created = cache::Staging::create(destination.cache_dir, m);
    if (!created) return created.error();
    area.emplace(std::move(*created));
  } catch (...) {
    return detail::blocking_failure(KelmError::InvalidState);
  }

  WriteContext context{*area, m, destination, *interrupt, 0, async::Clock::now()};
  Status written = KelmError::InvalidState;
  {
    Writes writes(kBatches);
    detail::Helper<WriteBatch> writer(writes, "kelm-file-write", [&] {
      written = write_files(context, writes);
      // The receiving side may be waiting for a message that no longer
      // matters.
      if (!written) interrupt->fire();
    });
    receive_files(socket, m, writes);
  }
  // An unfinished area removes itself with everything in it.
  if (!written) return written.error();
  // A cancelled transfer is not finished, even with every file written.
  if (interrupt->fired()) return KelmError::ConnectionInterrupted;
  Result<cache::Staging> finished = KelmError::InvalidState;
  try {
    finished = cache::Staging::finish(std::move(*area));
  } catch (...) {
    return detail::blocking_failure(KelmError::InvalidState);
  }
  if (!finished) return finished.error();
  Unclaimed out(std::move(*finished));
  // Cancelled while it was renamed: the area goes with `out`.
  if (interrupt->fired()) return KelmError::ConnectionInterrupted;
  return out;
}

}  // namespace

async::Task<Result<Unclaimed>> receive_selection(network::secure::SecureSocket socket,
                                                 const transport::Destination& destination,
                                                 const network::protocol::Body::FileOffer& offer) {
  // Named, not a temporary inside the co_await (GCC 12 destroys those twice).
  auto job = [s = std::move(socket), &destination,
              &offer](const std::shared_ptr<platform::system::Interrupt>& interrupt) mutable -> Result<Unclaimed> {
    auto taken = BlockingSecureSocket::take(std::move(s), interrupt);
    if (!taken) return taken.error();
    auto received = receive_stream(*taken, destination, offer, interrupt);
    // What the manifest held (up to a few times its 32 MiB) went back to this
    // thread's heap, which keeps it resident unless told otherwise.
    ::malloc_trim(0);
    return received;
  };
  auto result = co_await async::run_on_thread("kelm-file-recv", std::move(job));
  if (!result) co_return KelmError::InvalidState;
  co_return std::move(*result);
}

}  // namespace kelm::files::stream
