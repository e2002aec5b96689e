#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "error/error.hpp"

namespace kelm::platform::async {
class Notify;
}

namespace kelm::discovery::interfaces {

// An IPv4 address or netmask, four bytes in network byte order.
using Ipv4 = std::array<std::uint8_t, 4>;

// The address read as an unsigned number in network byte order
// (10.0.0.9 -> 0x0A000009), the order every list of addresses is sorted in.
constexpr std::uint32_t to_uint(const Ipv4& a) noexcept {
  return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) |
         std::uint32_t{a[3]};
}
constexpr Ipv4 from_uint(std::uint32_t v) noexcept {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// Dotted decimal text ("192.168.1.20").
std::string to_string(const Ipv4& a);
// Strict dotted decimal: four decimal octets 0-255, no leading or trailing text.
std::optional<Ipv4> parse_ipv4(std::string_view text);

// 10/8, 172.16/12 or 192.168/16.
constexpr bool is_private(const Ipv4& a) noexcept {
  return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

// One eligible address with its subnet mask.
struct LanInterface {
  Ipv4 address{};
  Ipv4 netmask{};

  bool operator==(const LanInterface&) const = default;

  // (address XOR other) AND netmask is zero.
  bool same_subnet(const Ipv4& other) const noexcept {
    return ((to_uint(address) ^ to_uint(other)) & to_uint(netmask)) == 0;
  }
  // address OR NOT netmask.
  Ipv4 broadcast() const noexcept { return from_uint(to_uint(address) | ~to_uint(netmask)); }
};

// One entry of the operating system's interface address list.
struct SystemAddress {
  enum class Family : std::uint8_t { Ipv4, Ipv6, Other };

  std::string name;
  bool loopback = false;
  Family family = Family::Ipv4;
  Ipv4 address{};                // meaningful for Family::Ipv4 only
  std::optional<Ipv4> netmask;   // absent when the system gives none
};

// Where the interface list comes from: the system, unless a test replaced it.
using InterfaceSource = std::function<error::Result<std::vector<SystemAddress>>()>;

// Replaces the system's interface list for the whole process (tests, and
// loopback runs with fake interfaces). An empty function restores the system's.
// Safe to call while other threads call eligible().
void set_interface_source(InterfaceSource source);

// The system's own list (getifaddrs), whatever source is installed.
error::Result<std::vector<SystemAddress>> system_addresses();

// The filtering, sorting and de-duplication of eligible() applied to a given list.
std::vector<LanInterface> select_eligible(const std::vector<SystemAddress>& addresses);

// The eligible local IPv4 addresses, sorted by address; error 3 when the
// interface list cannot be read. Stateless; callable from any thread.
error::Result<std::vector<LanInterface>> eligible();

// The watcher thread "kelm-network-watch": polls eligible() every period and
// signals `changed` (notify_one, from its own thread) whenever the list differs
// from the last one it saw. Destroying the handle ends the thread's pause at
// once and joins it (at most one interface query still running).
class InterfaceNotifications {
 public:
  static error::Result<InterfaceNotifications> start(
      std::shared_ptr<platform::async::Notify> changed,
      std::chrono::milliseconds period = std::chrono::seconds(2));
  // The same with a plain callback in place of the notification.
  static error::Result<InterfaceNotifications> start(
      std::function<void()> on_change,
      std::chrono::milliseconds period = std::chrono::seconds(2));

  InterfaceNotifications(InterfaceNotifications&&) noexcept = default;
  InterfaceNotifications& operator=(InterfaceNotifications&& other) noexcept;
  InterfaceNotifications(const InterfaceNotifications&) = delete;
  InterfaceNotifications& operator=(const InterfaceNotifications&) = delete;
  ~InterfaceNotifications();

 private:
  struct Stop;
  InterfaceNotifications(std::shared_ptr<Stop> stop, std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  void shut_down() noexcept;

  std::shared_ptr<Stop> stop_;
  std::thread thread_;
};

}  // namespace kelm::discovery::interfaces
