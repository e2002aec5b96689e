#pragma once

// The embedded multicast DNS responder and browser. Each Daemon is one
// independent instance with its own thread and its own sockets on port 5353
// (shared with any other responder on the machine). It starts with every
// interface disabled. Operations may be called from any thread; they block
// only for the moment the daemon's thread takes to carry them out.

#include <memory>
#include <string_view>

#include "error/error.hpp"
#include "platform/async/channel.hpp"
#include "platform/mdns/service.hpp"

namespace kelm::platform::mdns {

class Daemon {
 public:
  // Events queued beyond this on one stream are dropped.
  static constexpr std::size_t kStreamCapacity = 1024;

  // A new instance; error 3 when its thread cannot start.
  static error::Result<Daemon> start();

  Daemon(Daemon&&) noexcept;
  Daemon& operator=(Daemon&&) noexcept;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  // Shuts down if not done yet (goodbyes go out) and waits for the thread.
  ~Daemon();

  // A stream of announcements and errors; it closes when the daemon stops.
  error::Result<async::Receiver<DaemonEvent>> monitor();

  // Leaves every interface.
  error::Status disable_all_interfaces();
  // Uses the interface that holds this IPv4 address; enabling it again, or
  // another address of an interface already in use, succeeds without effect.
  // Error 3 when no interface has the address or its socket cannot be set up.
  error::Status enable_interface(const Ipv4& address);

  // Probes for the names, announces the service and answers for it.
  error::Status register_service(const ServiceDescription& service);

  // Services of this type as they resolve, change and go (goodbye or expiry);
  // this daemon's own services are reported like any other. Error 3 for a
  // type that is not a valid name.
  error::Result<async::Receiver<ServiceEvent>> browse(std::string_view type);

  // Sends goodbyes, closes the sockets and the streams, then reports Stopped.
  // Error 3 when already shut down.
  error::Result<async::OneshotReceiver<Stopped>> shutdown();

 private:
  struct Impl;
  explicit Daemon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelm::platform::mdns
