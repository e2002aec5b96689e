#include "discovery/interfaces/interfaces.hpp"

#include "platform/async/notify.hpp"
#include "platform/log/log.hpp"
#include "platform/system/failure.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <mutex>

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

Result<std::vector<LanInterface>> eligible() {
  std::shared_ptr<const InterfaceSource> source;
  {
    std::lock_guard lock(source_mutex());
    source = source_slot();
  }
  auto listed = source ? (*source)() : system_addresses();
  if (!listed.ok()) return KelmError::DiscoveryUnavailable;
  return select_eligible(listed.value());
}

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
        auto first = eligible();
        std::vector<LanInterface> baseline = first.ok() ? std::move(first.value()) : std::vector<LanInterface>{};
        while (!stop->pause(period)) {
          auto now = eligible();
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
