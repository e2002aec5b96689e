// The memory the receiving side spends on one announced manifest, as the
// receiving process sees it: the real `files::transport::receive` reads the
// manifest from a real file channel (loopback TCP, WebSocket, Noise) and
// checks it, for the most costly texts of up to 32 MiB a peer can send.
//
//   bench_manifest_memory            # every case
//   bench_manifest_memory CASE...    # only those
//
// Each case runs in a process of its own, which forks the receiving side:
// the parent builds the text and plays the offering peer (the length, then
// pieces of 61440 bytes, then it hangs up); the child is measured. The child
// starts its runtime, resets its peak resident size
// (`/proc/self/clear_refs`), runs the receive to its end and prints one line:
// the announced length, the outcome, the peak resident size above the size
// just before the receive, that peak over the length, and what stays
// resident afterwards.

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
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
#include "platform/websocket/websocket.hpp"
#include "security/identity/identity.hpp"

namespace {

namespace asio = boost::asio;
namespace async = kelm::platform::async;
namespace fs = std::filesystem;
using asio::ip::tcp;
using kelm::security::identity::Identity;

constexpr std::size_t kLimit = kelm::files::manifest::kMaxJsonBytes;
const std::string kTransfer = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const std::string kEvent = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
const std::string kToken(64, 'e');

// Both devices, made before the fork so each side knows the other.
std::shared_ptr<const Identity> make_identity(const char* name) {
  auto id = kelm::security::identity::generate(name);
  if (!id) {
    std::fprintf(stderr, "no identity\n");
    std::exit(1);
  }
  return std::make_shared<const Identity>(std::move(*id));
}
std::shared_ptr<const Identity> offering, receiving;
std::string kHead;  // the manifest's ids, from the offering device

// `open`, then `item` joined by `sep` as often as fits, then `close`, the
// whole at most kLimit bytes.
std::string repeated(const std::string& open, const std::string& item, const std::string& sep,
                     const std::string& close) {
  std::string s;
  s.reserve(kLimit);
  s += open;
  bool first = true;
  while (s.size() + sep.size() + item.size() + close.size() <= kLimit) {
    if (!first) s += sep;
    s += item;
    first = false;
  }
  s += close;
  return s;
}

const std::string kTail = R"(],"entries":[{"relative_path":"a","kind":"file","size":0,"sha256":null}],)"
                          R"("file_count":1,"total_bytes":0})";

// The largest manifest that passes every rule: 100000 entries under one
// folder, names as long as the size limit allows.
std::string largest_valid() {
  constexpr std::size_t kFiles = kelm::files::manifest::kMaxEntries - 1;
  const std::string frame = R"({"relative_path":"d/","kind":"file","size":1,"sha256":null})";
  const std::size_t fixed = kHead.size() + 200;
  std::size_t name = (kLimit - fixed) / kFiles - frame.size() - 1;
  if (name > 250) name = 250;
  std::string s = kHead + R"("top_level":["d"],"entries":[{"relative_path":"d","kind":"directory","size":0,)"
                          R"("sha256":null})";
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kFiles; ++i) {
    std::string n = std::to_string(i);
    names.push_back(std::string(name - n.size(), 'n') + n);
  }
  std::sort(names.begin(), names.end());
  for (auto& n : names) s += R"(,{"relative_path":"d/)" + n + R"(","kind":"file","size":1,"sha256":null})";
  s += "],\"file_count\":" + std::to_string(kFiles) + ",\"total_bytes\":" + std::to_string(kFiles) + "}";
  return s;
}

void set_head() {
  kHead = R"({"transfer_id":")" + kTransfer + R"(","event_id":")" + kEvent + R"(","source_device":")" +
          offering->device_id + "\",";
}

struct Case {
  const char* name;
  std::function<std::string()> text;
};

const std::vector<Case> kCases = {
    {"top_level_zeros", [] { return repeated(kHead + "\"top_level\":[", "0", ",", kTail); }},
    {"top_level_tiny_names", [] { return repeated(kHead + "\"top_level\":[", "\"a\"", ",", kTail); }},
    {"top_level_empty_arrays", [] { return repeated(kHead + "\"top_level\":[", "[]", ",", kTail); }},
    {"deep_arrays",
     [] { return repeated(kHead + "\"top_level\":[", std::string(100, '[') + std::string(100, ']'), ",", kTail); }},
    {"tiny_entries_array_form",
     [] {
       return repeated(kHead + R"("top_level":["a"],"entries":[)", R"(["a","file",0,null])", ",",
                       R"(],"file_count":0,"total_bytes":0})");
     }},
    {"empty_entry_objects",
     [] {
       return repeated(kHead + R"("top_level":["a"],"entries":[)", "{}", ",", R"(],"file_count":0,"total_bytes":0})");
     }},
    {"unknown_keys",
     [] {
       std::string s = "{\"x0\":0";
       for (int i = 1; s.size() + 16 < kLimit; ++i) s += ",\"x" + std::to_string(i) + "\":0";
       return s + "}";
     }},
    {"one_long_string",
     [] {
       const std::string open = kHead + R"("top_level":["a"],"entries":[{"relative_path":")";
       const std::string close = R"(","kind":"file","size":0,"sha256":null}],"file_count":1,"total_bytes":0})";
       return open + std::string(kLimit - open.size() - close.size(), 'a') + close;
     }},
    {"long_names",
     [] { return repeated(kHead + "\"top_level\":[", "\"" + std::string(30000, 'a') + "\"", ",", kTail); }},
    {"white_space",
     [] {
       const std::string open = kHead + "\"top_level\":";
       const std::string close = "[\"a\"" + kTail;
       return open + std::string(kLimit - open.size() - close.size(), ' ') + close;
     }},
    {"long_number",
     [] {
       const std::string open = kHead + R"("top_level":["a"],"entries":[],"file_count":)";
       const std::string close = ",\"total_bytes\":0}";
       return open + std::string(kLimit - open.size() - close.size(), '1') + close;
     }},
    {"largest_valid", largest_valid},
    {"small_valid", [] { return kHead + R"("top_level":["a")" + kTail; }},
    {"one_byte", [] { return std::string("x"); }},
};

