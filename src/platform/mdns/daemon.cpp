/*
 * Runs the mDNS engine on its own thread around a Boost.Asio io_context, with one nonblocking UDP
 * socket per enabled network link. Public calls post jobs to that thread through ask and await the
 * answer as coroutines, so the engine, links and subscriber lists are used only on that thread.
 * Each read, timer tick and job ends in pump, which sends the engine's packets, passes daemon and
 * service events to their channels and rearms the timer for the engine's next deadline. Shutdown
 * sends goodbyes, closes the links and drops subscribers; the destructor then releases the
 * io_context and joins the thread.
 */
#include "platform/mdns/daemon.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "platform/log/log.hpp"
#include "platform/mdns/engine.hpp"
#include "platform/system/failure.hpp"
#include "platform/system/socket.hpp"

namespace kelm::platform::mdns {

namespace asio = boost::asio;
namespace log = platform::log;
using error::KelmError;
using error::Result;
using error::Status;

namespace {

constexpr std::string_view kLogTarget = "brackenmoor_kelm::platform::mdns";

in_addr to_in_addr(const Ipv4& a) {
  in_addr out{};
  // Ipv4 holds the four address bytes in network order, copied straight to and from s_addr.
  std::memcpy(&out.s_addr, a.data(), 4);
  return out;
}

Ipv4 from_in_addr(in_addr a) {
  Ipv4 out{};
  std::memcpy(out.data(), &a.s_addr, 4);
  return out;
}

struct SystemInterface {
  int index = 0;
  Ipv4 netmask{};
};

// Finds the interface holding this IPv4 address and returns its index and netmask; empty when
// getifaddrs fails, no entry matches, or the name has no index.
std::optional<SystemInterface> find_interface(const Ipv4& address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<SystemInterface> found;
  for (const ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || it->ifa_name == nullptr) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    if (from_in_addr(sin->sin_addr) != address) continue;
    SystemInterface s;
    s.index = static_cast<int>(::if_nametoindex(it->ifa_name));
    if (it->ifa_netmask) s.netmask = from_in_addr(reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr);
    // An index of 0 means if_nametoindex failed, so the search goes on.
    if (s.index > 0) found = s;
  }
  ::freeifaddrs(list);
  return found;
}

// A socket on 5353 that hears the group on one interface only and sends there.
int open_link_socket(const Ipv4& address, int index) {
  int fd = platform::system::open_socket_fd(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int one = 1, zero = 0, ttl = 255;
  ip_mreqn group{};
  group.imr_multiaddr = to_in_addr(kMdnsGroup);
  group.imr_address = to_in_addr(address);
  group.imr_ifindex = index;
  sockaddr_in bind_to{};
  bind_to.sin_family = AF_INET;
  bind_to.sin_port = htons(kMdnsPort);
  // Bound to any address rather than the group, so unicast packets to the port arrive too; with
  // IP_MULTICAST_ALL off, multicast is limited to the group joined here.
  bind_to.sin_addr.s_addr = htonl(INADDR_ANY);
  // Every step must succeed; the first failure ends the chain and the descriptor is closed. TTL
  // 255 on sent packets and IP_RECVTTL on received ones let read_all check the arrival TTL.
  const bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
                  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0 &&
                  // Without this every socket on the port hears every joined group on every link.
                  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero) == 0 &&
                  ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) == 0 &&
                  ::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &one, sizeof one) == 0 &&
                  ::bind(fd, reinterpret_cast<const sockaddr*>(&bind_to), sizeof bind_to) == 0 &&
                  ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0 &&
                  // A namespace or a host without a multicast route needs the interface named.
                  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &group, sizeof group) == 0 &&
                  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0 &&
                  ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0 &&
                  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one) == 0;
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Apart from stop_requested, guard and thread, which the owner's thread also uses, members are
// touched only by handlers on the io thread.
struct Daemon::Impl {
  struct Link {
    int index = 0;
    Ipv4 address{};
    std::vector<Ipv4> aliases;
    std::unique_ptr<asio::ip::udp::socket> socket;
    bool send_failed = false;
  };

  asio::io_context io;
  // The work guard keeps io.run from returning while idle; the destructor resets it so the thread
  // can finish.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::steady_timer timer{io};
  Engine engine;
  std::map<int, Link> links;
  std::vector<async::Sender<DaemonEvent>> monitors;
  std::map<int, async::Sender<ServiceEvent>> browses;
  int next_browse = 1;
  bool shut = false;
  std::thread thread;
  // One byte more than the largest packet, so an oversize datagram reads longer than kMaxPacket
  // and is dropped.
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(dns::kMaxPacket + 1);

