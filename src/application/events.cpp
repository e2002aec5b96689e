// What the runtime does with discovery and file events, and how the loop
// routes clipboard events.

#include "application/actor.hpp"
#include "platform/log/log.hpp"
#include "platform/system/overloaded.hpp"

namespace kelm::application {

using devices::DeviceState;
using platform::system::Overloaded;

std::string progress_text(std::uint64_t bytes_done, std::uint64_t total_bytes, std::uint64_t file_count) {
  // The product is taken in 128 bits, so bytes_done times 100 cannot overflow. For example, 50 of
  // 200 bytes gives 25, and 200 of 200 gives 99. A zero total shows 0.
  unsigned __int128 percent = 0;
  if (total_bytes != 0) {
    percent = static_cast<unsigned __int128>(bytes_done) * 100 / total_bytes;
    if (percent > 99) percent = 99;  // never 100 % before the files are in place
  }
  // "file" is singular only for a count of exactly 1.
  return "Receiving " + std::to_string(file_count) + (file_count == 1 ? " file" : " files") + " \xc2\xb7 " +
         std::to_string(static_cast<unsigned>(percent)) + "%";
}

void Runtime::discovery_event(discovery::DiscoveryEvent e) {
  using discovery::DiscoveryEvent;
  std::visit(Overloaded{
                 [this](DiscoveryEvent::Found& found) {
                   auto& c = found.candidate;
                   auto it = peers.find(c.device_id);
                   if (it == peers.end()) {
                     // A device not yet known is ignored once kPeerLimit peers are held; known
                     // devices are still updated.
                     if (peers.size() >= kPeerLimit) return;
                     platform::log::info(kLogTarget, "Nearby peer discovered");
                     it = peers.emplace(c.device_id, Peer::make(c.device_id, c.device_name, false, false)).first;
                   }
                   auto& p = it->second;
                   // A trusted peer keeps its stored name, while an untrusted one takes whatever
                   // name discovery reports.
                   if (!p.view.trusted) p.view.name = c.device_name;
                   p.endpoint = c;
                   p.last_seen = async::Clock::now();
                   // Only an untrusted Offline peer returns to Discovered; a trusted Offline peer
                   // keeps its state.
                   if (p.view.state == DeviceState::Offline && !p.view.trusted) p.view.state = DeviceState::Discovered;
                 },
                 [this](DiscoveryEvent::NetworkChanged&) {
                   // Every session is closed, and only untrusted peers lose their endpoint, so
                   // trusted peers can still be dialled at their last address.
                   snapshot.local_addresses = local_connection_addresses();
                   for (auto& [id, p] : peers) {
                     p.close();
                     if (!p.view.trusted) p.endpoint.reset();
                   }
                 },
                 [this](DiscoveryEvent::Limited&) {
                   // Shown through set_notice, like the other notices.
                   set_notice(
                       "Nearby discovery is limited. Use the same private Wi-Fi or Ethernet network and allow "
                       "Tandemquill local-network access.");
                 },
             },
             e.value);
}

async::Task<void> Runtime::file_event(files::transport::FileEvent e) {
  using files::transport::FileEvent;
  // A stale or refused event is dropped here; a staging area it carries is
  // released with it.
  if (e.epoch() != files_epoch) co_return;
  // Only a failure counts while sharing is off.
  if (!snapshot.enabled && !std::holds_alternative<FileEvent::Failed>(e.value)) co_return;
  // Received is handled apart from the visit because placing files awaits the clipboard, which the
  // lambdas below cannot do.
  if (auto* received = std::get_if<FileEvent::Received>(&e.value)) {
    auto placing = received_files(std::move(*received));
    co_await std::move(placing);
    co_return;
  }
  std::visit(Overloaded{
                 [this](FileEvent::Prepared& prepared) {
                   if (!prepared.result.ok()) {
                     file_failure();
                     return;
                   }
                   // The scanned selection is offered to every peer; offer_files skips peers that
                   // are not Connected or already have this transfer.
                   selection = prepared.result.value();
                   for (auto& [id, p] : peers) offer_files(id, selection);
                 },
                 [this](FileEvent::Progress& progress) {
                   // Each progress event replaces the text and pushes its expiry forward by
                   // status_progress.
                   snapshot.file_status = progress_text(progress.bytes_done, progress.total_bytes, progress.file_count);
                   file_status_until = async::Clock::now() + async::timing().status_progress;
                 },
                 [](FileEvent::Received&) {},  // handled above: it waits for the pasteboard
                 [this](FileEvent::Failed& failed) {
                   (void)take_transfer(failed.key);  // its token is dropped, not cancelled
                   // A failed transfer is removed from the table and reported as a file failure.
                   file_failure();
                 },
             },
             e.value);
}

async::Task<void> Actor::clipboard_event(clipboard::ClipboardEvent e) {
  using clipboard::ClipboardEvent;
  std::visit(
      Overloaded{
          [this](ClipboardEvent::Text& text) { rt_->local_copy(text.id, text.text); },
          [this](ClipboardEvent::NetworkChanged&) { changed_->notify_one(); },
          [this](ClipboardEvent::Unreadable&) {
            rt_->set_notice("Tandemquill could not read that copy. Try copying again. Text must be 32 KB or less.");
          },
          [this](ClipboardEvent::Files& copied) {
            rt_->local_files(copied.id, copied.change_count, std::move(copied.paths));
          },
          [this](ClipboardEvent::Changed&) { rt_->invalidate_files(); },
      },
      e.value);
  co_return;
}

}  // namespace kelm::application
