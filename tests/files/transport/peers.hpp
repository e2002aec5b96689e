#pragma once

// Both ends of the file channel for tests: a real offering side and a real
// receiving side, plus scripted peers built on the real SecureSocket that
// play either role with chosen bytes.

#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/cache/staging.hpp"
#include "files/manifest/selection.hpp"
#include "files/stream/stream.hpp"
#include "files/transport/transport.hpp"
#include "network/secure/loopback.hpp"
#include "network/secure/secure_socket.hpp"
#include "platform/async/channel.hpp"
#include "platform/crypto/crypto.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace kelm::test::files {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace async = platform::async;
namespace transport = kelm::files::transport;
namespace manifest = kelm::files::manifest;
namespace stream = kelm::files::stream;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using error::KelmError;
using error::Result;
using error::Status;
using network::protocol::Body;
using network::secure::SecureSocket;
using network::session::Control;
using platform::async::Task;
using platform::websocket::WebSocket;
using security::identity::Identity;
using transport::FileEvent;

// Short limits, with an accept window long enough for a handshake under a
// sanitizer after two connections that each use up their whole time.
class FilesTiming : public ::testing::Environment {
 public:
  void SetUp() override {
    auto t = async::Timing{}.scaled_down(10);
    t.offer_accept = std::chrono::seconds(4);
    t.file_progress = std::chrono::milliseconds(200);
    async::set_timing(t);
  }
};

inline std::shared_ptr<const Identity> identity(const char* name) {
  auto id = security::identity::generate(name);
  if (!id) throw std::runtime_error("identity");
  return std::make_shared<const Identity>(std::move(*id));
}

inline constexpr transport::Ipv4 kLoopback{127, 0, 0, 1};

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes le32(std::uint32_t v) {
  return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}
inline Bytes digest_of(const Bytes& b) {
  auto d = platform::crypto::sha256(std::span<const std::uint8_t>(b.data(), b.size()));
  return Bytes(d.begin(), d.end());
}

inline void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every name in the cache directory (empty when it does not exist).
inline std::vector<std::string> cache_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Descriptors of this process that a started program would inherit.
inline std::vector<int> all_inheritable_fds() {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    if (fd <= 2) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) out.push_back(fd);
  }
  return out;
}

// Whatever the test program itself was started with.
inline const std::vector<int> kInheritedAtStart = all_inheritable_fds();

// Inheritable descriptors opened since the program started.
inline std::vector<int> inheritable_fds() {
  std::vector<int> out;
  for (int fd : all_inheritable_fds())
    if (std::find(kInheritedAtStart.begin(), kInheritedAtStart.end(), fd) == kInheritedAtStart.end()) out.push_back(fd);
  return out;
}

// No descriptor can be opened in this program while it lives, so the next
// thing that needs one fails as it would with every descriptor in use.
struct NoDescriptorsLeft {
  rlimit before{};
  NoDescriptorsLeft() {
    ::getrlimit(RLIMIT_NOFILE, &before);
    rlimit none = before;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_NOFILE, &none);
  }
  NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
  NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;
  ~NoDescriptorsLeft() { ::setrlimit(RLIMIT_NOFILE, &before); }
};

// A task's outcome through a channel, so tests can run it beside others.
template <class T>
Task<void> into(Task<T> task, std::shared_ptr<std::optional<T>> out) {
  *out = co_await std::move(task);
}

inline Task<void> sleep(async::Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A connection accepted on a loopback listener, then upgraded and
// authenticated as the offering side.
struct ScriptedOffer {
  tcp::acceptor acceptor;
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

inline Task<Result<SecureSocket>> accept_secured(tcp::acceptor& acceptor, const Identity& as) {
  auto sock = co_await acceptor.async_accept(asio::use_awaitable);
  ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
  auto ws = co_await WebSocket::server_upgrade(std::move(sock), async::timing().handshake_step);
  if (!ws) co_return ws.error();
  co_return co_await SecureSocket::handshake_files(std::move(*ws), as, false);
}

// Dials a file listener as the receiving side would, from `from` (an
// address of the loopback network).
inline Task<Result<SecureSocket>> dial_secured(std::uint16_t port, const Identity& as,
                                               asio::ip::address_v4 from = asio::ip::address_v4::loopback()) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = cloexec_socket(ex);
  sock.bind(tcp::endpoint(from, 0));
  co_await sock.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  auto ws = co_await WebSocket::client_upgrade(std::move(sock), "x", "/files", async::timing().handshake_step);
  if (!ws) co_return ws.error();
  co_return co_await SecureSocket::handshake_files(std::move(*ws), as, true);
}

inline Task<Status> send(SecureSocket& s, const Bytes& b) { co_return co_await s.send_bytes(b); }

// Every message until the connection ends.
inline Task<std::vector<Bytes>> drain(SecureSocket& s) {
  std::vector<Bytes> out;
  for (;;) {
    auto m = co_await s.receive_bytes();
    if (!m) break;
    out.emplace_back(m->begin(), m->end());
  }
  co_return out;
}

}  // namespace kelm::test::files
