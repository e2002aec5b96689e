#include "discovery/interfaces/interfaces.hpp"

#include "platform/async/notify.hpp"
#include "platform/log/log.hpp"
#include "platform/system/failure.hpp"
#include "platform/system/socket.hpp"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

namespace kelm::discovery::interfaces {

using error::KelmError;
using error::Result;

namespace {

std::mutex& source_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const InterfaceSource>& source_slot() {
  static std::shared_ptr<const InterfaceSource> slot;
  return slot;
}

Ipv4 from_in_addr(const sockaddr* sa) {
  Ipv4 out{};
  const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
  std::memcpy(out.data(), &sin->sin_addr.s_addr, 4);
  return out;
}

// Excluded by name: tunnels, peer-to-peer wireless and bridges.
bool excluded_name(std::string_view name) {
  for (std::string_view prefix : {"utun", "awdl", "llw", "bridge"}) {
    if (name.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

}  // namespace

void set_interface_source(InterfaceSource source) {
  std::shared_ptr<const InterfaceSource> next;
  if (source) next = std::make_shared<const InterfaceSource>(std::move(source));
  std::lock_guard lock(source_mutex());
  source_slot() = std::move(next);
}

Result<std::vector<SystemAddress>> system_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return KelmError::DiscoveryUnavailable;
  std::vector<SystemAddress> out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    SystemAddress entry;
    entry.name = it->ifa_name ? it->ifa_name : "";
    entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    if (it->ifa_addr == nullptr) {
      entry.family = SystemAddress::Family::Other;
    } else if (it->ifa_addr->sa_family == AF_INET) {
      entry.family = SystemAddress::Family::Ipv4;
      entry.address = from_in_addr(it->ifa_addr);
      if (it->ifa_netmask != nullptr) entry.netmask = from_in_addr(it->ifa_netmask);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      entry.family = SystemAddress::Family::Ipv6;
    } else {
      entry.family = SystemAddress::Family::Other;
    }
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return out;
}

namespace {

// What an address entry takes from its link: the loopback flag, and the
// name when the address carries no label of its own.
struct Link {
  std::string name;
  bool loopback = false;
};

// A netmask of `prefix` leading one bits.
Ipv4 netmask_of(unsigned prefix) {
  if (prefix == 0) return from_uint(0);
  if (prefix >= 32) return from_uint(0xffffffffu);
  return from_uint(~((std::uint32_t{1} << (32 - prefix)) - 1));
}

struct AddressEntry {
  int index = 0;
  std::optional<std::string> label;
  Ipv4 address{};
  unsigned prefix = 0;
};

std::string attribute_text(const rtattr* a) {
  const auto* data = static_cast<const char*>(RTA_DATA(a));
  std::size_t n = RTA_PAYLOAD(a);
  return std::string(data, strnlen(data, n));
}

void read_link(const nlmsghdr* h, std::map<int, Link>& links) {
  if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
  Link link;
  link.loopback = (info->ifi_flags & IFF_LOOPBACK) != 0;
  int left = static_cast<int>(IFLA_PAYLOAD(h));
  for (const rtattr* a = IFLA_RTA(info); RTA_OK(a, left); a = RTA_NEXT(a, left))
    if (a->rta_type == IFLA_IFNAME) link.name = attribute_text(a);
  links[info->ifi_index] = std::move(link);
}

void read_address(const nlmsghdr* h, std::vector<AddressEntry>& out) {
  if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
  const auto* msg = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
  if (msg->ifa_family != AF_INET) return;
  AddressEntry e;
  e.index = static_cast<int>(msg->ifa_index);
  e.prefix = msg->ifa_prefixlen;
  std::optional<Ipv4> local, address;
  int left = static_cast<int>(IFA_PAYLOAD(h));
  for (const rtattr* a = IFA_RTA(msg); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    if ((a->rta_type == IFA_LOCAL || a->rta_type == IFA_ADDRESS) && RTA_PAYLOAD(a) == 4) {
      Ipv4 v{};
      std::memcpy(v.data(), RTA_DATA(a), 4);
      (a->rta_type == IFA_LOCAL ? local : address) = v;
    } else if (a->rta_type == IFA_LABEL) {
      e.label = attribute_text(a);
    }
  }
  // The interface's own address is IFA_LOCAL; IFA_ADDRESS is the far end on
  // a point-to-point link and the same address elsewhere.
  if (!local && !address) return;
  e.address = local ? *local : *address;
  out.push_back(std::move(e));
}

}  // namespace

std::optional<AddressReader> AddressReader::open() {
  int fd = platform::system::open_socket_fd(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
  if (fd < 0) return std::nullopt;
  // The kernel always answers a dump; the limit only keeps a stuck answer
  // from holding the watcher, and with it the handle's join, for ever.
  timeval limit{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return AddressReader(fd);
}

AddressReader::AddressReader(AddressReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), seq_(other.seq_), buffer_(std::move(other.buffer_)) {}

AddressReader& AddressReader::operator=(AddressReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    seq_ = other.seq_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

AddressReader::~AddressReader() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

enum class Dump { Done, Interrupted, Failed };

// One dump request and its whole answer; `each` sees every message of it.
template <class Each>
Dump dump(int fd, std::vector<char>& buffer, std::uint32_t seq, std::uint16_t type, std::uint8_t family, Each&& each) {
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = seq;
  request.body.rtgen_family = family;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) <
      0)
    return Dump::Failed;

  bool interrupted = false;
  for (;;) {
    // MSG_TRUNC: a message larger than the buffer reports its whole length.
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || static_cast<std::size_t>(n) > buffer.size()) return Dump::Failed;
    auto left = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq) continue;  // the rest of an earlier answer given up on
      if ((h->nlmsg_flags & NLM_F_DUMP_INTR) != 0) interrupted = true;
      if (h->nlmsg_type == NLMSG_DONE) return interrupted ? Dump::Interrupted : Dump::Done;
      if (h->nlmsg_type == NLMSG_ERROR) return Dump::Failed;
      each(h);
    }
  }
}

}  // namespace

