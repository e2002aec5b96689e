#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/action/action.hpp"
#include "application/snapshot.hpp"
#include "discovery/candidate.hpp"
#include "discovery/discovery.hpp"
#include "network/session/events.hpp"
#include "platform/async/notify.hpp"
#include "database/database.hpp"
#include "network/address/address.hpp"
#include "discovery/interfaces/interfaces.hpp"
#include "error/error.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/token.hpp"
#include "platform/async/watch.hpp"
#include "platform/pasteboard/pasteboard.hpp"

namespace kelm::platform::keychain {
class Keychain;
}

namespace kelm::application {

// One user request with its one-shot reply.
struct Command {
  Action action;
  platform::async::OneshotSender<error::Status> reply;
};

// Runs one session over an established TCP connection; the session reports
// everything, its end included, as session events.
using SessionRunner = std::function<platform::async::Task<void>(boost::asio::ip::tcp::socket stream,
                                                                network::session::SessionContext context,
                                                                std::optional<std::string> expected, bool outbound)>;

// What discovery is given at start-up; it ends when its token is cancelled.
struct DiscoveryContext {
  std::shared_ptr<const security::identity::Identity> identity;
  platform::async::Sender<discovery::DiscoveryEvent> events;
  std::shared_ptr<platform::async::Notify> changed;  // interfaces changed
  std::shared_ptr<platform::async::Notify> refresh;  // the user asked to look again
  platform::async::CancellationToken token;
  std::uint16_t port = 0;
};
using DiscoveryRunner = std::function<platform::async::Task<void>(DiscoveryContext context)>;

// What the process may give the runtime besides its data directory; every
// part left empty is the whole device's own (tests put fakes in).
struct StartOptions {
  // The clipboard; the machine's pasteboard (platform::pasteboard::system_backend) when empty.
  platform::pasteboard::Factory pasteboard;
  // Where the identity key lives; the file keychain beside the data directory when empty.
  std::shared_ptr<platform::keychain::Keychain> keychain;
  // Session task for accepted and dialled connections; network::session::run when empty.
  SessionRunner sessions;
  // Nearby discovery, started once the listener is bound; discovery_runner() when empty.
  DiscoveryRunner discovery;
};

// The shell's grip on the runtime. Copies share the same runtime.
class Handle {
 public:
  // Sends the action, waiting for room, and waits for its answer; error 9
  // when the runtime has gone or dropped the command unanswered.
  platform::async::Task<error::Status> action(Action action) const;
  // Asks the runtime to stop and waits until it has.
  platform::async::Task<void> stop() const;

  Snapshot snapshot() const { return snapshots_.borrow(); }
  platform::async::WatchReceiver<Snapshot> snapshots() const { return snapshots_; }
  bool stopped() const { return stopped_.borrow(); }
  // The runtime's own token: cancelled when the runtime is asked to stop.
  platform::async::CancellationToken shutdown_token() const { return shutdown_; }

 private:
  friend Handle start(std::filesystem::path, StartOptions);
  Handle() = default;
  platform::async::Sender<Command> commands_;
  platform::async::WatchReceiver<Snapshot> snapshots_;
  platform::async::CancellationToken shutdown_;
  platform::async::WatchReceiver<bool> stopped_;
};

// Nearby discovery on the eligible interfaces, for StartOptions::discovery;
// an empty task in `options` switches that way of finding peers off.
DiscoveryRunner discovery_runner(discovery::Options options = {});

// Makes the channels, spawns the runtime and returns at once.
Handle start(std::filesystem::path data_dir, StartOptions options = {});

// COMPUTERNAME, else HOSTNAME, up to its first dot; "My device" otherwise.
std::string default_device_name();

// Dotted addresses of the eligible interfaces; empty when they cannot be read.
std::vector<std::string> local_connection_addresses();

// A typed private IPv4 address (port 38421 unless given) inside the subnet of
// an eligible interface and not that interface's own address; else error 0.
error::Result<network::address::SocketAddressV4> parse_local_address(
    std::string_view text, const std::vector<discovery::interfaces::LanInterface>& interfaces);

}  // namespace kelm::application
