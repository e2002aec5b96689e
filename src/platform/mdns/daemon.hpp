#pragma once

// The embedded multicast DNS responder and browser. Each Daemon is one
// independent instance with its own thread and its own sockets on port 5353
// (shared with any other responder on the machine). It starts with every
// interface disabled. Operations are awaitable from any coroutine: each is
// posted to the daemon's thread and answered there through a one-shot reply,
// so no worker thread blocks on it.

#include <atomic>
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
  // Shuts down if not done yet (goodbyes go out) and joins the thread, which
  // blocks: from a coroutine, end a daemon on the blocking pool.
  ~Daemon();

  // A stream of announcements and errors; it closes when the daemon stops.
  async::Task<error::Result<async::Receiver<DaemonEvent>>> monitor();

  // Leaves every interface.
  async::Task<error::Status> disable_all_interfaces();
  // Uses the interface that holds this IPv4 address; enabling it again, or
  // another address of an interface already in use, succeeds without effect.
  // Error 3 when no interface has the address or its socket cannot be set up.
  async::Task<error::Status> enable_interface(Ipv4 address);

  // Probes for the names, announces the service and answers for it.
  async::Task<error::Status> register_service(ServiceDescription service);

  // Services of this type as they resolve, change and go (goodbye or expiry);
  // this daemon's own services are reported like any other. Error 3 for a
  // type that is not a valid name.
  async::Task<error::Result<async::Receiver<ServiceEvent>>> browse(std::string_view type);

  // Asks the daemon to send goodbyes and close its sockets and streams, and
  // returns at once; the receiver gets Stopped once that is done. Error 3
  // when already asked.
  error::Result<async::OneshotReceiver<Stopped>> shutdown();

 private:
  struct Impl;
  explicit Daemon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelm::platform::mdns