  std::atomic<bool> stop_requested{false};

  // Runs f on the daemon's thread; the awaiting coroutine resumes with its
  // result on its own executor. No answer (f threw, or the daemon went
  // first) is error 3.
  template <class F>
  async::Task<std::invoke_result_t<F&>> ask(F f) {
    using R = std::invoke_result_t<F&>;
    auto [tx, rx] = async::oneshot<R>();
    auto job = [f = std::move(f), tx = std::move(tx)]() mutable {
      try {
        tx.send(f());
      } catch (...) {
        log::warning(kLogTarget, "mDNS daemon operation failed", {{"failure", platform::system::current_failure()}});
      }
    };
    asio::post(io, std::move(job));
    auto answer = co_await rx.receive();
    if (!answer) co_return R(KelmError::DiscoveryUnavailable);
    co_return std::move(*answer);
  }

  // The same, waiting on this thread: for the destructor only.
  template <class F>
  void run_here(F f) {
    std::promise<void> done;
    auto finished = done.get_future();
    // The handler captures locals by reference; finished.wait keeps them alive until it has run,
    // and set_value runs even when f throws, so the wait is not left hanging.
    asio::post(io, [&] {
      try {
        f();
      } catch (...) {
        // The destructor goes on: the daemon stops either way.
        log::warning(kLogTarget, "mDNS daemon operation failed", {{"failure", platform::system::current_failure()}});
      }
      done.set_value();
    });
    finished.wait();
  }

  void report(DaemonEvent e) {
    for (auto& m : monitors) {
      // Each monitor gets its own copy of the event.
      DaemonEvent copy = e;
      m.try_send(copy);
    }
  }

  // Drains the engine after any input: packets first, then daemon events to every monitor and
  // service events to the channel of the browse id they carry; events for an id no longer held are
  // dropped. The timer is rearmed last, since the next deadline may have moved.
  void pump() {
    for (auto& p : engine.take_packets()) send(p);
    for (auto& e : engine.take_daemon_events()) report(std::move(e));
    for (auto& [id, e] : engine.take_service_events()) {
      auto it = browses.find(id);
      if (it != browses.end()) it->second.try_send(e);
    }
    rearm();
  }

