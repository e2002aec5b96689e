#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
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

// The stream's messages, one ahead: the next message is received while the
// current piece is written, so the network and the disk work side by side.
class Messages {
 public:
  explicit Messages(SecureSocket& socket) : socket_(socket) {}

  async::Task<Result<platform::noise::SecretBytes>> next() {
    if (ahead_) {
      auto m = std::move(*ahead_);
      ahead_.reset();
      co_return m;
    }
    co_return co_await socket_.receive_bytes();
  }

  // Runs `job` on the blocking pool while the following message arrives.
  template <class F>
  async::Task<bool> while_receiving(F job) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto work = async::spawn_blocking(std::move(job));
    auto receive = socket_.receive_bytes();
    auto [done, following] = co_await (std::move(work) && std::move(receive));
    ahead_.emplace(std::move(following));
    co_return done && *done;
  }

 private:
  SecureSocket& socket_;
  std::optional<Result<platform::noise::SecretBytes>> ahead_;
};

// One file: created in the area, every piece written and hashed, the digest
// checked, then made durable before the next file starts.
async::Task<Status> receive_file(Messages& messages, const cache::Staging& area, const manifest::Entry& entry,
                                 const transport::Destination& dest, const manifest::Manifest& m,
                                 std::uint64_t& bytes_done, async::Clock::time_point& last_progress) {
  const std::string& rel = entry.relative_path;
  auto create = [&area, &rel] { return area.create_file(rel); };
  auto created = co_await async::spawn_blocking(std::move(create));
  if (!created || !*created) co_return KelmError::LocalFiles;
  manifest::Handle file = std::move(**created);
  const int fd = file.get();

  platform::crypto::Sha256 digest;
  std::uint64_t remaining = entry.size;
  while (remaining > 0) {
    auto piece = co_await messages.next();
    if (!piece) co_return piece.error();
    if (piece->empty() || piece->size() > kPieceSize || piece->size() > remaining)
      co_return KelmError::UnsupportedMessage;
    auto write = [fd, &piece, &digest] {
      if (!write_all(fd, piece->data(), piece->size())) return false;
      digest.update(ByteView(piece->data(), piece->size()));
      return true;
    };
    if (!co_await messages.while_receiving(std::move(write))) co_return KelmError::LocalFiles;
    remaining -= piece->size();
    bytes_done += piece->size();
    const auto now = async::Clock::now();
    if (now - last_progress >= async::timing().file_progress) {
      transport::FileEvent ev{transport::FileEvent::Progress{dest.epoch, bytes_done, m.total_bytes, m.file_count}};
      auto events = dest.events;
      (void)events.try_send(ev);
      last_progress = now;
    }
  }

  auto sum = co_await messages.next();
  if (!sum) co_return sum.error();
  const auto computed = digest.finish();
  if (sum->size() != kDigestSize || !std::equal(computed.begin(), computed.end(), sum->begin()))
    co_return KelmError::IdentityUnverified;
  if (entry.sha256 && *entry.sha256 != platform::crypto::hex(computed)) co_return KelmError::IdentityUnverified;

  auto sync = [fd] { return ::fsync(fd) == 0; };
  auto synced = co_await async::spawn_blocking(std::move(sync));
  if (!synced || !*synced) co_return KelmError::LocalFiles;
  co_return error::success();
}

async::Task<Status> receive_files(SecureSocket& socket, const cache::Staging& area, const manifest::Manifest& m,
                                  const transport::Destination& dest) {
  Messages messages(socket);
  std::uint64_t bytes_done = 0;
  auto last_progress = async::Clock::now();
  for (const manifest::Entry& e : m.entries) {
    if (e.kind != manifest::Kind::File) continue;
    auto got = co_await receive_file(messages, area, e, dest, m, bytes_done, last_progress);
    if (!got) co_return got;
  }
  auto end = co_await messages.next();
  if (!end) co_return end.error();
  if (std::string_view(reinterpret_cast<const char*>(end->data()), end->size()) != kComplete)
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
