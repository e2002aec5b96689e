/*
 * Checks the clipboard watcher against a real X server. Each fixture sets the clipboard poll
 * interval, starts a Clipboard fed by an X11 pasteboard factory, and turns sharing on. Other
 * applications are played by xclip children and ForeignOwner. Tests collect whatever events arrive
 * before a quiet spell. They expect each copy made elsewhere to arrive as a Changed event followed
 * by its content, and writes made through `apply` or `apply_files` to produce no events.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>

#include "clipboard/clipboard.hpp"
#include "platform/async/timing.hpp"
#include "platform/log/log.hpp"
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

// Fixture fields are set up in order: the constructor may change `poll` first, and SetUp then
// reads it.
struct X11Watcher : ::testing::Test {
  async::Receiver<ClipboardEvent> events;
  std::optional<kelm::clipboard::Clipboard> clip;
  // The default is short, so polling can notice changes the server does not announce.
  async::Duration poll = 20ms;

  void SetUp() override {
    SKIP_WITHOUT_X();
    // Owners of earlier tests are gone before we watch, so their leaving is
    // not taken for a copy.
    ASSERT_TRUE(x::eventually([] { return !x::clipboard_owned(); }));
    // The timing is process-wide, so TearDown puts the default back after the clipboard is gone.
    async::Timing t;
    t.clipboard_poll = poll;
    async::set_timing(t);
    start_watching();
  }
  void TearDown() override {
    // The clipboard is reset before the timing is restored, so it never runs with the default
    // timing during a test.
    clip.reset();
    async::set_timing({});
  }

  void start_watching() {
    auto [tx, rx] = async::channel<ClipboardEvent>(256);
    events = std::move(rx);
    pb::X11Options o;
    o.display = x::display();
    // The clipboard gets a factory rather than an open pasteboard, and the lambda holds its own
    // copy of the options. The reconnection test relies on new connections appearing after the old
    // ones are killed.
    auto h = kelm::clipboard::macos::Clipboard::start(std::move(tx), [o] { return pb::open_x11(o); });
    ASSERT_TRUE(h.ok());
    clip.emplace(std::move(h).value());
    // Sharing is switched on before any test copies, so the first copy is already watched.
    ASSERT_TRUE(run(clip->set_enabled(true)).ok());
  }

  // Collects events until none arrives for `quiet`, so each call lasts at least that long. With
  // the default, a copy whose two events come 50 ms apart is returned whole after about 350 ms.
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
    // With -quiet, xclip stays in the foreground and serves the selection until stopped. With -i,
    // it reads the data from stdin; `feed` closes stdin after writing, and xclip takes the
    // clipboard only then.
    x::Child c({"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i"}, o);
    c.feed(data);
    return c;
  }
};

// No poll falls inside these tests: what is reported came from the server's
// notice of a new owner.
struct X11WatcherWithoutPolls : X11Watcher {
  // This runs before SetUp, so the hour-long interval is the one that SetUp installs.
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
    // Two events within the quiet spell with no poll due: the ownership notice alone drove the
    // read.
    ASSERT_EQ(got.size(), 2u) << text << ": reported without a poll";
    EXPECT_TRUE(std::holds_alternative<ClipboardEvent::Changed>(got[0].value));
    ASSERT_TRUE(std::holds_alternative<ClipboardEvent::Text>(got[1].value)) << text;
    EXPECT_EQ(std::get<ClipboardEvent::Text>(got[1].value).text, text);
  }
  // Our own writes wake the thread too, and are still not reported.
  ASSERT_TRUE(run(clip->apply("2d3c7b1e-0000-4000-8000-0000000000a1", "ours")).ok());
  // An empty result means the write that woke the watcher was recognised as its own.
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

// Received text and received files are both written to the clipboard for other applications to
// paste. The watcher must not report them back as copies.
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
  // The change count from the `file_paths` read just before is passed back together with the
  // staged paths.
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
  // A single quiet spell covers the text write, the file write and the pastes in between.
  EXPECT_TRUE(take().empty()) << "our own writes are not copies";

  auto copy = xclip_copy("UTF8_STRING", "from the other device");
  auto got = take();
  // Reporting does not depend on content: identical text from another owner still counts as a
  // copy.
  ASSERT_EQ(got.size(), 2u) << "the same text copied here again is a new copy";
  EXPECT_TRUE(std::holds_alternative<ClipboardEvent::Text>(got[1].value));
}

TEST_F(X11Watcher, ACopyOfFilesAndTextIsFilesAndABrokenFileListLeavesTheText) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> targets;
    // This field is compared with `variant::index()`, so the cases hold only while ClipboardEvent
    // keeps its alternatives in their present order.
    std::size_t kind;
  } cases[] = {
      {"a file manager's copy", {{"text/uri-list", "file:///srv/a\r\n"}, {"UTF8_STRING", "/srv/a"}}, 3},
      {"a malformed file list", {{"text/uri-list", "file:///srv/%zz\r\n"}, {"UTF8_STRING", "kept"}}, 0},
  };
  // Each owner stays until the end, so the next copy is one change.
  std::vector<std::unique_ptr<x::ForeignOwner>> owners;
  for (auto& c : cases) {
    // The owner offers both a file list and plain text. The expected kind shows which of the two
    // the watcher picks.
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

TEST_F(X11Watcher, SharingGoesOnAfterTheServerDropsOurConnections) {
  // These are bit flags, so a case can kill either connection or both (3).
  enum Which { Watching = 1, Owning = 2 };
  struct Case {
    const char* what;
    int killed;
  };
  const Case cases[] = {
      {"the watching connection", Watching},
      {"the owning connection", Owning},
      {"both connections", Watching | Owning},
  };
  int round = 0;
  for (const auto& c : cases) {
    // A clipboard of this round's own, holding a received text; its two
    // windows are the handles of its two connections.
    clip.reset();
    ASSERT_TRUE(x::eventually([] { return !x::clipboard_owned(); })) << c.what;
    // Windows created between the two snapshots belong to the new clipboard. This holds only if
    // nothing else creates top-level windows meanwhile.
    auto before = x::root_children();
    start_watching();
    auto after = x::root_children();
    std::vector<unsigned long> ours;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(ours));
    ASSERT_EQ(ours.size(), 2u) << c.what << ": one window for watching, one for holding the clipboard";
    // Each round builds its ids from a different number, so ids never repeat across rounds.
    const std::string prefix = "2d3c7b1e-0000-4000-8000-00000000" + std::to_string(10 + round++);
    ASSERT_TRUE(run(clip->apply(prefix + "00", "written before")).ok()) << c.what;
    // The write makes one of our windows the owner, which tells the two connections apart.
    unsigned long owning = x::clipboard_owner();
    ASSERT_TRUE(std::find(ours.begin(), ours.end(), owning) != ours.end()) << c.what;
    unsigned long watching = ours[0] == owning ? ours[1] : ours[0];
    ASSERT_TRUE(take().empty()) << c.what;

    // The log capture starts after setup, so the "lost" count at the end covers this round's kill
    // only.
    kelm::platform::log::Capture logs;
    std::vector<unsigned long> killed;
    if (c.killed & Watching) killed.push_back(watching);
    if (c.killed & Owning) killed.push_back(owning);
    ASSERT_TRUE(x::kill_clients(killed)) << c.what;
    // The server has dropped the clients. The connections are opened anew by
    // the next poll (and the window ids may come back with them).
    ASSERT_TRUE(x::eventually([&] { return logs.contains("X11 clipboard connection restored"); })) << c.what;

    // A lost owner leaves the clipboard empty, which is a change of its own;
    // the text reported before is not reported again.
    for (auto& e : take())
      EXPECT_TRUE(std::holds_alternative<ClipboardEvent::Changed>(e.value)) << c.what << ": " << e.value.index();

    const std::string copied = "copied after losing " + std::string(c.what);
    auto copier = xclip_copy("UTF8_STRING", copied);
    // Only Text events are counted: Changed events from the reconnection may still be mixed in.
    std::vector<std::string> texts;
    for (auto& e : take())
      if (auto* t = std::get_if<ClipboardEvent::Text>(&e.value)) texts.push_back(t->text);
    EXPECT_EQ(texts, std::vector<std::string>{copied}) << c.what << ": the copy is reported, once";

    const std::string received = "received after losing " + std::string(c.what);
    EXPECT_TRUE(run(clip->apply(prefix + "01", received)).ok()) << c.what;
    EXPECT_EQ(x::output_of({"xclip", "-selection", "clipboard", "-o"}), received) << c.what;
    EXPECT_TRUE(take().empty()) << c.what << ": our own write is still not a copy";
    auto records = logs.records();
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](auto& r) { return r.message == "X11 clipboard connection lost"; }),
              1)
        << c.what << ": said once";
  }
}
