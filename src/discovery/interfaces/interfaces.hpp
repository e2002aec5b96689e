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
#include "network/address/address.hpp"

namespace kelm::platform::async {
class Notify;
}

namespace kelm::discovery::interfaces {

// Addresses and their rules are the network's own; here under the names
// discovery has always used for them.
using network::address::from_uint;
using network::address::Ipv4;
using network::address::is_private;
using network::address::parse_ipv4;
using network::address::to_string;
using network::address::to_uint;
// One eligible address with its subnet mask.
using LanInterface = network::address::Subnet;

// One entry of the operating system's interface address list.
struct SystemAddress {
  enum class Family : std::uint8_t { Ipv4, Ipv6, Other };

  std::string name;
  bool loopback = false;
  Family family = Family::Ipv4;
  Ipv4 address{};               // meaningful for Family::Ipv4 only
  std::optional<Ipv4> netmask;  // absent when the system gives none
};

// Where the interface list comes from: the system, unless a test replaced it.
using InterfaceSource = std::function<error::Result<std::vector<SystemAddress>>()>;

// Replaces the system's interface list for the whole process (tests, and
// loopback runs with fake interfaces). An empty function restores the system's.
// Safe to call while other threads call eligible().
void set_interface_source(InterfaceSource source);

// The system's own list (getifaddrs), whatever source is installed.
error::Result<std::vector<SystemAddress>> system_addresses();

// The system's IPv4 addresses over one netlink socket that stays open: the
// entries, in the same order, that system_addresses() gives for IPv4, without
// a socket made and closed on every call. Used by the watcher's poll; one
// reader is used by one thread at a time.
class AddressReader {
 public:
  // nullopt when no netlink socket can be opened.
  static std::optional<AddressReader> open();
  AddressReader(AddressReader&& other) noexcept;
  AddressReader& operator=(AddressReader&& other) noexcept;
  AddressReader(const AddressReader&) = delete;
  AddressReader& operator=(const AddressReader&) = delete;
  ~AddressReader();

  // Error 3 when the kernel's answer cannot be read.
  error::Result<std::vector<SystemAddress>> read();

 private:
  explicit AddressReader(int fd) : fd_(fd), buffer_(32 * 1024) {}
  int fd_ = -1;
  std::uint32_t seq_ = 0;
  std::vector<char> buffer_;  // one answer datagram of a dump
};

// The filtering, sorting and de-duplication of eligible() applied to a given list.
std::vector<LanInterface> select_eligible(const std::vector<SystemAddress>& addresses);

// The eligible local IPv4 addresses, sorted by address; error 3 when the
// interface list cannot be read. Stateless; callable from any thread.
error::Result<std::vector<LanInterface>> eligible();

// The watcher thread "kelm-network-watch": polls eligible() every period
// (through one AddressReader of its own while no test source is installed)
// and signals `changed` (notify_one, from its own thread) whenever the list
// differs from the last one it saw. Destroying the handle ends the thread's pause at
// once and joins it (at most one interface query still running).
class InterfaceNotifications {
 public:
  static error::Result<InterfaceNotifications> start(std::shared_ptr<platform::async::Notify> changed,
                                                     std::chrono::milliseconds period = std::chrono::seconds(2));
  // The same with a plain callback in place of the notification.
  static error::Result<InterfaceNotifications> start(std::function<void()> on_change,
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
