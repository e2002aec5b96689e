// The receiving side against a scripted offering peer that sends chosen
// bytes over a real SecureSocket.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <iostream>
#include <functional>
#include <mutex>
#include <thread>
#include <map>
#include <variant>

#include "platform/async/cancellable.hpp"

#include "peers.hpp"

namespace kelm::test::files {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using manifest::Kind;
using manifest::Manifest;

const auto* const kTiming = ::testing::AddGlobalTestEnvironment(new FilesTiming);

// Tests that fill a tiny file system mount it in a mount namespace of this
// program's own, made before any thread starts, so nothing outside it ever
// sees the mount. Without the privilege to do so those tests are skipped.
const bool kPrivateMounts = [] {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();

// A tmpfs of `options` at `at`, unmounted with everything in it at the end.
class SmallDisk {
 public:
  SmallDisk(fs::path at, const char* options) : at_(std::move(at)) {
    fs::create_directories(at_);
    mounted_ = kPrivateMounts && ::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) == 0;
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

  // Takes every inode that is left: no file can be created any more.
  void exhaust_inodes() const {
    for (int i = 0; i < 100000; ++i) {
      const int fd =
          ::open((at_ / ("ballast-" + std::to_string(i))).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
      if (fd < 0) break;
      ::close(fd);
    }
  }
  // Takes every block that is left: no file can grow any more.
  void exhaust_blocks() const {
    const int fd = ::open((at_ / "ballast").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::vector<char> chunk(65536, 'b');
    for (std::size_t n : {chunk.size(), std::size_t(1)})
      while (::write(fd, chunk.data(), n) > 0) {
      }
    ::close(fd);
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// One step of the scripted peer: a message to send, a pause, closing the
// connection at once, a message that cannot be decrypted or is not binary,
// or something done or awaited between two messages.
struct Drop {};
struct Tampered {
  Bytes plain;  // sealed, then one bit of the ciphertext flipped
};
struct Text {
  Bytes plain;  // sent as it is in a WebSocket text message
};
struct Call {
  std::function<void()> run;
};
struct Until {
  std::function<bool()> holds;  // polled, for at most 10 s
};
struct Hold {};  // says nothing until the receiver hangs up (at most 10 s)
using Step = std::variant<Bytes, async::Duration, Drop, Tampered, Text, Call, Until, Hold>;
using Script = std::vector<Step>;

// How the scripted peer meets the connection before it plays its script.
enum class Opening {
  Honest,           // upgrade, handshake on the file channel's prologue, request line
  Silent,           // accepts and never answers the upgrade
  PlainHttp,        // answers the upgrade request as a web server would
  NotHttp,          // answers with another protocol's greeting
  JunkHandshake,    // answers the first handshake message with junk
  HugeHandshake,    // ... with a message over the handshake's limit
  ControlPrologue,  // handshakes as the control channel does
};

using RawStream = boost::beast::websocket::stream<tcp::socket>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Task<void> wait_for_hang_up(tcp::socket& s) {
  std::array<char, 512> buf{};
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (ec) co_return;
  }
}

Task<std::optional<Bytes>> read_message(RawStream& ws) {
  boost::beast::flat_buffer buf;
  auto [ec, n] = co_await ws.async_read(buf, kTuple);
  if (ec) co_return std::nullopt;
  const auto* p = static_cast<const std::uint8_t*>(buf.cdata().data());
  co_return Bytes(p, p + buf.cdata().size());
}

Task<bool> write_message(RawStream& ws, const Bytes& b, bool text = false) {
  ws.text(text);
  auto [ec, n] = co_await ws.async_write(asio::buffer(b), kTuple);
  co_return !ec;
}

network::secure::ByteView view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Outcome {
  std::optional<FileEvent::Received> received;
  std::vector<FileEvent::Progress> progress;
  std::string request;
  std::optional<async::Clock::time_point> finished;  // when the receiving side returned
};

// Which threads removed staging areas, recorded by the cache's test hook;
// with `slow`, each removal first takes a second, as a large area does.
class Removals {
 public:
  explicit Removals(bool slow = false) {
    std::lock_guard lock(m());
    threads().clear();
    slow_() = slow;
    kelm::files::cache::detail::observe_removals(&observe);
  }
  Removals(const Removals&) = delete;
  Removals& operator=(const Removals&) = delete;
  ~Removals() { kelm::files::cache::detail::observe_removals(nullptr); }

  static std::vector<std::string> threads_seen() {
    std::lock_guard lock(m());
    return threads();
  }
  static std::size_t count() { return threads_seen().size(); }

 private:
  static void observe(const fs::path&) {
    std::array<char, 16> name{};
    ::pthread_getname_np(::pthread_self(), name.data(), name.size());
    bool slow = false;
    {
      std::lock_guard lock(m());
      slow = slow_();
    }
    if (slow) std::this_thread::sleep_for(1s);
    std::lock_guard lock(m());
    threads().emplace_back(name.data());
  }
  static std::mutex& m() {
    static std::mutex mu;
    return mu;
  }
  static std::vector<std::string>& threads() {
    static std::vector<std::string> t;
    return t;
  }
  static bool& slow_() {
    static bool s = false;
    return s;
  }
};

// The cache's names once no removal is left to run (at most 10 s).
std::vector<std::string> settled_names(const fs::path& cache) {
  const auto until = async::Clock::now() + 10s;
  while (!cache_names(cache).empty() && async::Clock::now() < until) std::this_thread::sleep_for(10ms);
  return cache_names(cache);
}

class ReceiveTest : public ::testing::Test {
 protected:
  std::shared_ptr<const Identity> alpha = identity("Alpha");  // offers
  std::shared_ptr<const Identity> beta = identity("Beta");    // receives
  TempDir dir;
  fs::path cache = dir / "paste-cache";
  Body::FileOffer offer{
      "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", std::string(64, 'e'), 0, 0, 0};
  std::map<std::string, Bytes> contents;
  std::function<void()> at_first_pause;  // runs while the receiver is mid-file
  Opening opening = Opening::Honest;
  std::function<void()> mid_handshake;  // runs before the peer's handshake answer
  // With room for no event at all, a finished transfer waits for room until
  // it is cancelled.
  bool events_full = false;
  // The transfer's token, and the files token the runtime races the whole
  // receive against; new for each exchange.
  async::CancellationToken transfer_token, files_token;

  Manifest tree() {
    contents = {{"top/a.txt", bytes("hello\n")},
                {"top/empty", {}},
                {"top/sub/big.bin", Bytes(200000)},
                {"top/\u00e9t\u00e9 d\u2019hiver.txt", bytes("x")}};
    for (std::size_t i = 0; i < contents["top/sub/big.bin"].size(); ++i)
      contents["top/sub/big.bin"][i] = std::uint8_t(i * 7 + i / 251);
    Manifest m;
    m.transfer_id = offer.transfer_id;
    m.event_id = offer.event_id;
    m.source_device = alpha->device_id;
    m.top_level = {"top"};
    m.entries = {{"top", Kind::Directory, 0, std::nullopt}};
    for (const auto& [path, data] : contents) m.entries.push_back({path, Kind::File, data.size(), std::nullopt});
    m.entries.push_back({"top/sub", Kind::Directory, 0, std::nullopt});
    std::stable_sort(m.entries.begin(), m.entries.end(),
                     [](const auto& a, const auto& b) { return a.relative_path < b.relative_path; });
    m.file_count = contents.size();
    for (const auto& [p, d] : contents) m.total_bytes += d.size();
    return m;
  }

  static Script manifest_messages(const std::string& json) {
    Script s{le32(std::uint32_t(json.size()))};
    for (std::size_t at = 0; at < json.size(); at += stream::kPieceSize)
      s.push_back(bytes(std::string_view(json).substr(at, stream::kPieceSize)));
    return s;
  }

  // The stream an honest offering side would send for `m`.
  Script honest(const Manifest& m) {
    Script s = manifest_messages(*m.to_json());
    for (const auto& e : m.entries) {
      if (e.kind != Kind::File) continue;
      const Bytes& data = contents.at(e.relative_path);
      for (std::size_t at = 0; at < data.size(); at += stream::kPieceSize)
        s.push_back(Bytes(data.begin() + at, data.begin() + std::min(data.size(), at + stream::kPieceSize)));
      s.push_back(digest_of(data));
    }
    s.push_back(bytes("selection.complete"));
    return s;
  }

  // Index of the first message of `good` that has `size` bytes.
  static std::size_t first_of_size(const Script& good, std::size_t size) {
    std::size_t i = 0;
    while (!(std::holds_alternative<Bytes>(good[i]) && std::get<Bytes>(good[i]).size() == size)) ++i;
    return i;
  }

  // The file channel's handshake as the responder, on the prologue the
  // opening asks for; nullopt once the opening has misbehaved instead.
  Task<std::optional<platform::noise::Transport>> handshake(RawStream& ws, const Identity& as) {
    const std::string_view prologue =
        opening == Opening::ControlPrologue ? network::secure::kControlPrologue : network::secure::kFilesPrologue;
    auto state = network::secure::builder_with_prologue(as, false, view(prologue));
    if (!state) co_return std::nullopt;
    auto first = co_await read_message(ws);
    if (!first || !state->read_message(*first).ok()) co_return std::nullopt;
    if (mid_handshake) mid_handshake();
    if (opening == Opening::JunkHandshake || opening == Opening::HugeHandshake) {
      co_await write_message(ws, Bytes(opening == Opening::JunkHandshake ? 96 : 1025, 0x42));
      co_return std::nullopt;
    }
    auto second = state->write_message({});
    if (!second || !co_await write_message(ws, *second)) co_return std::nullopt;
    auto third = co_await read_message(ws);
    if (!third || !state->read_message(*third).ok()) co_return std::nullopt;
    auto transport = state->into_transport();
    if (!transport) co_return std::nullopt;
    co_return std::move(*transport);
  }

  Task<void> play(RawStream& ws, platform::noise::Transport& transport, const Script& script) {
    for (const Step& step : script) {
      if (const auto* b = std::get_if<Bytes>(&step)) {
        auto sealed = transport.encrypt(*b);
        if (!sealed || !co_await write_message(ws, *sealed)) co_return;
      } else if (const auto* t = std::get_if<Tampered>(&step)) {
        auto sealed = transport.encrypt(t->plain);
        if (!sealed) co_return;
        (*sealed)[sealed->size() / 2] ^= 0x10;
        if (!co_await write_message(ws, *sealed)) co_return;
      } else if (const auto* x = std::get_if<Text>(&step)) {
        if (!co_await write_message(ws, x->plain, true)) co_return;
      } else if (const auto* d = std::get_if<async::Duration>(&step)) {
        co_await sleep(*d);
        if (at_first_pause) std::exchange(at_first_pause, nullptr)();
      } else if (const auto* c = std::get_if<Call>(&step)) {
        c->run();
      } else if (const auto* u = std::get_if<Until>(&step)) {
        const auto until = async::Clock::now() + 10s;
        while (!u->holds() && async::Clock::now() < until) co_await sleep(10ms);
        EXPECT_TRUE(u->holds()) << "the receiver never got that far";
      } else if (std::holds_alternative<Hold>(step)) {
        (void)co_await (read_message(ws) || sleep(10s));
        co_return;
      } else {
        ws.next_layer().close();
        co_return;
      }
    }
    while (co_await read_message(ws)) {
    }  // until the receiver closes
  }

  Task<void> peer(tcp::acceptor& acceptor, const Script& script, const Identity& as, std::string& request) {
    auto [accepted, sock] = co_await acceptor.async_accept(kTuple);
    if (accepted) co_return;
    ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
    if (opening == Opening::Silent) co_return co_await wait_for_hang_up(sock);
    if (opening == Opening::PlainHttp || opening == Opening::NotHttp) {
      asio::streambuf upgrade;
      auto [read, n] = co_await asio::async_read_until(sock, upgrade, "\r\n\r\n", kTuple);
      if (read) co_return;
      const std::string_view answer = opening == Opening::PlainHttp
                                          ? "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2\r\n\r\nhi"
                                          : "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n";
      (void)co_await asio::async_write(sock, asio::buffer(answer), kTuple);
      co_return co_await wait_for_hang_up(sock);
    }
    RawStream ws(std::move(sock));
    ws.auto_fragment(false);
    ws.read_message_max(1 << 20);
    auto [upgraded] = co_await ws.async_accept(kTuple);
    if (upgraded) co_return;
    auto transport = co_await handshake(ws, as);
    if (!transport) {
      while (co_await read_message(ws)) {
      }
      co_return;
    }
    auto line = co_await read_message(ws);
    if (!line) co_return;
    auto plain = transport->decrypt(*line);
    if (!plain) co_return;
    request.assign(plain->begin(), plain->end());
    co_await play(ws, *transport, script);
  }

  // The receiving side as the runtime runs it: the files token cancels the
  // transfer's token.
  Task<void> receive_timed(transport::Destination d, Body::FileOffer o, Outcome& out) {
    const auto stale = files_token.on_cancel([t = d.token] { t.cancel(); });
    co_await transport::receive(std::move(d), std::move(o));
    out.finished = async::Clock::now();
  }

  // Ticks on the io worker until the receiving side has returned and an area
  // was removed (at most 10 s): the longest gap between two ticks.
  Task<void> watch_worker(const Outcome& out, async::Duration& worst) {
    const auto until = async::Clock::now() + 10s;
    auto last = async::Clock::now();
    while (async::Clock::now() < until && !(out.finished && Removals::count() > 0)) {
      co_await sleep(20ms);
      const auto now = async::Clock::now();
      worst = std::max(worst, now - last);
      last = now;
    }
  }

  Task<void> canceller(async::CancellationToken token, async::Duration after) {
    co_await sleep(after);
    token.cancel();
  }

  // Runs the receiving side against the scripted peer; with `worst`, also
  // watches the io worker meanwhile.
  Outcome exchange(const Script& script, const Identity* as = nullptr,
                   std::optional<async::Duration> cancel_after = std::nullopt, async::Duration* worst = nullptr) {
    Outcome out;
    transfer_token = {};
    files_token = {};
    run([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto acceptor = loopback_acceptor(ex);
      Body::FileOffer o = offer;
      o.port = acceptor.local_endpoint().port();
      auto [tx, rx] = async::channel<FileEvent>(events_full ? 1 : 64);
      if (events_full) tx.try_send(FileEvent{FileEvent::Progress{99, 0, 0, 0}});
      transport::Destination d{alpha->device_id, "gen-1", cache, beta, tx, transfer_token, 7, kLoopback};
      tx.reset();
      if (cancel_after) {
        co_await (peer(acceptor, script, as ? *as : *alpha, out.request) && receive_timed(d, o, out) &&
                  canceller(transfer_token, *cancel_after));
      } else if (worst) {
        co_await (peer(acceptor, script, as ? *as : *alpha, out.request) && receive_timed(d, o, out) &&
                  watch_worker(out, *worst));
      } else {
        co_await (peer(acceptor, script, as ? *as : *alpha, out.request) && receive_timed(d, o, out));
      }
      d = {};
      while (auto ev = rx.try_receive()) {
        std::visit(
            [&](auto& e) {
              using E = std::decay_t<decltype(e)>;
              if constexpr (std::is_same_v<E, FileEvent::Received>) {
                out.received = std::move(e);
              } else if constexpr (std::is_same_v<E, FileEvent::Progress>) {
                if (e.epoch != 99) out.progress.push_back(e);
              } else {
                ADD_FAILURE() << "unexpected event";
              }
            },
            ev->value);
      }
    }());
    return out;
  }

  // The transfer failed with `error`, reported once, and left no staging
  // directory behind.
  void expect_refused(const Outcome& out, KelmError error, const std::string& what) {
    ASSERT_TRUE(out.received.has_value()) << what;
    const auto& r = *out.received;
    ASSERT_FALSE(r.result.ok()) << what;
    EXPECT_EQ(r.result.error(), error) << what;
    EXPECT_EQ(r.device_id, alpha->device_id);
    EXPECT_EQ(r.generation, "gen-1");
    EXPECT_EQ(r.event_id, offer.event_id);
    EXPECT_EQ(r.transfer_id, offer.transfer_id);
    EXPECT_EQ(r.epoch, 7u);
    EXPECT_TRUE(cache_names(cache).empty()) << what;
  }
};

TEST_F(ReceiveTest, StagesAnHonestStreamByteForByte) {
  const Manifest m = tree();
  auto out = exchange(honest(m));
  EXPECT_EQ(out.request, offer.transfer_id + "\n" + offer.token);
  ASSERT_TRUE(out.received && out.received->result.ok());
  const auto& area = *out.received->result.value();
  EXPECT_TRUE(area.finished());
  EXPECT_EQ(area.path().extension(), ".ready");
  EXPECT_EQ(area.path().parent_path(), cache);
  EXPECT_EQ(area.top_level(), std::vector<fs::path>{area.path() / "top"});
  for (const auto& [rel, data] : contents)
    EXPECT_EQ(read_file(area.path() / rel), std::string(data.begin(), data.end())) << rel;
  EXPECT_TRUE(fs::is_directory(area.path() / "top/sub"));
  EXPECT_EQ(cache_names(cache).size(), 1u);
  // Progress is paced by time, so a slow machine may report some; none of it
  // may claim more than the selection holds.
  for (const auto& p : out.progress) EXPECT_LE(p.bytes_done, p.total_bytes);
}

TEST_F(ReceiveTest, OnlyDirectoriesFinishWithoutContent) {
  Manifest m;
  m.transfer_id = offer.transfer_id;
  m.event_id = offer.event_id;
  m.source_device = alpha->device_id;
  m.top_level = {"a", "b"};
  m.entries = {{"a", Kind::Directory, 0, std::nullopt},
               {"a/x", Kind::Directory, 0, std::nullopt},
               {"b", Kind::Directory, 0, std::nullopt}};
  Script s = manifest_messages(*m.to_json());
  s.push_back(bytes("selection.complete"));
  auto out = exchange(s);
  ASSERT_TRUE(out.received && out.received->result.ok());
  EXPECT_TRUE(fs::is_directory(out.received->result.value()->path() / "a/x"));
}

TEST_F(ReceiveTest, ReportsProgressWhileContentArrives) {
  const Manifest m = tree();
  Script s = honest(m);
  // Pause before each of the big file's last pieces.
  Script paced;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (const auto* b = std::get_if<Bytes>(&s[i]); b && b->size() == stream::kPieceSize) paced.push_back(250ms);
    paced.push_back(s[i]);
  }
  // Mid-file the receiver holds its socket, the staging directories and the
  // file being written: none of them may leak into a started program.
  std::optional<std::vector<int>> leaked;
  at_first_pause = [&] { leaked = inheritable_fds(); };
  auto out = exchange(paced);
  ASSERT_TRUE(leaked.has_value());
  EXPECT_EQ(*leaked, std::vector<int>{});
  ASSERT_TRUE(out.received && out.received->result.ok());
  ASSERT_FALSE(out.progress.empty());
  for (const auto& p : out.progress) {
    EXPECT_EQ(p.epoch, 7u);
    EXPECT_EQ(p.total_bytes, m.total_bytes);
    EXPECT_EQ(p.file_count, m.file_count);
    EXPECT_LE(p.bytes_done, m.total_bytes);
  }
  for (std::size_t i = 1; i < out.progress.size(); ++i)
    EXPECT_GT(out.progress[i].bytes_done, out.progress[i - 1].bytes_done);
}

TEST_F(ReceiveTest, RefusesEveryRowOfTheFailureTable) {
  const Manifest m = tree();
  const std::string json = *m.to_json();
  const Script good = honest(m);
  // Index of the first content message of big.bin in `good`.
  std::size_t big = 0;
  while (!(std::holds_alternative<Bytes>(good[big]) && std::get<Bytes>(good[big]).size() == stream::kPieceSize)) ++big;

  auto with_manifest = [&](const std::function<void(Manifest&)>& change) {
    Manifest other = m;
    change(other);
    Script s = manifest_messages(*other.to_json());
    s.insert(s.end(), good.begin() + (manifest_messages(json).size()), good.end());
    return s;
  };
  auto replaced = [&](std::size_t at, std::vector<Step> with, std::size_t count = 1) {
    Script s = good;
    s.erase(s.begin() + at, s.begin() + at + count);
    s.insert(s.begin() + at, with.begin(), with.end());
    return s;
  };
  auto until = [&](std::size_t at) {
    Script s(good.begin(), good.begin() + at);
    s.push_back(Drop{});
    return s;
  };
  const std::size_t last = good.size() - 1;
  // The digest right after big.bin's content.
  std::size_t big_digest = big;
  while (std::get<Bytes>(good[big_digest]).size() != 32) ++big_digest;
  Bytes wrong_digest = std::get<Bytes>(good[big_digest]);
  wrong_digest[0] ^= 1;

  struct Row {
    std::string name;
    Script script;
    KelmError error;
  };
  const std::vector<Row> rows = {
      {"length of 5 bytes", {Bytes{1, 0, 0, 0, 0}}, KelmError::UnsupportedMessage},
      {"length 0", {le32(0)}, KelmError::UnsupportedMessage},
      {"length 33554433", {le32(33554433)}, KelmError::UnsupportedMessage},
      {"length 33554432 is read, then the peer goes",
       {le32(33554432), bytes("{"), Drop{}},
       KelmError::ConnectionInterrupted},
      {"empty manifest part", {le32(10), Bytes{}}, KelmError::UnsupportedMessage},
      {"manifest part of 61441 bytes", {le32(70000), Bytes(61441, ' ')}, KelmError::UnsupportedMessage},
      {"part past the announced length",
       {le32(std::uint32_t(json.size() - 1)), bytes(json)},
       KelmError::UnsupportedMessage},
      {"unreadable JSON", {le32(5), bytes("{bad}")}, KelmError::UnsupportedMessage},
      {"unknown key", manifest_messages(json.substr(0, json.size() - 1) + ",\"mode\":1}"),
       KelmError::UnsupportedMessage},
      {"another transfer", with_manifest([](Manifest& x) { x.transfer_id = "11111111-2222-4333-8444-555555555555"; }),
       KelmError::UnsupportedMessage},
      {"another copy", with_manifest([](Manifest& x) { x.event_id = "11111111-2222-4333-8444-555555555555"; }),
       KelmError::UnsupportedMessage},
      {"source is not the peer", with_manifest([](Manifest& x) { x.source_device = "bm_" + std::string(64, '0'); }),
       KelmError::UnsupportedMessage},
      {"path escaping the area", with_manifest([](Manifest& x) { x.entries[1].relative_path = "top/../../x"; }),
       KelmError::UnsupportedMessage},
      {"absolute path", with_manifest([](Manifest& x) { x.top_level = {"/top"}; }), KelmError::UnsupportedMessage},
      {"case-folded duplicate", with_manifest([](Manifest& x) {
         x.entries.push_back({"TOP/A.TXT", Kind::File, 0, std::nullopt});
         x.file_count += 1;
       }),
       KelmError::UnsupportedMessage},
      {"empty content message", replaced(big, {Bytes{}}), KelmError::UnsupportedMessage},
      {"content message of 61441 bytes", replaced(big, {Bytes(61441)}), KelmError::UnsupportedMessage},
      {"content longer than the rest of the file", replaced(big_digest - 1, {Bytes(61440)}),
       KelmError::UnsupportedMessage},
      {"digest of 31 bytes", replaced(big_digest, {Bytes(31)}), KelmError::IdentityUnverified},
      {"digest of 33 bytes", replaced(big_digest, {Bytes(33)}), KelmError::IdentityUnverified},
      {"digest that does not match", replaced(big_digest, {wrong_digest}), KelmError::IdentityUnverified},
      {"entry digest differs", with_manifest([&](Manifest& x) {
         for (auto& e : x.entries)
           if (e.relative_path == "top/a.txt") e.sha256 = std::string(64, '0');
       }),
       KelmError::IdentityUnverified},
      {"end text with a line feed", replaced(last, {bytes("selection.complete\n")}), KelmError::UnsupportedMessage},
      {"another end text", replaced(last, {bytes("selection.completE")}), KelmError::UnsupportedMessage},
      {"peer goes before the end", until(last), KelmError::ConnectionInterrupted},
      {"peer goes in the middle of a file", until(big + 1), KelmError::ConnectionInterrupted},
      {"length that fails decryption", {Tampered{le32(std::uint32_t(json.size()))}}, KelmError::IdentityUnverified},
      {"content that fails decryption", replaced(big, {Tampered{std::get<Bytes>(good[big])}}),
       KelmError::IdentityUnverified},
      {"digest that fails decryption", replaced(big_digest, {Tampered{std::get<Bytes>(good[big_digest])}}),
       KelmError::IdentityUnverified},
      {"end text that fails decryption", replaced(last, {Tampered{bytes("selection.complete")}}),
       KelmError::IdentityUnverified},
      {"manifest part in a text message", replaced(1, {Text{bytes(json)}}), KelmError::UnsupportedMessage},
      {"content in a text message", replaced(big, {Text{Bytes(stream::kPieceSize, 'a')}}),
       KelmError::UnsupportedMessage},
      {"end text in a text message", replaced(last, {Text{bytes("selection.complete")}}),
       KelmError::UnsupportedMessage},
  };
  for (const auto& row : rows) expect_refused(exchange(row.script), row.error, row.name);
}

// A transfer that has failed ends at once, even while the peer keeps its
// connection open and says nothing more.
TEST_F(ReceiveTest, AFailureEndsTheTransferWhileThePeerIsSilent) {
  const Manifest m = tree();
  Script s = honest(m);
  std::size_t digest = 0;
  while (!(std::holds_alternative<Bytes>(s[digest]) && std::get<Bytes>(s[digest]).size() == 32)) ++digest;
  std::get<Bytes>(s[digest])[0] ^= 1;
  // Shorter than the idle limit (3 s here), so only the failure can end it sooner.
  s.insert(s.begin() + static_cast<std::ptrdiff_t>(digest) + 1, async::Duration(2500ms));
  const auto started = async::Clock::now();
  auto out = exchange(s);
  expect_refused(out, KelmError::IdentityUnverified, "wrong digest, then silence");
  ASSERT_TRUE(out.finished.has_value());
  EXPECT_LT(*out.finished - started, 2s);
}

// A listener that is not an honest file channel: the transfer ends within
// the handshake's limit with the table's error, and the token never goes out.
TEST_F(ReceiveTest, RefusesAListenerThatIsNotAnHonestFileChannel) {
  struct Row {
    const char* name;
    Opening opening;
    KelmError error;
  };
  const std::vector<Row> rows = {
      {"accepts and never answers the upgrade", Opening::Silent, KelmError::ConnectionInterrupted},
      {"answers as a web server", Opening::PlainHttp, KelmError::ConnectionInterrupted},
      {"answers in another protocol", Opening::NotHttp, KelmError::ConnectionInterrupted},
      {"junk for a handshake message", Opening::JunkHandshake, KelmError::IdentityUnverified},
      {"a handshake message over the limit", Opening::HugeHandshake, KelmError::UnsupportedMessage},
      {"the control channel's prologue", Opening::ControlPrologue, KelmError::IdentityUnverified},
  };
  const Script good = honest(tree());
  for (const auto& row : rows) {
    opening = row.opening;
    const auto started = async::Clock::now();
    auto out = exchange(good);
    expect_refused(out, row.error, row.name);
    EXPECT_TRUE(out.request.empty()) << row.name;
    ASSERT_TRUE(out.finished.has_value());
    EXPECT_LT(*out.finished - started, 2 * async::timing().handshake_step) << row.name;
  }
}

// No message for the idle limit (30 s, scaled here) ends the transfer, at
// any point of the stream.
TEST_F(ReceiveTest, SilenceForTheIdleLimitIsConnectionInterrupted) {
  const Manifest m = tree();
  const Script good = honest(m);
  const std::size_t big = first_of_size(good, stream::kPieceSize);
  for (const std::size_t at : {std::size_t(0), big + 1}) {
    Script s(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(at));
    s.push_back(Hold{});  // the connection stays open
    const auto started = async::Clock::now();
    auto out = exchange(s);
    expect_refused(out, KelmError::ConnectionInterrupted, "silent before step " + std::to_string(at));
    ASSERT_TRUE(out.finished.has_value());
    EXPECT_GE(*out.finished - started, async::timing().idle_limit);
    EXPECT_LT(*out.finished - started, async::timing().idle_limit + 2s);
  }
}

// A file that cannot be created or written, or an area that cannot be
// finished, is error 5 and leaves no staging area behind.
TEST_F(ReceiveTest, LocalDiskErrorsAreLocalFilesAndRemoveTheArea) {
  const Manifest m = tree();
  const Script good = honest(m);
  const std::size_t big = first_of_size(good, stream::kPieceSize);
  const std::size_t last = good.size() - 1;
  auto area_name = [this]() -> std::optional<std::string> {
    for (const auto& name : cache_names(cache))
      if (fs::path(name).extension() == ".partial") return name;
    return std::nullopt;
  };
  // The area as the receiver holds it once the big file is open.
  auto big_is_open = [&] {
    auto name = area_name();
    return name && fs::exists(cache / *name / "top/sub/big.bin");
  };
  enum class Fault { Inodes, Blocks, ReadyNameTaken };
  struct Row {
    const char* name;
    Fault fault;
    std::size_t at;
  };
  const std::vector<Row> rows = {
      {"the next file cannot be created", Fault::Inodes, big + 1},
      {"the file cannot be written", Fault::Blocks, big + 1},
      {"the area cannot take its ready name", Fault::ReadyNameTaken, last},
  };
  int n = 0;
  for (const auto& row : rows) {
    // Room for the area and its margin, and only a few inodes to spare.
    const fs::path disk_at = dir / ("disk-" + std::to_string(n++));
    SmallDisk disk(disk_at, "size=20m,nr_inodes=48,mode=0700");
    if (row.fault != Fault::ReadyNameTaken && !disk.mounted()) {
      std::cout << "skipped without a tmpfs of its own: " << row.name << "\n";
      continue;
    }
    cache = (disk.mounted() ? disk_at : dir / ("plain-" + std::to_string(n))) / "paste-cache";
    std::optional<fs::path> planted;
    Script s(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(row.at));
    s.push_back(Until{big_is_open});
    s.push_back(Call{[&] {
      if (row.fault == Fault::Inodes) disk.exhaust_inodes();
      if (row.fault == Fault::Blocks) disk.exhaust_blocks();
      if (row.fault == Fault::ReadyNameTaken) {
        planted = cache / fs::path(*area_name()).replace_extension(".ready");
        write_file(*planted / "someone else's", "x");
      }
    }});
    s.insert(s.end(), good.begin() + static_cast<std::ptrdiff_t>(row.at), good.end());
    auto out = exchange(s);
    if (planted) {
      EXPECT_EQ(read_file(*planted / "someone else's"), "x") << row.name;
      fs::remove_all(*planted);
    }
    expect_refused(out, KelmError::LocalFiles, row.name);
  }
}

// The transfer's own thread cannot start (no descriptor is left for it):
// the blocking task failed, error 9, and nothing is staged.
TEST_F(ReceiveTest, ABlockingTaskThatCannotStartIsInvalidState) {
  std::optional<NoDescriptorsLeft> exhausted;
  // Everything the receiver needs before its thread is already open then.
  mid_handshake = [&] { exhausted.emplace(); };
  auto out = exchange(honest(tree()));
  exhausted.reset();
  expect_refused(out, KelmError::InvalidState, "no descriptor left");
}

TEST_F(ReceiveTest, EntryDigestThatMatchesIsAccepted) {
  Manifest m = tree();
  for (auto& e : m.entries)
    if (e.kind == Kind::File) e.sha256 = platform::crypto::hex(digest_of(contents.at(e.relative_path)));
  auto out = exchange(honest(m));
  ASSERT_TRUE(out.received && out.received->result.ok());
}

TEST_F(ReceiveTest, AnotherDeviceOnTheListenerIsRefused) {
  auto gamma = identity("Gamma");
  auto out = exchange(honest(tree()), gamma.get());
  expect_refused(out, KelmError::IdentityUnverified, "impostor");
  EXPECT_TRUE(out.request.empty());  // the token never went to it
}

TEST_F(ReceiveTest, StagingThatCannotBeCreatedIsLocalFiles) {
  write_file(cache, "a file where the cache should be");
  auto out = exchange(honest(tree()));
  ASSERT_TRUE(out.received.has_value());
  EXPECT_EQ(out.received->result.error(), KelmError::LocalFiles);
}

TEST_F(ReceiveTest, NoListenerIsConnectionInterrupted) {
  std::optional<FileEvent> got;
  run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::uint16_t port;
    {
      auto closed = loopback_acceptor(ex);
      port = closed.local_endpoint().port();
    }
    Body::FileOffer o = offer;
    o.port = port;
    auto [tx, rx] = async::channel<FileEvent>(64);
    transport::Destination d{alpha->device_id, "g", cache, beta, tx, {}, 1, kLoopback};
    co_await transport::receive(d, o);
    got = rx.try_receive();
  }());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<FileEvent::Received>(got->value).result.error(), KelmError::ConnectionInterrupted);
}

// Wherever the stream stands when the transfer is cancelled, by its own
// token or by the files token, no event goes out and the cache ends empty:
// not even a staging area that was already complete. Whatever removes the
// area runs off the io worker, which carries every session.
TEST_F(ReceiveTest, CancellingAtAnyPointLeavesNothingAndSendsNothing) {
  const Manifest m = tree();
  const Script good = honest(m);
  const std::size_t big = first_of_size(good, stream::kPieceSize);
  const std::size_t last = good.size() - 1;
  auto ready = [this] {
    for (const auto& name : cache_names(cache))
      if (fs::path(name).extension() == ".ready") return true;
    return false;
  };
  struct Point {
    std::string name;
    std::size_t at;  // the step before which the token fires
    bool wait_until_ready = false;
  };
  const std::vector<Point> points = {
      {"before the manifest", 0},
      {"after the manifest", manifest_messages(*m.to_json()).size()},
      {"in the middle of a file", big + 1},
      {"after the last piece", last - 1},
      {"after the last digest", last},
      {"after the end text", good.size()},
      {"once the area is ready", good.size(), true},
  };
  events_full = true;
  for (const bool files : {false, true}) {
    for (const Point& p : points) {
      const std::string what = p.name + (files ? " (files token)" : " (transfer token)");
      Script s(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(p.at));
      if (p.wait_until_ready) s.push_back(Until{ready});
      s.push_back(Call{[this, files] { (files ? files_token : transfer_token).cancel(); }});
      s.insert(s.end(), good.begin() + static_cast<std::ptrdiff_t>(p.at), good.end());
      Removals removals;
      auto out = exchange(s);
      EXPECT_FALSE(out.received.has_value()) << what;
      EXPECT_EQ(settled_names(cache), std::vector<std::string>{}) << what;
      const auto threads = Removals::threads_seen();
      if (p.wait_until_ready) {
        EXPECT_EQ(threads.size(), 1u) << what;
      }
      for (const auto& t : threads) EXPECT_NE(t, "kelm-io") << what;
      fs::remove_all(cache);
    }
  }
}

// A finished area that a cancellation throws away takes a second to remove:
// the io worker goes on ticking meanwhile.
TEST_F(ReceiveTest, RemovingACancelledAreaLeavesTheIoWorkerFree) {
  const Manifest m = tree();
  Script s = honest(m);
  s.push_back(Until{[this] {
    for (const auto& name : cache_names(cache))
      if (fs::path(name).extension() == ".ready") return true;
    return false;
  }});
  s.push_back(Call{[this] { transfer_token.cancel(); }});
  events_full = true;
  Removals removals(true);
  async::Duration worst{};
  auto out = exchange(s, nullptr, std::nullopt, &worst);
  EXPECT_FALSE(out.received.has_value());
  EXPECT_EQ(Removals::count(), 1u);
  EXPECT_LT(worst, 600ms) << "the io worker stalled while the area was removed";
  EXPECT_EQ(settled_names(cache), std::vector<std::string>{});
}

TEST_F(ReceiveTest, CancelledInTheMiddleOfAFileLeavesNothing) {
  const Manifest m = tree();
  const Script good = honest(m);
  std::size_t big = 0;
  while (!(std::holds_alternative<Bytes>(good[big]) && std::get<Bytes>(good[big]).size() == stream::kPieceSize)) ++big;
  Script s(good.begin(), good.begin() + big + 1);
  s.push_back(async::Duration(1500ms));
  auto out = exchange(s, nullptr, 300ms);
  EXPECT_FALSE(out.received.has_value());
  EXPECT_TRUE(cache_names(cache).empty());
}

}  // namespace
}  // namespace kelm::test::files
