#include <gtest/gtest.h>

#include <map>

#include "clipboard/clipboard.hpp"
#include "platform/async/timing.hpp"
#include "platform/pasteboard/x11.hpp"
#include "support/run.hpp"
#include "x_clients.hpp"
#include "x_server.hpp"

namespace async = kelm::platform::async;
namespace pb = kelm::platform::pasteboard;
namespace x = kelm::test::x11;
using kelm::clipboard::ClipboardEvent;
using kelm::test::run;
using namespace std::chrono_literals;

namespace {

struct X11Watcher : ::testing::Test {
  async::Receiver<ClipboardEvent> events;
  std::optional<kelm::clipboard::Clipboard> clip;
  async::Duration poll = 20ms;

  void SetUp() override {
    SKIP_WITHOUT_X();
    // Owners of earlier tests are gone before we watch, so their leaving is
    // not taken for a copy.
    ASSERT_TRUE(x::eventually([] { return !x::clipboard_owned(); }));
    async::Timing t;
    t.clipboard_poll = poll;
    async::set_timing(t);
    auto [tx, rx] = async::channel<ClipboardEvent>(256);
    events = std::move(rx);
    pb::X11Options o;
    o.display = x::display();
    auto h = kelm::clipboard::macos::Clipboard::start(std::move(tx), [o] { return pb::open_x11(o); });
    ASSERT_TRUE(h.ok());
    clip.emplace(std::move(h).value());
    ASSERT_TRUE(run(clip->set_enabled(true)).ok());
  }
  void TearDown() override {
    clip.reset();
    async::set_timing({});
  }

  std::vector<ClipboardEvent> take(std::chrono::milliseconds quiet = 300ms) {
    std::vector<ClipboardEvent> out;
    bool finished = false;
    while (auto e = events.receive_blocking_for(quiet, finished)) out.push_back(std::move(*e));
    return out;
  }

  static x::Child xclip_copy(const std::string& target, const std::string& data) {
    x::Child::Options o;
    o.pipe_stdin = true;
    o.quiet = true;
    o.display = x::display();
    x::Child c({"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i"}, o);
    c.feed(data);
    return c;
  }
};

// No poll falls inside these tests: what is reported came from the server's
// notice of a new owner.
struct X11WatcherWithoutPolls : X11Watcher {
  X11WatcherWithoutPolls() { poll = std::chrono::hours(1); }
};

}  // namespace

TEST_F(X11WatcherWithoutPolls, ACopyIsReadAsSoonAsTheServerTellsOfIt) {
  // Each copier is kept until the end: its leaving would be a change of its own.
  std::vector<x::Child> copiers;
  for (int i = 0; i < 3; ++i) {
    const std::string text = "copy " + std::to_string(i);
    copiers.push_back(xclip_copy("UTF8_STRING", text));
    auto got = take();
    ASSERT_EQ(got.size(), 2u) << text << ": reported without a poll";
    EXPECT_TRUE(std::holds_alternative<ClipboardEvent::Changed>(got[0].value));
    ASSERT_TRUE(std::holds_alternative<ClipboardEvent::Text>(got[1].value)) << text;
    EXPECT_EQ(std::get<ClipboardEvent::Text>(got[1].value).text, text);
  }
  // Our own writes wake the thread too, and are still not reported.
  ASSERT_TRUE(run(clip->apply("2d3c7b1e-0000-4000-8000-0000000000a1", "ours")).ok());
  EXPECT_TRUE(take().empty());
  copiers.push_back(xclip_copy("text/uri-list", "file:///srv/a\r\n"));
  auto got = take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ClipboardEvent::Files>(got[1].value));
}

