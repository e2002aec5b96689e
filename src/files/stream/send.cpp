#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "files/stream/stream.hpp"
#include "platform/async/blocking.hpp"
#include "platform/crypto/crypto.hpp"

namespace kelm::files::stream {

namespace async = platform::async;
using error::KelmError;
using error::Status;
using network::secure::ByteView;

std::string request_line(std::string_view transfer_id, std::string_view token) {
  std::string line;
  line.reserve(transfer_id.size() + 1 + token.size());
  line.append(transfer_id).append(1, '\n').append(token);
  return line;
}

namespace {

using namespace boost::asio::experimental::awaitable_operators;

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

}  // namespace

async::Task<Status> send_selection(network::secure::SecureSocket& socket, const manifest::Selection& selection) {
  const manifest::Manifest& m = selection.manifest;
  auto json = m.to_json();
  if (!json || json->size() > kMaxManifestBytes) co_return KelmError::UnsupportedMessage;

  const auto len = static_cast<std::uint32_t>(json->size());
  const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                                  static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24)};
  auto sent = co_await socket.send_bytes(ByteView(prefix, 4));
  if (!sent) co_return sent;
  for (std::size_t at = 0; at < json->size(); at += kPieceSize) {
    const std::size_t n = std::min(kPieceSize, json->size() - at);
    sent = co_await socket.send_bytes(bytes(*json).subspan(at, n));
    if (!sent) co_return sent;
  }

  std::vector<std::uint8_t> buffers[2] = {std::vector<std::uint8_t>(kPieceSize), std::vector<std::uint8_t>(kPieceSize)};
  for (const manifest::Entry& e : m.entries) {
    if (e.kind != manifest::Kind::File) continue;
    auto it = selection.files.find(e.relative_path);
    if (it == selection.files.end() || !it->second) co_return KelmError::InvalidState;
    const int fd = it->second.get();

    // The file must still be what the manifest announces before any of its
    // bytes go out.
    const std::uint64_t size = e.size;
    auto check = [fd, size] {
      struct stat st {};
      return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
    };
    auto same = co_await async::spawn_blocking(std::move(check));
    if (!same || !*same) co_return KelmError::LocalFiles;

    // Two buffers: the next piece is read and hashed while the current one
    // is encrypted and sent.
    platform::crypto::Sha256 digest;
    std::uint64_t position = 0;
    std::size_t current = 0;
    auto read_piece = [&](std::size_t into) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceSize, size - position));
      auto read = [fd, n, at = position, buf = buffers[into].data(), &digest] {
        if (!read_exact(fd, buf, n, at)) return false;
        digest.update(ByteView(buf, n));
        return true;
      };
      position += n;
      return read;
    };
    std::size_t have = 0;  // bytes in buffers[current]
    if (position < size) {
      have = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceSize, size));
      auto first = read_piece(current);
      auto filled = co_await async::spawn_blocking(std::move(first));
      if (!filled || !*filled) co_return KelmError::LocalFiles;
    }
    while (have > 0) {
      const ByteView piece(buffers[current].data(), have);
      if (position < size) {
        const std::size_t next_have = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceSize, size - position));
        auto next = read_piece(1 - current);
        auto reading = async::spawn_blocking(std::move(next));
        auto sending = socket.send_bytes(piece);
        auto [filled, result] = co_await (std::move(reading) && std::move(sending));
        if (!result) co_return result;
        if (!filled || !*filled) co_return KelmError::LocalFiles;
        current = 1 - current;
        have = next_have;
      } else {
        sent = co_await socket.send_bytes(piece);
        if (!sent) co_return sent;
        have = 0;
      }
    }
    const auto d = digest.finish();
    sent = co_await socket.send_bytes(ByteView(d.data(), d.size()));
    if (!sent) co_return sent;
  }
  co_return co_await socket.send_bytes(bytes(kComplete));
}

}  // namespace kelm::files::stream
