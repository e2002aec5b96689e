// Dropping the clipboard facade ends its thread even when the thread is
// stuck on the pasteboard while the request queue is full.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "clipboard/clipboard.hpp"

namespace {

using namespace std::chrono_literals;
namespace async = kelm::platform::async;
using kelm::clipboard::macos::Clipboard;
using kelm::clipboard::macos::Request;

// A pasteboard whose every call waits while the gate is shut.
class GatedBackend : public kelm::platform::pasteboard::Backend {
 public:
  explicit GatedBackend(std::shared_ptr<std::atomic<bool>> open) : open_(std::move(open)) {}
  std::int64_t change_count() override {
    wait();
    return 1;
  }
  std::optional<std::string> read_text() override {
    wait();
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> read_files() override {
    wait();
    return std::vector<std::string>{};
  }
  bool write_text(std::string_view) override { return true; }
  bool write_files(const std::vector<std::string>&) override { return true; }

 private:
  void wait() const {
    while (!open_->load()) std::this_thread::sleep_for(1ms);
  }
  std::shared_ptr<std::atomic<bool>> open_;
};

TEST(ClipboardDrop, FullQueueDoesNotHangTheDrop) {
  auto open = std::make_shared<std::atomic<bool>>(true);
  auto [tx, rx] = async::channel<kelm::clipboard::ClipboardEvent>(8);
  auto started = Clipboard::start(std::move(tx), [open] { return std::make_unique<GatedBackend>(open); });
  ASSERT_TRUE(started.ok());
  auto clip = std::make_unique<Clipboard>(std::move(started).value());

  // The thread takes one request and is held on the pasteboard; the queue
  // then fills to its capacity and Stop finds no room.
  open->store(false);
  std::vector<async::OneshotReceiver<kelm::error::Result<kelm::clipboard::FilePaths>>> replies;
  for (;;) {
    auto [reply, answer] = async::oneshot<kelm::error::Result<kelm::clipboard::FilePaths>>();
    Request req{Request::FilePaths{std::move(reply)}};
    if (clip->requests().try_send(req) != async::SendResult::Sent) break;
    replies.push_back(std::move(answer));
    ASSERT_LT(replies.size(), 1000u) << "the queue never filled";
  }

  auto dropped = std::async(std::launch::async, [&clip] { clip.reset(); });
  std::this_thread::sleep_for(100ms);
  open->store(true);  // the pasteboard answers again
  EXPECT_EQ(dropped.wait_for(5s), std::future_status::ready) << "the drop hung on a full queue";
  if (dropped.wait_for(0s) != std::future_status::ready) std::abort();  // a hung thread cannot be joined
}

}  // namespace
