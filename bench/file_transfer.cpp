// The file channel's throughput, measured directly: one real offering side and
// one real receiving side in two processes (optionally in two network
// namespaces), beside the compute limit of one core (SHA-256 plus
// ChaCha20-Poly1305 over 61440-byte messages).
//
//   bench_file_transfer compute [MIB]
//   bench_file_transfer transfer PATH CACHE_DIR [OFFER_NS RECEIVE_NS OFFER_IP RECEIVE_IP]
//   bench_file_transfer tree TOP FILES FOLDERS
//
// `transfer` copies one file or one folder (the selection of one copied
// path) and prints one line "seconds=... files=... bytes=... gbps=...
// receiver_hwm_kib=...". The receiver runs in a child process, so its peak
// resident size is its own.
//
// `tree` makes the folder TOP holding FILES files of 4 to 64 KiB in FOLDERS
// folders, the same sizes and bytes on every run and machine (a fixed seed,
// and no distribution of the standard library, whose results are left to
// each implementation).

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "files/manifest/selection.hpp"
#include "files/transport/transport.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/executor.hpp"
#include "platform/system/limits.hpp"
#include "security/identity/identity.hpp"

namespace {

namespace asio = boost::asio;
namespace async = kelm::platform::async;
namespace transport = kelm::files::transport;
using kelm::network::protocol::Body;
using kelm::network::session::Control;
using kelm::security::identity::Identity;
using transport::FileEvent;

constexpr std::size_t kMessage = 61440;

double now_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

int compute(std::size_t mib) {
  std::vector<std::uint8_t> data(kMessage), out(kMessage + 16);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 131 + (i >> 9));
  const std::size_t messages = mib * 1048576 / kMessage;
  const double bytes = double(messages) * double(kMessage);

  EVP_MD_CTX* md = EVP_MD_CTX_new();
  double t0 = now_s();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  for (std::size_t i = 0; i < messages; ++i) EVP_DigestUpdate(md, data.data(), data.size());
  unsigned char digest[32];
  unsigned int dlen = 0;
  EVP_DigestFinal_ex(md, digest, &dlen);
  const double sha = now_s() - t0;
  EVP_MD_CTX_free(md);

  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 12> nonce{};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
  t0 = now_s();
  for (std::size_t i = 0; i < messages; ++i) {
    std::memcpy(nonce.data() + 4, &i, 8);
    int len = 0;
    EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(c, out.data(), &len, data.data(), int(data.size()));
    EVP_EncryptFinal_ex(c, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + kMessage);
  }
  const double aead = now_s() - t0;
  EVP_CIPHER_CTX_free(c);
  std::printf("sha256_gbps=%.3f chacha20poly1305_gbps=%.3f compute_limit_gbps=%.3f\n", bytes / sha / 1e9,
              bytes / aead / 1e9, bytes / (sha + aead) / 1e9);
  return 0;
}

bool enter_namespace(const std::string& ns) {
  if (ns.empty() || ns == "-") return true;
  const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    std::perror("setns");
    return false;
  }
  ::close(fd);
  return true;
}

transport::Ipv4 ipv4(const std::string& text) {
  const auto a = asio::ip::make_address_v4(text).to_bytes();
  return {a[0], a[1], a[2], a[3]};
}

// The offer's fields, through a pipe to the receiving process.
struct OfferWire {
  char event_id[64];
  char transfer_id[64];
  char token[80];
  std::uint16_t port;
  std::uint64_t file_count;
  std::uint64_t total_bytes;
};

// The receiving process's answer.
struct ResultWire {
  int ok;
  int code;
  double finished_at;
  long hwm_kib;
};

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

template <class T>
T run(async::Task<T> task) {
  return asio::co_spawn(async::new_strand(), std::move(task), asio::use_future).get();
}

bool read_all(int fd, void* p, std::size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t r = ::read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= std::size_t(r);
  }
  return true;
}

int receiver(int in, int out, const std::shared_ptr<const Identity>& self, const std::shared_ptr<const Identity>& peer,
             const std::string& cache, const std::string& ns, transport::Ipv4 offerer) {
  ResultWire res{0, 0, 0, 0};
  OfferWire w{};
  if (!enter_namespace(ns) || !read_all(in, &w, sizeof w)) return 1;
  Body::FileOffer offer{w.event_id, w.transfer_id, w.token, w.port, w.file_count, w.total_bytes};
  auto [tx, rx] = async::channel<FileEvent>(64);
  transport::Destination d{peer->device_id, "gen", cache, self, tx, {}, 1, offerer};
  // Progress events are taken as they come, so the final event finds room.
  auto outcome = [&]() -> async::Task<int> {
    for (;;) {
      auto ev = co_await rx.receive();
      if (!ev) co_return -1;
      if (auto* r = std::get_if<FileEvent::Received>(&ev->value)) co_return r->result ? 0 : int(r->result.error());
    }
  };
  auto received = [&]() -> async::Task<int> {
    using namespace asio::experimental::awaitable_operators;
    co_return co_await (transport::receive(d, offer) && outcome());
  };
  res.code = run(received());
  res.finished_at = now_s();
  res.ok = res.code == 0;
  res.hwm_kib = peak_rss_kib();
  (void)!::write(out, &res, sizeof res);
  return 0;
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= std::size_t(w);
  }
  return true;
}

