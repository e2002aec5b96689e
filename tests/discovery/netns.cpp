/*
 * Builds the private two-host network described in netns.hpp once per test program, through a
 * gtest global Environment, and offers small UDP helpers for the socket tests. setup unshares the
 * calling thread's network namespace, adds a veth pair and gives one end to a peer namespace made
 * by a helper thread. It then waits until a probe datagram crosses the link. Any failure is kept
 * in g_reason, which unavailable_reason exposes so the tests can skip. peer_socket opens sockets
 * in the peer namespace through a short-lived thread that joins it.
 */
#include "netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "platform/async/timing.hpp"
#include "support/address.hpp"

extern char** environ;

namespace kelm::test::netns {
namespace {

// Non-empty until setup succeeds, so the tests see the network as unavailable if the environment
// never ran.
std::string g_reason = "network namespace not set up";
// The descriptor of the peer namespace, -1 until it is made; it stays open for the life of the
// program.
int g_peer_ns = -1;

// Runs a command without a shell, in the network namespace of the calling thread.
bool run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH; a nonzero return means the command could not be started.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Success only when the command exits normally with status 0.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

sockaddr_in to_sockaddr(const std::string& address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  return sa;
}

int bound_socket(const std::string& address, std::uint16_t port) {
  // SOCK_CLOEXEC keeps the spawned ip commands from inheriting the socket.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa = to_sockaddr(address, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string setup() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (!run({"ip", "link", "set", "lo", "up"})) return "ip is missing or failed";
  if (!run({"ip", "link", "add", "kq0", "type", "veth", "peer", "name", "kq1"}) ||
      !run({"ip", "addr", "add", std::string(kLocalAddress) + "/24", "brd", "+", "dev", "kq0"}) ||
      !run({"ip", "link", "set", "kq0", "up"}))
    return "could not make the veth pair";

  // The batch file has one "addr add" line per peer host from 2 to 140, and only the first line
  // sets the broadcast. The pid in the file name separates concurrent test programs.
  std::string batch = "/tmp/kelm-discovery-netns-" + std::to_string(::getpid()) + ".batch";
  {
    std::ofstream out(batch);
    for (int h = kFirstPeerHost; h <= kLastPeerHost; ++h)
      out << "addr add " << peer_address(h) << "/24" << (h == kFirstPeerHost ? " brd +" : "") << " dev kq1\n";
  }

  // The peer host is a namespace made by a thread of its own; a descriptor
  // of it keeps it alive and lets other threads make sockets there.
  std::promise<pid_t> tid;
  std::promise<void> moved;
  auto moved_f = moved.get_future();
  std::promise<bool> configured;
  auto tid_f = tid.get_future();
  auto configured_f = configured.get_future();
  std::thread peer([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      tid.set_value(-1);
      return;
    }
    g_peer_ns = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    // This thread's id names its namespace to "ip link set ... netns"; the thread waits until the
    // main thread has moved kq1 into that namespace before configuring it.
    tid.set_value(::gettid());
    moved_f.wait();
    configured.set_value(run({"ip", "link", "set", "lo", "up"}) && run({"ip", "-batch", batch}) &&
                         run({"ip", "link", "set", "kq1", "up"}));
  });
  pid_t peer_tid = tid_f.get();
  bool moved_ok = peer_tid > 0 && run({"ip", "link", "set", "kq1", "netns", std::to_string(peer_tid)});
  // Set even when the move failed, so the peer thread never waits for ever.
  moved.set_value();
  bool ok = peer_tid > 0 && configured_f.get();
  peer.join();
  std::remove(batch.c_str());
  if (!moved_ok || !ok || g_peer_ns < 0) return "could not configure the peer namespace";

  // Wait for the link to carry traffic.
  Fd here(bound_socket(kLocalAddress, 0));
  Fd there = peer_socket(peer_address(kFirstPeerHost), 0);
  if (!here || !there) return "could not open probe sockets";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    send_to(there, "probe", kLocalAddress, local_port(here));
    if (receive(here, std::chrono::milliseconds(100))) return "";
  }
  return "the veth link carries no traffic";
}

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Short waits where the tests wait on them; the UDP broadcast period
    // stays real, since per-period rules are tested against it.
    platform::async::Timing t;
    // Only network_poll and udp_retry are shortened; all other timing fields keep their defaults.
    t.network_poll = std::chrono::milliseconds(100);
    t.udp_retry = std::chrono::milliseconds(300);
    platform::async::set_timing(t);
    g_reason = setup();
    if (!g_reason.empty()) std::fprintf(stderr, "discovery socket tests skipped: %s\n", g_reason.c_str());
  }
};

// Registered during static initialisation; gtest takes ownership of the environment and runs it
// before any test.
[[maybe_unused]] ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

const std::string& unavailable_reason() { return g_reason; }

std::string peer_address(int host) { return kelm::test::host_address(host); }

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    // The held descriptor is closed before the other one is taken; a self-move changes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd peer_socket(const std::string& address, std::uint16_t port) {
  int fd = -1;
  std::thread t([&] {
    // The socket stays in the peer namespace after this thread ends; the result is -1 when the
    // namespace was never made.
    if (g_peer_ns >= 0 && ::setns(g_peer_ns, CLONE_NEWNET) == 0) fd = bound_socket(address, port);
  });
  t.join();
  return Fd(fd);
}

Fd local_socket(const std::string& address, std::uint16_t port) { return Fd(bound_socket(address, port)); }

bool send_to(const Fd& fd, const std::string& bytes, const std::string& address, std::uint16_t port) {
  sockaddr_in sa = to_sockaddr(address, port);
  return ::sendto(fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
         static_cast<ssize_t>(bytes.size());
}

std::optional<Datagram> receive(const Fd& fd, std::chrono::milliseconds timeout) {
  pollfd p{fd.get(), POLLIN, 0};
  // A timeout or a poll error both give nullopt. The 64 KiB buffer holds any UDP datagram.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  char buf[65536];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  // The sender is returned as dotted text with its port in host byte order.
  return Datagram{std::string(buf, static_cast<std::size_t>(n)), text, ntohs(from.sin_port)};
}

// Reads the port the kernel chose for a socket bound to port 0.
std::uint16_t local_port(const Fd& fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

}  // namespace kelm::test::netns