TEST_F(X11Watcher, ReportsTextAndFilesCopiedByOtherApplications) {
  auto text = xclip_copy("UTF8_STRING", "copied \xC3\xA9lsewhere");
  auto got = take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ClipboardEvent::Changed>(got[0].value));
  ASSERT_TRUE(std::holds_alternative<ClipboardEvent::Text>(got[1].value));
  EXPECT_EQ(std::get<ClipboardEvent::Text>(got[1].value).text, "copied \xC3\xA9lsewhere");

  auto files = xclip_copy("text/uri-list", "file:///home/u/a%20b.txt\r\nfile:///home/u/%C3%A9t%C3%A9\r\n");
  got = take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ClipboardEvent::Changed>(got[0].value));
  ASSERT_TRUE(std::holds_alternative<ClipboardEvent::Files>(got[1].value));
  EXPECT_EQ(std::get<ClipboardEvent::Files>(got[1].value).paths,
            (std::vector<std::string>{"/home/u/a b.txt", "/home/u/\xC3\xA9t\xC3\xA9"}));
}

TEST_F(X11Watcher, WritesRemoteTextAndReceivedFilesWithoutReportingThem) {
  ASSERT_TRUE(run(clip->apply("2d3c7b1e-0000-4000-8000-000000000001", "from the other device")).ok());
  auto pasted = x::paste("UTF8_STRING");
  ASSERT_TRUE(pasted.has_value());
  EXPECT_EQ(pasted->bytes, "from the other device");

  auto fp = run(clip->file_paths());
  ASSERT_TRUE(fp.ok());
  EXPECT_TRUE(fp->paths.empty());
  std::vector<std::string> staged{"/tmp/paste-cache/x.ready/r\xC3\xA9sum\xC3\xA9 1.pdf",
                                  "/tmp/paste-cache/x.ready/dir"};
  ASSERT_TRUE(run(clip->apply_files(staged, fp->change_count)).ok());
  auto list = x::paste("text/uri-list");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->bytes,
            "file:///tmp/paste-cache/x.ready/r%C3%A9sum%C3%A9%201.pdf\r\nfile:///tmp/paste-cache/x.ready/dir\r\n");
  // Pasted as text elsewhere, the received selection is its paths.
  EXPECT_EQ(x::output_of({"xclip", "-selection", "clipboard", "-o"}),
            "/tmp/paste-cache/x.ready/r\xC3\xA9sum\xC3\xA9 1.pdf\n/tmp/paste-cache/x.ready/dir");
  fp = run(clip->file_paths());
  ASSERT_TRUE(fp.ok());
  EXPECT_EQ(fp->paths, staged);
  EXPECT_TRUE(take().empty()) << "our own writes are not copies";

  auto copy = xclip_copy("UTF8_STRING", "from the other device");
  auto got = take();
  ASSERT_EQ(got.size(), 2u) << "the same text copied here again is a new copy";
  EXPECT_TRUE(std::holds_alternative<ClipboardEvent::Text>(got[1].value));
}

TEST_F(X11Watcher, ACopyOfFilesAndTextIsFilesAndABrokenFileListLeavesTheText) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> targets;
    std::size_t kind;
  } cases[] = {
      {"a file manager's copy", {{"text/uri-list", "file:///srv/a\r\n"}, {"UTF8_STRING", "/srv/a"}}, 3},
      {"a malformed file list", {{"text/uri-list", "file:///srv/%zz\r\n"}, {"UTF8_STRING", "kept"}}, 0},
  };
  // Each owner stays until the end, so the next copy is one change.
  std::vector<std::unique_ptr<x::ForeignOwner>> owners;
  for (auto& c : cases) {
    owners.push_back(std::make_unique<x::ForeignOwner>(x::ForeignOwner::Options{c.targets}));
    ASSERT_TRUE(owners.back()->owns());
    auto got = take();
    ASSERT_EQ(got.size(), 2u) << c.what;
    EXPECT_TRUE(std::holds_alternative<ClipboardEvent::Changed>(got[0].value)) << c.what;
    ASSERT_EQ(got[1].value.index(), c.kind) << c.what;
    if (auto* text = std::get_if<ClipboardEvent::Text>(&got[1].value)) {
      EXPECT_EQ(text->text, "kept");
    }
  }
}
