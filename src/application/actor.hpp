#pragma once

// The runtime task: start-up (start.cpp), the listener and its accept rules
// (listener.cpp), the loop (loop.cpp), the event handlers (events.cpp) and
// the timed jobs (timed.cpp). Included only by those files.
//
// The rule between the two halves: the Actor owns the sources and the loop.
// It holds the channels' receiving sides, the listener, the tickers and the
// interface-change notification, takes one event at a time (finished tasks
// included) and routes it to the Runtime. Every change of the runtime's state
// is a Runtime method; the Actor reads that state only to route (whether to
// admit a connection, whether the clipboard watcher must follow) and writes
// none of it, so what the runtime does stays in one place.

#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "application/runtime_impl.hpp"
#include "platform/async/ticker.hpp"

namespace kelm::application {

// What the listener's reader hands the loop: a connection, or nullopt for an
// accept error.
using AcceptResult = std::optional<boost::asio::ip::tcp::socket>;

// The control listener on every IPv4 address: error 1 when it cannot be
// bound, 2 when its port cannot be read. The port goes to `port`.
error::Result<boost::asio::ip::tcp::acceptor> bind_listener(const boost::asio::any_io_executor& executor,
                                                            std::uint16_t& port);

// The listener's one reader: accepts one connection at a time and hands it
// to the loop. Ends when the token fires; the acceptor closes with it.
async::Task<void> accept_loop(boost::asio::ip::tcp::acceptor acceptor, async::Sender<AcceptResult> out,
                              async::CancellationToken token);

// Whether an incoming connection may become a session: an IPv4 peer on the
// subnet of an eligible interface, other than its own address.
bool admits(const boost::asio::ip::tcp::socket& connection);

class Actor {
 public:
  Actor(std::filesystem::path data_dir, async::Receiver<Command> commands, async::WatchSender<Snapshot> snapshot_tx,
        async::CancellationToken token, StartOptions options);

  async::Task<error::Status> initialize();

 private:
  async::Task<void> loop();
  async::Task<void> shutdown();
  async::Task<void> after_event();
  void accepted(boost::asio::ip::tcp::socket connection);
  async::Task<void> clipboard_event(clipboard::ClipboardEvent e);

  std::filesystem::path data_dir_;
  StartOptions options_;
  async::CancellationToken token_;
  async::WatchSender<Snapshot> snapshot_tx_;

  async::Receiver<Command> commands_;
  async::Receiver<discovery::DiscoveryEvent> discovery_;
  async::Receiver<AcceptResult> accepted_;
  async::Receiver<network::session::SessionEvent> sessions_;
  async::Receiver<files::transport::FileEvent> files_;
  async::Receiver<clipboard::ClipboardEvent> clipboard_;
  std::shared_ptr<async::Notify> changed_;  // interfaces changed
  async::TaskSet discovery_task_;
  async::TaskSet accept_task_;

  std::unique_ptr<Runtime> rt_;
  std::optional<async::Ticker> hour_;
  std::optional<async::Ticker> sec_;
};

}  // namespace kelm::application
