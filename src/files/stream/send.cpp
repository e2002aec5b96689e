#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "files/stream/handoff.hpp"
#include "files/stream/stream.hpp"
#include "platform/async/thread.hpp"
#include "platform/crypto/crypto.hpp"

namespace kelm::files::stream {

namespace async = platform::async;
using error::KelmError;
using error::Status;
using network::secure::BlockingSecureSocket;
using network::secure::ByteView;

std::string request_line(std::string_view transfer_id, std::string_view token) {
  std::string line;
  line.reserve(transfer_id.size() + 1 + token.size());
  line.append(transfer_id).append(1, '\n').append(token);
  return line;
}

namespace {

ByteView bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Fills `out` completely from `fd` at `offset`; false on a read failure or an
// early end of file.
bool read_exact(int fd, std::uint8_t* out, std::size_t n, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// One thread reads and hashes the files while the transfer's own thread
// encrypts and sends what was read before: the two halves of the work take
// about as long, so each gets a core. A batch is a few pieces, so the threads
// meet once per batch and not per piece.
inline constexpr std::size_t kBatchPieces = 4;
inline constexpr std::size_t kBatchSize = kBatchPieces * kPieceSize;
inline constexpr std::size_t kBatches = 4;

// The next stretch of the stream, in order: content of the current file,
// then (on its last batch) its digest; or the error that ends the stream at
// this point; or the end of the files.
struct ReadBatch {
  std::vector<std::uint8_t> data = std::vector<std::uint8_t>(kBatchSize);
  std::size_t size = 0;
  std::optional<platform::crypto::Digest> digest;
  Status status;
  bool end = false;
};

using Reads = detail::Handoff<ReadBatch>;

// Each file is checked against its entry before any of its bytes go out,
// then read from its first byte through the selection's handle with a
// position of this transfer's own.
void read_files(const manifest::Selection& selection, Reads& reads) {
  auto stop_with = [&reads](std::unique_ptr<ReadBatch> b, Status status) {
    b->size = 0;
    b->digest.reset();
    b->status = status;
    reads.give_full(std::move(b));
  };
  for (const manifest::Entry& e : selection.manifest.entries) {
    if (e.kind != manifest::Kind::File) continue;
    auto b = reads.take_free();
    if (!b) return;
    auto it = selection.files.find(e.relative_path);
    if (it == selection.files.end() || !it->second) return stop_with(std::move(b), KelmError::InvalidState);
    const int fd = it->second.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != e.size)
      return stop_with(std::move(b), KelmError::LocalFiles);

    platform::crypto::Sha256 digest;
    std::uint64_t position = 0;
    for (;;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBatchSize, e.size - position));
      if (!read_exact(fd, b->data.data(), n, position)) return stop_with(std::move(b), KelmError::LocalFiles);
      digest.update(ByteView(b->data.data(), n));
      position += n;
      b->size = n;
      b->status = error::success();
      if (position == e.size) {
        b->digest = digest.finish();
        reads.give_full(std::move(b));
        break;
      }
      b->digest.reset();
      reads.give_full(std::move(b));
      b = reads.take_free();
      if (!b) return;
    }
  }
  auto b = reads.take_free();
  if (!b) return;
  b->size = 0;
  b->digest.reset();
  b->status = error::success();
  b->end = true;
  reads.give_full(std::move(b));
}

Status send_stream(BlockingSecureSocket& socket, const manifest::Selection& selection,
                   const platform::system::Interrupt& interrupt) {
  const manifest::Manifest& m = selection.manifest;
  auto json = m.to_json();
  if (!json || json->size() > kMaxManifestBytes) return KelmError::UnsupportedMessage;

  Reads reads(kBatches);
  detail::Helper<ReadBatch> reader(reads, "kelm-file-read", [&] { read_files(selection, reads); });

  const auto len = static_cast<std::uint32_t>(json->size());
  const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                                  static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24)};
  if (auto sent = socket.send_bytes(ByteView(prefix, 4)); !sent) return sent;
  for (std::size_t at = 0; at < json->size(); at += kPieceSize) {
    const std::size_t n = std::min(kPieceSize, json->size() - at);
    if (auto sent = socket.send_bytes(bytes(*json).subspan(at, n)); !sent) return sent;
  }

  for (;;) {
    auto b = reads.take_full();
    // The reader stops early only for an interrupt or an exception.
    if (!b) return interrupt.fired() ? KelmError::ConnectionInterrupted : KelmError::InvalidState;
    if (!b->status) return b->status;
    if (b->end) return socket.send_bytes(bytes(kComplete));
    const ByteView batch(b->data.data(), b->size);
    for (std::size_t at = 0; at < batch.size(); at += kPieceSize) {
      if (auto sent = socket.send_bytes(batch.subspan(at, std::min(kPieceSize, batch.size() - at))); !sent) return sent;
    }
    if (b->digest) {
      if (auto sent = socket.send_bytes(ByteView(b->digest->data(), b->digest->size())); !sent) return sent;
    }
    reads.give_free(std::move(b));
  }
}

}  // namespace

async::Task<Status> send_selection(network::secure::SecureSocket socket, const manifest::Selection& selection) {
  // Named, not a temporary inside the co_await (GCC 12 destroys those twice).
  auto job = [s = std::move(socket),
              &selection](const std::shared_ptr<platform::system::Interrupt>& interrupt) mutable -> Status {
    auto taken = BlockingSecureSocket::take(std::move(s), interrupt);
    if (!taken) return taken.error();
    return send_stream(*taken, selection, *interrupt);
  };
  auto result = co_await async::run_on_thread("kelm-file-send", std::move(job));
  if (!result) co_return KelmError::InvalidState;
  co_return *result;
}

}  // namespace kelm::files::stream
