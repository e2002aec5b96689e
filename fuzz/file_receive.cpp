// The receiving side of the file channel after its handshake: a scripted
// offering peer sends the input as messages over a real SecureSocket on
// loopback, and our side reads them into a staging area. The input is a run
// of messages, each a 16-bit little-endian length and that many bytes. Bit 0
// of the first byte puts a valid manifest (one folder, two files) first, so
// the fuzzer spends its time on file content, digests and the end text.
//
// Checked after every run: a refused transfer leaves nothing in the cache; a
// finished one is a ".ready" directory.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <stdlib.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "files/manifest/manifest.hpp"
#include "files/stream/stream.hpp"
#include "files/transport/transport.hpp"
#include "network/secure/secure_socket.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/executor.hpp"
#include "platform/async/timing.hpp"
#include "security/identity/identity.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using kelm::files::transport::Destination;
using kelm::files::transport::FileEvent;
using kelm::network::protocol::Body;
using kelm::network::secure::SecureSocket;
using kelm::platform::async::Task;
using kelm::platform::websocket::WebSocket;
using kelm::security::identity::Identity;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

namespace {

const Body::FileOffer kOffer{
    "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", std::string(64, 'e'), 0, 2, 70010};

struct World {
  std::shared_ptr<const Identity> offerer;
  std::shared_ptr<const Identity> receiver;
  fs::path root;
  std::string canned;  // length message and manifest text, framed
};

const Identity& make(const char* name, std::shared_ptr<const Identity>& out) {
  auto id = kelm::security::identity::generate(name);
  if (!id) std::abort();
  out = std::make_shared<const Identity>(std::move(id).value());
  return *out;
}

World& world() {
  static World* w = [] {
    auto t = kelm::platform::async::Timing{};
    t.idle_limit = 2s;
    t.handshake_step = 2s;
    t.send_limit = 2s;
    kelm::platform::async::set_timing(t);
    auto* w = new World;
    make("Offerer", w->offerer);
    make("Receiver", w->receiver);
    std::string tmpl = "/tmp/kelm-fuzz-receive-XXXXXX";
    w->root = mkdtemp(tmpl.data());
    kelm::files::manifest::Manifest m;
    m.transfer_id = kOffer.transfer_id;
    m.event_id = kOffer.event_id;
    m.source_device = w->offerer->device_id;
    m.top_level = {"f"};
    m.entries = {{"f", kelm::files::manifest::Kind::Directory, 0, std::nullopt},
                 {"f/a", kelm::files::manifest::Kind::File, 10, std::nullopt},
                 {"f/b", kelm::files::manifest::Kind::File, 70000, std::nullopt}};
    m.file_count = 2;
    m.total_bytes = 70010;
    const std::string json = m.to_json().value();
    auto frame = [&](std::string_view b) {
      w->canned.push_back(char(b.size() & 0xff));
      w->canned.push_back(char(b.size() >> 8));
      w->canned.append(b);
    };
    const std::uint32_t n = std::uint32_t(json.size());
    const char len[4] = {char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
    frame(std::string_view(len, 4));
    frame(json);
    return w;
  }();
  return *w;
}

std::vector<Bytes> messages(const std::uint8_t* data, std::size_t size) {
  std::vector<Bytes> out;
  std::size_t at = 0;
  while (at + 2 <= size) {
    std::size_t n = data[at] | std::size_t(data[at + 1]) << 8;
    at += 2;
    n = std::min(n, size - at);
    out.emplace_back(data + at, data + at + n);
    at += n;
  }
  return out;
}

tcp::socket cloexec_socket(const asio::any_io_executor& ex) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  tcp::socket s(ex);
  s.assign(tcp::v4(), fd);
  boost::system::error_code ignored;
  s.set_option(asio::socket_base::linger(true, 0), ignored);
  return s;
}

Task<void> offering_peer(tcp::acceptor& acceptor, const std::vector<Bytes>& script) {
  auto sock = co_await acceptor.async_accept(asio::use_awaitable);
  boost::system::error_code ignored;
  sock.set_option(asio::socket_base::linger(true, 0), ignored);
  auto ws = co_await WebSocket::server_upgrade(std::move(sock), 2s);
  if (!ws) co_return;
  auto secured = co_await SecureSocket::handshake_files(std::move(ws).value(), *world().offerer, false);
  if (!secured) co_return;
  for (const Bytes& b : script)
    if (!co_await secured.value().send_bytes(b)) co_return;
  secured.value().drop();
}

Task<bool> receiving(std::uint16_t port, const fs::path& cache) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = cloexec_socket(ex);
  co_await sock.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  // The connection itself is not under test: a machine too busy for the
  // handshake's limit only wastes the run.
  auto ws = co_await WebSocket::client_upgrade(std::move(sock), "x", "/files", 2s);
  if (!ws) co_return false;
  auto secured = co_await SecureSocket::handshake_files(std::move(ws).value(), *world().receiver, true);
  if (!secured) co_return false;
  auto [tx, rx] = kelm::platform::async::channel<FileEvent>(64);
  Destination d{world().offerer->device_id, "g", cache, world().receiver, tx, {}, 1, {127, 0, 0, 1}};
  auto r = co_await kelm::files::stream::receive_selection(std::move(secured.value()), d, kOffer);
  if (!r) co_return false;
  if (!r.value().finished() || r.value().path().extension() != ".ready") std::abort();
  co_return true;
}

Task<bool> one_run(const std::vector<Bytes>& script, const fs::path& cache) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  acceptor.assign(tcp::v4(), fd);
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acceptor.listen();
  const auto port = acceptor.local_endpoint().port();
  auto both = co_await (offering_peer(acceptor, script) && receiving(port, cache));
  co_return both;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  World& w = world();
  std::string input;
  if (data[0] & 1) input = w.canned;
  input.append(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto script = messages(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());

  const fs::path cache = w.root / "paste-cache";
  auto fut = asio::co_spawn(kelm::platform::async::new_strand(), one_run(script, cache), asio::use_future);
  const bool finished = fut.get();
  std::size_t left = 0;
  std::error_code ec;
  if (fs::is_directory(cache, ec))
    for (const auto& e : fs::directory_iterator(cache)) {
      (void)e;
      ++left;
    }
  // Nothing of a refused transfer remains; a finished one is its one area.
  if (left != (finished ? 1u : 0u)) std::abort();
  fs::remove_all(cache, ec);
  return 0;
}