  void send(const OutPacket& p) {
    auto it = links.find(p.interface);
    if (it == links.end() || !it->second.socket) return;
    Link& link = it->second;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(p.port);
    // Multicast packets go to the group; the rest go to the address the packet names.
    to.sin_addr = to_in_addr(p.multicast ? kMdnsGroup : p.address);
    ssize_t n = ::sendto(link.socket->native_handle(), p.bytes.data(), p.bytes.size(), MSG_DONTWAIT,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // A full send buffer drops the packet without counting as a link failure.
    if (n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      link.send_failed = false;
      return;
    }
    // Told once per run of failures, not for every packet.
    if (!link.send_failed) {
      link.send_failed = true;
      report(DaemonError{std::string("sending failed: ") + std::strerror(errno)});
    }
  }

  void rearm() {
    // After stop no timer is set again.
    if (shut) return;
    auto deadline = engine.next_deadline();
    // time_point::max means the engine has nothing scheduled, so any pending wait is cancelled.
    if (deadline == Clock::time_point::max()) {
      timer.cancel();
      return;
    }
    timer.expires_at(deadline);
    timer.async_wait([this](const boost::system::error_code& ec) {
      // A cancelled wait arrives with an error code and is ignored; setting a new expiry also
      // cancels the previous wait, so only the latest deadline fires.
      if (ec || shut) return;
      engine.advance(Clock::now());
      pump();
    });
  }

  void start_reading(int index) {
    auto it = links.find(index);
    if (it == links.end() || !it->second.socket) return;
    // Waits for readability rather than reading through Asio, so read_all can use recvmsg and get
    // the arrival interface and TTL.
    it->second.socket->async_wait(asio::socket_base::wait_read, [this, index](const boost::system::error_code& ec) {
      if (ec || shut) return;
      // After a receive error reading stops on this link and is not restarted.
      if (read_all(index)) start_reading(index);
    });
  }

  // Takes what is queued (up to a bound, so timers still get their turn).
  bool read_all(int index) {
    auto it = links.find(index);
    if (it == links.end() || !it->second.socket) return false;
    const int fd = it->second.socket->native_handle();
    // At most 64 datagrams per turn; anything still queued wakes the next wait.
    for (int n = 0; n < 64; ++n) {
      sockaddr_in from{};
      iovec iov{buffer.data(), buffer.size()};
      alignas(cmsghdr) char control[256];
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t got = ::recvmsg(fd, &msg, MSG_DONTWAIT);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // EINTR and ECONNREFUSED are retried: on UDP the latter can be left by an earlier ICMP
        // error and does not mean the socket is unusable.
        if (errno == EINTR || errno == ECONNREFUSED) continue;
        report(DaemonError{std::string("receiving failed: ") + std::strerror(errno)});
        return false;
      }
      // Datagrams with truncated data or control data, or longer than kMaxPacket, are dropped.
      if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || static_cast<std::size_t>(got) > dns::kMaxPacket) continue;
      // arrived_on stays 0 when no IP_PKTINFO came, and enable never registers index 0, so such
      // packets are dropped.
      int arrived_on = 0;
      int ttl = -1;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP) continue;
        if (c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info{};
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          arrived_on = info.ipi_ifindex;
        } else if (c->cmsg_type == IP_TTL) {
          std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
        }
      }
      // Unicast to port 5353 may land on any socket sharing it: route by the arrival interface.
      if (!engine.has_interface(arrived_on)) continue;
      // The engine receives only a flag for whether the TTL was 255; ttl stays -1 when the kernel
      // gave none.
      engine.receive(arrived_on, std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)),
                     from_in_addr(from.sin_addr), ntohs(from.sin_port), ttl == 255, Clock::now());
    }
    pump();
    return true;
  }

  // Succeeds at once for an address already enabled, as a link's own address or as one of its
  // aliases.
  Status enable(const Ipv4& address) {
    if (shut) return KelmError::DiscoveryUnavailable;
    for (auto& [_, link] : links) {
      if (link.address == address) return {};
      for (const auto& a : link.aliases)
        if (a == address) return {};
    }
    auto sys = find_interface(address);
    if (!sys) return KelmError::DiscoveryUnavailable;
    auto it = links.find(sys->index);
    if (it != links.end()) {
      // One socket per link: a second address there would only duplicate every packet.
      it->second.aliases.push_back(address);
      return {};
    }
    int fd = open_link_socket(address, sys->index);
    // The socket is opened before the engine hears of the interface, so a failure leaves the
    // engine unchanged.
    if (fd < 0) return KelmError::DiscoveryUnavailable;
    Link link;
    link.index = sys->index;
    link.address = address;
    boost::system::error_code ec;
    link.socket = std::make_unique<asio::ip::udp::socket>(io);
    // On failure the socket does not own fd, so it is closed here.
    link.socket->assign(asio::ip::udp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return KelmError::DiscoveryUnavailable;
    }
    // The link is stored before add_interface, since send finds sockets through links; pump then
    // sends whatever add_interface queued.
    links.emplace(sys->index, std::move(link));
    engine.add_interface(sys->index, address, sys->netmask, Clock::now());
    start_reading(sys->index);
    pump();
    return {};
  }

  // Closing a socket cancels its pending wait, whose handler then sees an error and stops reading.
  void close_links() {
    for (auto& [_, link] : links) {
      boost::system::error_code ec;
      if (link.socket) link.socket->close(ec);
    }
    links.clear();
  }

  // Goodbyes are sent before shut is set and the links closed, since send needs the open sockets;
  // clearing monitors and browses drops their senders.
  void stop() {
    if (shut) return;
    engine.shut_down(Clock::now());
    for (auto& p : engine.take_packets()) send(p);  // the goodbyes
    shut = true;
    timer.cancel();
    close_links();
    monitors.clear();
    browses.clear();
  }
};

Daemon::Daemon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Daemon::Daemon(Daemon&&) noexcept = default;