// One line of /proc/self/status, in KiB.
long status_kib(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long v = -1;
  const std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') v = std::atol(line + n + 1);
  std::fclose(f);
  return v;
}

bool reset_peak() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return false;
  bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

template <class T>
T run(async::Task<T> task) {
  return asio::co_spawn(async::new_strand(), std::move(task), asio::use_future).get();
}

kelm::network::secure::ByteView view(const void* data, std::size_t n) {
  return {static_cast<const std::uint8_t*>(data), n};
}

// The offering peer: admits the one connection and sends `text` as the
// manifest, then hangs up.
async::Task<void> offer_text(int listening, const std::string& text) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::v4(), listening);
  auto [accepted, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (accepted) co_return;
  auto upgraded =
      co_await kelm::platform::websocket::WebSocket::server_upgrade(std::move(socket), async::timing().handshake_step);
  if (!upgraded) co_return;
  auto secured = co_await kelm::network::secure::SecureSocket::handshake_files(std::move(*upgraded), *offering, false);
  if (!secured) co_return;
  auto line = co_await secured->receive_bytes();
  if (!line) co_return;
  const std::uint32_t n = static_cast<std::uint32_t>(text.size());
  const std::uint8_t length[4] = {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)};
  if (!(co_await secured->send_bytes(view(length, 4))).ok()) co_return;
  for (std::size_t at = 0; at < text.size(); at += kelm::files::stream::kPieceSize) {
    const std::size_t piece = std::min(kelm::files::stream::kPieceSize, text.size() - at);
    if (!(co_await secured->send_bytes(view(text.data() + at, piece))).ok()) co_return;
  }
}

// The receiving side, measured; one line on standard output.
int receive_case(const Case& c, std::uint16_t port, const fs::path& cache, int length_pipe) {
  run([]() -> async::Task<void> { co_return; }());  // the runtime's threads are there before the baseline
  malloc_trim(0);
  if (!reset_peak()) {
    std::fprintf(stderr, "cannot reset the peak resident size\n");
    return 1;
  }
  const long rss_before = status_kib("VmRSS");
  std::string outcome = "none";
  {
    auto [tx, rx] = async::channel<kelm::files::transport::FileEvent>(4);
    kelm::files::transport::Destination d{offering->device_id, "g", cache, receiving, tx, {}, 1, {127, 0, 0, 1}};
    kelm::network::protocol::Body::FileOffer o{kEvent, kTransfer, kToken, port, 0, 0};
    run(kelm::files::transport::receive(std::move(d), std::move(o)));
    if (auto ev = rx.try_receive()) {
      if (auto* r = std::get_if<kelm::files::transport::FileEvent::Received>(&ev->value))
        outcome = r->result.ok() ? "ok" : std::to_string(static_cast<int>(r->result.error()));
    }
  }
  const long hwm = status_kib("VmHWM");
  const long rss_after = status_kib("VmRSS");
  std::size_t length = 0;
  if (::read(length_pipe, &length, sizeof length) != sizeof length || length == 0) return 1;
  std::printf("%-24s length=%.1fMiB outcome=%s peak_growth=%.1fMiB peak_per_length=%.2f resident_after=%.1fMiB\n",
              c.name, double(length) / 1048576.0, outcome.c_str(), double(hwm - rss_before) / 1024.0,
              double(hwm - rss_before) * 1024.0 / double(length), double(rss_after - rss_before) / 1024.0);
  std::fflush(stdout);
  return 0;
}

// One case in a process of its own. The text is built after the fork, so
// the receiving side does not inherit it; its length comes by a pipe.
int run_case(const Case& c) {
  int length_pipe[2];
  if (::pipe(length_pipe) != 0) return 1;
  const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (listening < 0 || ::bind(listening, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listening, 4) != 0 || ::getsockname(listening, reinterpret_cast<sockaddr*>(&at), &len) != 0)
    return 1;
  const fs::path cache = fs::temp_directory_path() / ("kelm-manifest-memory-" + std::to_string(::getpid()));

  pid_t receiver = ::fork();
  if (receiver == 0) {
    ::close(listening);
    ::close(length_pipe[1]);
    _exit(receive_case(c, ntohs(at.sin_port), cache, length_pipe[0]));
  }
  ::close(length_pipe[0]);
  const std::string text = c.text();
  const std::size_t n = text.size();
  (void)::write(length_pipe[1], &n, sizeof n);
  ::close(length_pipe[1]);
  run(offer_text(listening, text));
  int ws = 0;
  ::waitpid(receiver, &ws, 0);
  std::error_code ec;
  fs::remove_all(cache, ec);
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  offering = make_identity("Offering");
  receiving = make_identity("Receiving");
  set_head();
  std::vector<const Case*> chosen;
  for (const auto& c : kCases) {
    bool wanted = argc == 1;
    for (int i = 1; i < argc; ++i) wanted = wanted || std::strcmp(argv[i], c.name) == 0;
    if (wanted) chosen.push_back(&c);
  }
  int status = 0;
  for (const Case* c : chosen) {
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) _exit(run_case(*c));
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
      std::printf("%-24s failed (status %d)\n", c->name, ws);
      status = 1;
    }
  }
  return status;
}