Result<std::vector<SystemAddress>> AddressReader::read() {
  if (fd_ < 0) return KelmError::DiscoveryUnavailable;
  // A dump the kernel marks as interrupted (the list changed under it) is
  // taken again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::map<int, Link> links;
    std::vector<AddressEntry> entries;
    Dump d = dump(fd_, buffer_, ++seq_, RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr* h) { read_link(h, links); });
    if (d == Dump::Failed) return KelmError::DiscoveryUnavailable;
    if (d == Dump::Interrupted) continue;
    d = dump(fd_, buffer_, ++seq_, RTM_GETADDR, AF_INET, [&](const nlmsghdr* h) { read_address(h, entries); });
    if (d == Dump::Failed) return KelmError::DiscoveryUnavailable;
    if (d == Dump::Interrupted) continue;

    std::vector<SystemAddress> out;
    out.reserve(entries.size());
    for (auto& e : entries) {
      auto link = links.find(e.index);
      // A link that came after the link dump is seen on the next read.
      if (link == links.end()) continue;
      SystemAddress a;
      a.name = e.label ? std::move(*e.label) : link->second.name;
      a.loopback = link->second.loopback;
      a.family = SystemAddress::Family::Ipv4;
      a.address = e.address;
      a.netmask = netmask_of(e.prefix);
      out.push_back(std::move(a));
    }
    return out;
  }
  return KelmError::DiscoveryUnavailable;
}