// The current Impl moves into doomed, which stops it and joins its thread when the block ends,
// after this object has taken other's Impl.
Daemon& Daemon::operator=(Daemon&& other) noexcept {
  if (this != &other) {
    Daemon doomed(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Daemon::~Daemon() {
  // A moved-from Daemon holds no Impl and has nothing to stop.
  if (!impl_) return;
  // stop runs on the io thread while this thread waits; releasing the guard then lets io.run
  // return once its work is done, and join waits for that.
  impl_->run_here([this] { impl_->stop(); });
  impl_->guard.reset();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<Daemon> Daemon::start() {
  auto impl = std::make_unique<Impl>();
  try {
    Impl* raw = impl.get();
    // The thread gets a raw pointer; the Impl outlives the thread because the destructor joins
    // before impl_ is freed.
    impl->thread = std::thread([raw] {
      ::pthread_setname_np(::pthread_self(), "kelm-mdns");
      // io.run returns normally only when it runs out of work, which the guard prevents until the
      // destructor; an exception from a handler is logged and run is entered again.
      for (;;) {
        try {
          raw->io.run();
          return;
        } catch (...) {
          // A handler must not take the daemon down; carry on.
          log::warning(kLogTarget, "mDNS daemon handler failed", {{"failure", platform::system::current_failure()}});
        }
      }
    });
  } catch (...) {
    log::warning(kLogTarget, "mDNS daemon could not start", {{"failure", platform::system::current_failure()}});
    return KelmError::DiscoveryUnavailable;
  }
  // If thread creation threw, no thread exists and impl is simply destroyed on return.
  return Daemon(std::move(impl));
}

async::Task<Result<async::Receiver<DaemonEvent>>> Daemon::monitor() {
  if (!impl_) co_return KelmError::DiscoveryUnavailable;
  Impl* impl = impl_.get();
  auto job = [impl]() -> Result<async::Receiver<DaemonEvent>> {
    if (impl->shut) return KelmError::DiscoveryUnavailable;
    // Each monitor gets its own channel holding up to kStreamCapacity events.
    auto [tx, rx] = async::channel<DaemonEvent>(kStreamCapacity);
    impl->monitors.push_back(std::move(tx));
    return std::move(rx);
  };
  co_return co_await impl->ask(std::move(job));
}

async::Task<Status> Daemon::disable_all_interfaces() {
  if (!impl_) co_return KelmError::DiscoveryUnavailable;
  Impl* impl = impl_.get();
  auto job = [impl]() -> Status {
    if (impl->shut) return KelmError::DiscoveryUnavailable;
    // Subscribers are kept; only the links and the engine's interfaces go.
    impl->close_links();
    impl->engine.clear_interfaces();
    impl->pump();
    return {};
  };
  co_return co_await impl->ask(std::move(job));
}

async::Task<Status> Daemon::enable_interface(Ipv4 address) {
  if (!impl_) co_return KelmError::DiscoveryUnavailable;
  Impl* impl = impl_.get();
  auto job = [impl, address] { return impl->enable(address); };
  co_return co_await impl->ask(std::move(job));
}

async::Task<Status> Daemon::register_service(ServiceDescription service) {
  if (!impl_) co_return KelmError::DiscoveryUnavailable;
  Impl* impl = impl_.get();
  auto job = [impl, service = std::move(service)]() -> Status {
    if (impl->shut) return KelmError::DiscoveryUnavailable;
    impl->engine.register_service(service, Clock::now());
    impl->pump();
    return {};
  };
  co_return co_await impl->ask(std::move(job));
}

async::Task<Result<async::Receiver<ServiceEvent>>> Daemon::browse(std::string_view type) {
  if (!impl_) co_return KelmError::DiscoveryUnavailable;
  auto name = dns::Name::parse(type);
  // The type is parsed on the caller's side, so a bad or empty name fails without a trip to the
  // daemon thread.
  if (!name || name->labels.empty()) co_return KelmError::DiscoveryUnavailable;
  Impl* impl = impl_.get();
  auto job = [impl, name = std::move(*name)]() -> Result<async::Receiver<ServiceEvent>> {
    if (impl->shut) return KelmError::DiscoveryUnavailable;
    auto [tx, rx] = async::channel<ServiceEvent>(kStreamCapacity);
    // Ids start at 1 and are not reused within a daemon; the engine tags service events with this
    // id so pump can find the channel.
    const int id = impl->next_browse++;
    impl->browses.emplace(id, std::move(tx));
    impl->engine.browse(id, name, Clock::now());
    impl->pump();
    return std::move(rx);
  };
  co_return co_await impl->ask(std::move(job));
}

Result<async::OneshotReceiver<Stopped>> Daemon::shutdown() {
  // Only the first call goes on; later ones, and calls on a moved-from Daemon, get
  // DiscoveryUnavailable.
  if (!impl_ || impl_->stop_requested.exchange(true)) return KelmError::DiscoveryUnavailable;
  auto [tx, rx] = async::oneshot<Stopped>();
  Impl* impl = impl_.get();
  // The oneshot fires after stop has run on the daemon thread; joining the thread is still left to
  // the destructor.
  asio::post(impl->io, [impl, tx = std::move(tx)]() mutable {
    impl->stop();
    tx.send(Stopped{});
  });
  return std::move(rx);
}

}  // namespace kelm::platform::mdns