int tree(const std::string& top, std::size_t files, std::size_t folders) {
  namespace fs = std::filesystem;
  constexpr std::uint64_t kMin = 4096, kMax = 65536;
  if (files == 0 || folders == 0 || fs::exists(top)) {
    std::fprintf(stderr, "tree: %s exists, or no files or folders asked for\n", top.c_str());
    return 1;
  }
  // Two levels: folders 0 to 9 sit in TOP, every further one inside one of
  // them. Files are dealt to the folders in turn, so all hold about as many.
  std::vector<fs::path> dirs;
  for (std::size_t k = 0; k < folders; ++k)
    dirs.push_back(k < 10 ? fs::path(top) / ("d" + std::to_string(k))
                          : fs::path(top) / ("d" + std::to_string(k % 10)) / ("e" + std::to_string(k)));
  for (const auto& d : dirs) fs::create_directories(d);

  std::mt19937_64 rng(20261216);
  std::vector<std::uint8_t> data(kMax);
  std::uint64_t total = 0;
  for (std::size_t j = 0; j < files; ++j) {
    const std::size_t size = std::size_t(kMin + rng() % (kMax - kMin + 1));
    for (std::size_t i = 0; i < size; i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(data.data() + i, &v, std::min<std::size_t>(8, size - i));
    }
    const auto path = dirs[j % folders] / ("f" + std::to_string(j) + ".bin");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const bool ok = fd >= 0 && write_all(fd, data.data(), size);
    if (fd >= 0) ::close(fd);
    if (!ok) {
      std::perror(path.c_str());
      return 1;
    }
    total += size;
  }
  std::printf("files=%zu folders=%zu bytes=%llu\n", files, folders, static_cast<unsigned long long>(total));
  return 0;
}

int transfer(int argc, char** argv) {
  const std::string file = argv[2], cache = argv[3];
  const std::string offer_ns = argc > 7 ? argv[4] : "", receive_ns = argc > 7 ? argv[5] : "";
  const auto offer_ip = ipv4(argc > 7 ? argv[6] : "127.0.0.1");
  const auto receive_ip = ipv4(argc > 7 ? argv[7] : "127.0.0.1");
  auto a = kelm::security::identity::generate("Offering");
  auto b = kelm::security::identity::generate("Receiving");
  if (!a || !b) return 1;
  auto alpha = std::make_shared<const Identity>(std::move(*a));
  auto beta = std::make_shared<const Identity>(std::move(*b));

  // A selection holds every one of its files open, as the program does.
  kelm::platform::system::raise_open_file_limit();
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return 1;
  // Before any thread of the runtime exists.
  const pid_t child = ::fork();
  if (child == 0) _exit(receiver(to_child[0], from_child[1], beta, alpha, cache, receive_ns, offer_ip));
  if (!enter_namespace(offer_ns)) return 1;

  const double started = now_s();
  auto sel = kelm::files::manifest::scan({file}, "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d", alpha->device_id, {});
  if (!sel) return 1;
  auto [ctl_tx, ctl_rx] = async::channel<Control>(32);
  transport::Source src{beta->device_id, alpha, ctl_tx, {}, receive_ip};
  auto offering = [&, rx = std::move(ctl_rx)]() mutable -> async::Task<kelm::error::Status> {
    using namespace asio::experimental::awaitable_operators;
    auto forward = [&]() -> async::Task<void> {
      auto c = co_await rx.receive();
      if (!c) co_return;
      const auto& o = std::get<Body::FileOffer>(std::get<Control::Send>(c->value).body.value);
      OfferWire w{};
      std::snprintf(w.event_id, sizeof w.event_id, "%s", o.event_id.c_str());
      std::snprintf(w.transfer_id, sizeof w.transfer_id, "%s", o.transfer_id.c_str());
      std::snprintf(w.token, sizeof w.token, "%s", o.token.c_str());
      w.port = o.port;
      w.file_count = o.file_count;
      w.total_bytes = o.total_bytes;
      (void)!::write(to_child[1], &w, sizeof w);
    };
    co_return co_await (transport::offer(src, *sel) && forward());
  };
  const auto sent = run(offering());
  ResultWire res{};
  const bool got = read_all(from_child[0], &res, sizeof res);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!sent || !got || !res.ok) {
    std::fprintf(stderr, "transfer failed: offer %d, receiver code %d\n", sent ? 0 : int(sent.error()), res.code);
    return 1;
  }
  const double seconds = res.finished_at - started;
  const double bytes = double((*sel)->manifest.total_bytes);
  std::printf("seconds=%.3f files=%llu bytes=%.0f gbps=%.3f receiver_hwm_kib=%ld\n", seconds,
              static_cast<unsigned long long>((*sel)->manifest.file_count), bytes, bytes / seconds / 1e9, res.hwm_kib);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "compute") return compute(argc > 2 ? std::stoul(argv[2]) : 1024);
  if (mode == "transfer" && (argc == 4 || argc == 8)) return transfer(argc, argv);
  if (mode == "tree" && argc == 5) return tree(argv[2], std::stoul(argv[3]), std::stoul(argv[4]));
  std::fprintf(stderr,
               "usage: %s compute [MIB]\n"
               "       %s transfer PATH CACHE_DIR [OFFER_NS RECEIVE_NS OFFER_IP RECEIVE_IP]\n"
               "       %s tree TOP FILES FOLDERS\n",
               argv[0], argv[0], argv[0]);
  return 2;
}
