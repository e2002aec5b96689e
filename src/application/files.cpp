// The file road: a local copy of files is scanned and offered to every
// connected device; an accepted offer is fetched into the staging cache and
// put on the pasteboard. The tasks share only clones with the runtime and
// report through the file-event channel.

#include <chrono>

#include "application/runtime_impl.hpp"
#include "files/cache/staging.hpp"
#include "files/manifest/selection.hpp"
#include "files/transport/transport.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/cancellable.hpp"

namespace kelm::application {

using devices::DeviceState;
using error::KelmError;
using files::transport::FileEvent;
using files::transport::kFileTaskFailure;
using files::transport::TransferKey;
using network::protocol::Body;

namespace {

constexpr std::chrono::seconds kCacheMaxAge{86400};

}  // namespace

async::Task<void> Runtime::scan_task(std::vector<std::string> paths, std::string event_id, std::string device_id,
                                     async::CancellationToken token, async::Sender<FileEvent> events,
                                     std::uint64_t epoch) {
  auto job = [paths = std::move(paths), event_id = std::move(event_id), device_id = std::move(device_id), token] {
    return files::manifest::scan(paths, event_id, device_id, token);
  };
  auto scanned = co_await async::spawn_blocking(std::move(job));
  FileEvent::Prepared prepared{
      epoch, scanned ? std::move(*scanned)
                     : error::Result<std::shared_ptr<const files::manifest::Selection>>(KelmError::InvalidState)};
  // A stale scan sends nothing: its selection is dropped with this frame.
  auto sending = events.send(FileEvent{std::move(prepared)});
  (void)co_await async::unless_cancelled(std::move(sending), token, kFileTaskFailure);
}

async::Task<void> Runtime::send_task(files::transport::Source source,
                                     std::shared_ptr<const files::manifest::Selection> selection,
                                     async::CancellationToken token, async::Sender<FileEvent> events,
                                     std::uint64_t epoch, TransferKey key) {
  // The files token ends the transfer through its token, which offer races.
  const auto stale = token.on_cancel([transfer = source.token] { transfer.cancel(); });
  auto offering = files::transport::offer(std::move(source), std::move(selection));
  auto outcome = co_await async::caught(std::move(offering), kFileTaskFailure);
  if (!outcome || outcome->ok()) co_return;
  // Dropped when there is no room: the failure is then silent.
  events.try_send(FileEvent{FileEvent::Failed{epoch, std::move(key)}});
}

async::Task<void> Runtime::receive_task(files::transport::Destination destination, Body::FileOffer offer,
                                        async::CancellationToken token) {
  // The files token ends the transfer through its token, which receive
  // races; the receiving side reports by its own events.
  const auto stale = token.on_cancel([transfer = destination.token] { transfer.cancel(); });
  auto work = files::transport::receive(std::move(destination), std::move(offer));
  (void)co_await async::caught(std::move(work), kFileTaskFailure);
}

async::Task<void> Runtime::cleanup_task(std::filesystem::path cache_dir, std::vector<std::string> keep) {
  auto job = [cache_dir = std::move(cache_dir), keep = std::move(keep)] {
    return files::cache::cleanup(cache_dir, keep, kCacheMaxAge);
  };
  (void)co_await async::spawn_blocking(std::move(job));
}

void Runtime::local_files(const std::string& event_id, std::uint32_t count, std::vector<std::string> paths) {
  invalidate_files();
  if (!snapshot.enabled) return;
  change_count = count;
  tasks.spawn(scan_task(std::move(paths), event_id, identity->device_id, files, file_tx, files_epoch));
}

void Runtime::offer_files(const std::string& device_id, std::shared_ptr<const files::manifest::Selection> chosen) {
  auto key = TransferKey::outgoing(chosen->manifest.transfer_id, device_id);
  if (offering(key)) return;
  auto it = peers.find(device_id);
  if (it == peers.end()) return;
  Peer& p = it->second;
  if (p.view.state != DeviceState::Connected || !p.control || !p.session || !p.address) return;
  async::CancellationToken transfer = p.session->child();
  transfers.insert_or_assign(key, transfer);
  files::transport::Source source{device_id, identity, *p.control, transfer, *p.address};
  tasks.spawn(send_task(std::move(source), std::move(chosen), files, file_tx, files_epoch, std::move(key)));
}

async::Task<void> Runtime::remote_files(std::string device_id, std::string generation, Body::FileOffer offer) {
  if (recent.contains(offer.event_id) || incoming_offer == offer.event_id) co_return;  // no reply at all
  invalidate_files();  // an earlier incoming transfer and our own offers end here
  incoming_offer = offer.event_id;
  auto board = co_await clipboard.file_paths();
  if (!board.ok()) {
    incoming_offer.reset();
    send_file_control(device_id, Body{Body::FileReject{offer.transfer_id}});
    co_return;
  }
  // The received files go on the pasteboard only if it still shows this count.
  change_count = board.value().change_count;
  auto it = peers.find(device_id);
  if (it == peers.end() || !it->second.address || !it->second.session) {
    incoming_offer.reset();
    co_return;
  }
  Peer& p = it->second;
  async::CancellationToken transfer = p.session->child();
  incoming_from = std::pair{device_id, generation};
  transfers.insert_or_assign(TransferKey::incoming(offer.transfer_id), transfer);
  snapshot.file_status = "Receiving from " + p.view.name + "\xe2\x80\xa6";
  file_status_until = Clock::now() + async::timing().status_progress;
  files::transport::Destination destination{device_id, generation, cache_dir,   identity,
                                            file_tx,   transfer,   files_epoch, *p.address};
  send_file_control(device_id, Body{Body::FileAccept{offer.transfer_id}});
  tasks.spawn(receive_task(std::move(destination), std::move(offer), files));
}

async::Task<void> Runtime::received_files(FileEvent::Received ev) {
  auto it = peers.find(ev.device_id);
  if (it == peers.end() || it->second.view.state != DeviceState::Connected ||
      it->second.view.generation != ev.generation)
    co_return;  // a staging area in the event is released with it
  if (recent.contains(ev.event_id)) {
    // Already on the pasteboard: the sender only missed our word.
    send_file_control(ev.device_id, Body{Body::FileComplete{ev.transfer_id}});
    co_return;
  }
  incoming_offer.reset();
  incoming_from.reset();
  transfers.erase(TransferKey::incoming(ev.transfer_id));
  bool placed = false;
  if (ev.result.ok()) {
    std::vector<std::string> paths;
    for (const auto& path : ev.result.value()->top_level()) paths.push_back(path.string());
    error::Status applied = co_await clipboard.apply_files(std::move(paths), change_count);
    placed = applied.ok();
  }
  if (!placed) {
    file_failure();
    send_file_control(ev.device_id, Body{Body::FileError{ev.transfer_id}});
    co_return;
  }
  recent.insert(ev.event_id);
  ++snapshot.received;
  snapshot.file_status = "Ready to paste";
  file_status_until = Clock::now() + async::timing().status_ready;
  send_file_control(ev.device_id, Body{Body::FileComplete{ev.transfer_id}});
}

}  // namespace kelm::application