std::vector<LanInterface> select_eligible(const std::vector<SystemAddress>& addresses) {
  std::vector<LanInterface> out;
  for (const SystemAddress& a : addresses) {
    if (a.loopback || excluded_name(a.name)) continue;
    if (a.family != SystemAddress::Family::Ipv4) continue;
    if (!a.netmask || !is_private(a.address)) continue;
    out.push_back(LanInterface{a.address, *a.netmask});
  }
  std::stable_sort(out.begin(), out.end(), [](const LanInterface& x, const LanInterface& y) {
    return to_uint(x.address) < to_uint(y.address);
  });
  // Only neighbours are merged: the same address with another mask in between stays twice.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {

// eligible(), reading the system's list through `reader` when one is given.
Result<std::vector<LanInterface>> eligible_with(AddressReader* reader) {
  std::shared_ptr<const InterfaceSource> source;
  {
    std::lock_guard lock(source_mutex());
    source = source_slot();
  }
  Result<std::vector<SystemAddress>> listed = KelmError::DiscoveryUnavailable;
  if (source) {
    listed = (*source)();
  } else {
    if (reader) listed = reader->read();
    // Whatever the kept socket cannot read (an answer larger than its
    // buffer), getifaddrs still may.
    if (!listed.ok()) listed = system_addresses();
  }
  if (!listed.ok()) return KelmError::DiscoveryUnavailable;
  return select_eligible(listed.value());
}

}  // namespace

Result<std::vector<LanInterface>> eligible() { return eligible_with(nullptr); }

// The watcher's pause ends either after its period or at once when the
// handle stops it.
struct InterfaceNotifications::Stop {
  std::mutex m;
  std::condition_variable cv;
  bool requested = false;

  // True when stopped; otherwise waits up to `period` first.
  bool pause(std::chrono::milliseconds period) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, period, [this] { return requested; });
  }
  void request() {
    {
      std::lock_guard lock(m);
      requested = true;
    }
    cv.notify_all();
  }
};

Result<InterfaceNotifications> InterfaceNotifications::start(std::function<void()> on_change,
                                                             std::chrono::milliseconds period) {
  auto stop = std::make_shared<Stop>();
  std::thread thread;
  try {
    thread = std::thread([stop, on_change = std::move(on_change), period] {
      // Linux keeps at most 15 bytes of a thread name.
      ::pthread_setname_np(::pthread_self(), std::string("kelm-network-watch").substr(0, 15).c_str());
      try {
        // One socket for every poll; without one, each poll makes its own.
        std::optional<AddressReader> reader = AddressReader::open();
        AddressReader* kept = reader ? &*reader : nullptr;
        auto first = eligible_with(kept);
        std::vector<LanInterface> baseline = first.ok() ? std::move(first.value()) : std::vector<LanInterface>{};
        while (!stop->pause(period)) {
          auto now = eligible_with(kept);
          if (!now.ok()) {
            if (baseline.empty()) continue;
            baseline.clear();
          } else if (now.value() == baseline) {
            continue;
          } else {
            baseline = std::move(now.value());
          }
          if (on_change) on_change();
        }
      } catch (...) {
        // A failure ends the watcher; the handle's join still completes.
        platform::log::warning("brackenmoor_kelm::discovery", "Network watcher stopped",
                               {{"failure", platform::system::current_failure()}});
      }
    });
  } catch (...) {
    platform::log::warning("brackenmoor_kelm::discovery", "Network watcher could not start",
                           {{"failure", platform::system::current_failure()}});
    return KelmError::DiscoveryUnavailable;
  }
  return InterfaceNotifications(std::move(stop), std::move(thread));
}

Result<InterfaceNotifications> InterfaceNotifications::start(std::shared_ptr<platform::async::Notify> changed,
                                                             std::chrono::milliseconds period) {
  std::function<void()> signal;
  if (changed) signal = [changed = std::move(changed)] { changed->notify_one(); };
  return start(std::move(signal), period);
}

void InterfaceNotifications::shut_down() noexcept {
  if (stop_) stop_->request();
  if (thread_.joinable()) {
    try {
      thread_.join();
    } catch (...) {
      // joinable() was checked, so only a deadlock (the watcher stopping
      // itself) could make join throw; the thread then ends on its own.
    }
  }
  stop_.reset();
}

InterfaceNotifications& InterfaceNotifications::operator=(InterfaceNotifications&& other) noexcept {
  if (this != &other) {
    shut_down();
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

InterfaceNotifications::~InterfaceNotifications() { shut_down(); }

}  // namespace kelm::discovery::interfaces
