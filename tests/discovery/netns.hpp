#pragma once

// A private two-host network for the discovery tests. The test program moves
// itself into a network namespace of its own before any test (and before any
// runtime thread exists, so every thread inherits it): the "local" host has
// 10.77.0.1/24 on one end of a veth pair; a second namespace, the "peer"
// host, has the other end with 10.77.0.2 to 10.77.0.140/24. Needs root; when
// it cannot be made, the socket tests skip themselves.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kelm::test::netns {

inline constexpr const char* kLocalAddress = "10.77.0.1";
inline constexpr int kFirstPeerHost = 2;
inline constexpr int kLastPeerHost = 140;

// Empty when the network is ready; otherwise why it is not.
const std::string& unavailable_reason();

// "10.77.0.<host>".
std::string peer_address(int host);

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A UDP socket of the peer host bound to address:port (0 picks a port).
Fd peer_socket(const std::string& address, std::uint16_t port);
// A UDP socket of the local host bound to address:port.
Fd local_socket(const std::string& address, std::uint16_t port);

struct Datagram {
  std::string bytes;
  std::string address;
  std::uint16_t port = 0;
};

bool send_to(const Fd& fd, const std::string& bytes, const std::string& address, std::uint16_t port);
std::optional<Datagram> receive(const Fd& fd, std::chrono::milliseconds timeout);
std::uint16_t local_port(const Fd& fd);

}  // namespace kelm::test::netns
