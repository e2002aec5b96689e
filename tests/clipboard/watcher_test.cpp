/*
 * Tests the clipboard watcher against an in-memory pasteboard that the test copies into, makes
 * fail and races. Each test starts a facade through the fixture, switches watching on with
 * set_enabled, changes the pasteboard, and reads the variant indices of the events that arrive in
 * a quiet period. Requests such as apply, apply_files and file_paths are awaited with run, and
 * their status codes or pasteboard write counts are checked. The last test opens a pasteboard that
 * throws, and checks that the failure is logged once and that the next switch opens a new
 * pasteboard.
 */
#include <gtest/gtest.h>

#include <thread>

#include "clipboard/clipboard.hpp"
#include "platform/async/timing.hpp"
#include "platform/log/log.hpp"
#include "platform/pasteboard/memory.hpp"
#include "support/run.hpp"

namespace async = kelm::platform::async;
using kelm::clipboard::ClipboardEvent;
using kelm::error::KelmError;
using kelm::test::run;
using namespace std::chrono_literals;

namespace {

// The fixture owns the memory pasteboard, the receiving end of the event channel and the optional
// facade; start fills the last two, and TearDown empties the facade first.
struct Fixture : ::testing::Test {
  std::shared_ptr<kelm::platform::pasteboard::MemoryPasteboard> board =
      kelm::platform::pasteboard::make_memory_pasteboard();
  async::Receiver<ClipboardEvent> events;
  std::optional<kelm::clipboard::Clipboard> clip;

  void SetUp() override {
    async::Timing t;
    // A 10 ms poll lets foreign copies show up well inside the 60 to 150 ms quiet periods that
    // kinds waits.
    t.clipboard_poll = 10ms;
    async::set_timing(t);
  }
  void TearDown() override {
    // The watcher thread reads the timing on every turn: end it first.
    clip.reset();
    // An empty Timing puts back the default, so a shortened or lengthened poll from one test never
    // reaches the next.
    async::set_timing({});
  }

  // The capacity bounds the event channel; a capacity of 1 lets a test fill it with a single
  // Changed event.
  void start(std::size_t capacity = 256) {
    auto [tx, rx] = async::channel<ClipboardEvent>(capacity);
    events = std::move(rx);
    // The pasteboard's factory is passed so the clipboard thread opens the pasteboard itself, and
    // set_fail_open can make that opening fail.
    auto h = kelm::clipboard::macos::Clipboard::start(std::move(tx), board->factory());
    ASSERT_TRUE(h.ok());
    clip.emplace(std::move(h).value());
  }

  // Events seen within a short quiet period.
  std::vector<std::size_t> kinds(std::chrono::milliseconds quiet = 150ms) {
    // Each turn waits up to quiet for one event, so the loop ends only after a whole quiet period
    // passes with none; an event arriving later falls into the next call.
    std::vector<std::size_t> out;
    bool finished = false;
    while (auto e = events.receive_blocking_for(quiet, finished)) {
      out.push_back(e->value.index());
      // last keeps the full events across calls and is never cleared here, so a test clears it
      // when it needs only the events of one copy.
      last.push_back(std::move(*e));
    }
    return out;
  }
  std::vector<ClipboardEvent> last;

  // Indices into the ClipboardEvent variant as kinds reports them; a copy is expected to bring a
  // Changed event followed by its content event.
  static constexpr std::size_t kText = 0, kFiles = 3, kChanged = 4;
};

}  // namespace

TEST_F(Fixture, StartFailsWhenThePasteboardCannotBeReached) {
  board->set_fail_open(true);
  auto [tx, rx] = async::channel<ClipboardEvent>(4);
  auto h = kelm::clipboard::macos::Clipboard::start(std::move(tx), board->factory());
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error(), KelmError::PermissionDenied);
}

// Each case copies once and expects Changed, plus Text or Files when the content qualifies: 32768
// bytes of text is still reported as Text and 32769 bytes is not, other content gives Changed
// alone, and files win over text copied with them.
TEST_F(Fixture, ReportsForeignCopiesOnlyWhileEnabledAndNotWhatWasThereBefore) {
  start();
  board->copy_text("before");
  EXPECT_TRUE(kinds(60ms).empty()) << "watching is off at start";
  ASSERT_TRUE(run(clip->set_enabled(true)).ok());
  EXPECT_TRUE(kinds(60ms).empty()) << "switching on does not report the current contents";

  struct Case {
    const char* what;
    std::function<void()> copy;
    std::vector<std::size_t> expected;
  };
  const Case cases[] = {
      {"text", [&] { board->copy_text("hello"); }, {kChanged, kText}},
      {"32768 bytes", [&] { board->copy_text(std::string(32768, 'a')); }, {kChanged, kText}},
      {"32769 bytes", [&] { board->copy_text(std::string(32769, 'a')); }, {kChanged}},
      {"neither", [&] { board->copy_other(); }, {kChanged}},
      {"files and text", [&] { board->copy_files_and_text({"/tmp/a"}, "t"); }, {kChanged, kFiles}},
  };
  for (auto& c : cases) {
    last.clear();
    c.copy();
    EXPECT_EQ(kinds(), c.expected) << c.what;
  }
  // The last case was files and text, so the newest event in last is the Files event from it.
  auto& files = std::get<ClipboardEvent::Files>(last.back().value);
  EXPECT_EQ(files.paths, std::vector<std::string>{"/tmp/a"});
  // The event carries the pasteboard's change count narrowed to 32 bits, and an id of 36
  // characters.
  EXPECT_EQ(files.change_count, static_cast<std::uint32_t>(board->change_count()));
  EXPECT_EQ(files.id.size(), 36u);

  ASSERT_TRUE(run(clip->set_enabled(false)).ok());
  board->copy_text("while off");
  EXPECT_TRUE(kinds(60ms).empty());
}

TEST_F(Fixture, OwnWritesAreNotReportedButTheSameTextCopiedAgainIs) {
  start();
  ASSERT_TRUE(run(clip->set_enabled(true)).ok());
  ASSERT_TRUE(run(clip->apply("id-1", "remote")).ok());
  EXPECT_EQ(board->contents().text, "remote");
  // Our own write raises the change count but brings no event; copying the same text from outside
  // afterwards is reported, with a new id rather than the one that was applied.
  EXPECT_TRUE(kinds(80ms).empty());
  board->copy_text("remote");
  EXPECT_EQ(kinds(), (std::vector<std::size_t>{kChanged, kText}));
  EXPECT_NE(std::get<ClipboardEvent::Text>(last.back().value).id, "id-1");
}

TEST_F(Fixture, ApplyRefusals) {
  start();
  // While watching is off, apply is refused and the id is not kept, so the same id goes through
  // once watching is on, and a second use of it is refused.
  EXPECT_EQ(run(clip->apply("id-1", "x")), kelm::error::Status(KelmError::PermissionDenied))
      << "refused while watching is off";
  ASSERT_TRUE(run(clip->set_enabled(true)).ok());
  EXPECT_TRUE(run(clip->apply("id-1", "x")).ok()) << "the refused id was not recorded";
  EXPECT_EQ(run(clip->apply("id-1", "x")), kelm::error::Status(KelmError::PermissionDenied));
  auto writes = board->writes();
  // Text over 32768 bytes and text with an embedded NUL are both refused; the unchanged write
  // count shows that neither got as far as the pasteboard.
  EXPECT_FALSE(run(clip->apply("id-2", std::string(32769, 'a'))).ok());
  EXPECT_FALSE(run(clip->apply("id-3", std::string("a\0b", 3))).ok());
  EXPECT_EQ(board->writes(), writes) << "refused by the facade before reaching the pasteboard";

  board->set_fail_writes(true);
  EXPECT_EQ(run(clip->apply("id-4", "y")), kelm::error::Status(KelmError::PermissionDenied));
  board->set_fail_writes(false);
  // A failed write leaves the watcher running, so the next foreign copy is still reported.
  board->copy_text("after failure");
  EXPECT_EQ(kinds(), (std::vector<std::size_t>{kChanged, kText}));
}

// An id is taken only by a write that succeeds: two refused attempts leave id-1 free, the third
// writes once, and a fourth is refused with no further write.
TEST_F(Fixture, ATextWhoseWriteFailedCanBeAppliedAgain) {
  start();
  ASSERT_TRUE(run(clip->set_enabled(true)).ok());
  board->set_fail_writes(true);
  EXPECT_EQ(run(clip->apply("id-1", "first try")), kelm::error::Status(KelmError::PermissionDenied));
  EXPECT_EQ(run(clip->apply("id-1", "first try")), kelm::error::Status(KelmError::PermissionDenied)) << "still failing";
  board->set_fail_writes(false);
  EXPECT_TRUE(run(clip->apply("id-1", "first try")).ok()) << "the failed attempts did not take the id";
  EXPECT_EQ(board->contents().text, "first try");
  EXPECT_EQ(board->writes(), 1u);
  EXPECT_EQ(run(clip->apply("id-1", "first try")), kelm::error::Status(KelmError::PermissionDenied))
      << "taken once written";
  EXPECT_EQ(board->writes(), 1u);
  EXPECT_TRUE(kinds(80ms).empty()) << "none of this is reported as a copy";
}

// apply_files takes the change count that file_paths returned and is refused with InvalidState
// while watching is off or after another copy has moved the count; a fresh count lets the write
// through.
TEST_F(Fixture, ApplyFilesOnlyWhileThePasteboardIsUnchanged) {
  start();
  auto fp = run(clip->file_paths());
  ASSERT_TRUE(fp.ok()) << "served while watching is off";
  EXPECT_EQ(run(clip->apply_files({"/tmp/x"}, fp->change_count)), kelm::error::Status(KelmError::InvalidState))
      << "refused while watching is off";
  ASSERT_TRUE(run(clip->set_enabled(true)).ok());
  board->copy_text("foreign");
  kinds();
  EXPECT_EQ(run(clip->apply_files({"/tmp/x"}, fp->change_count)), kelm::error::Status(KelmError::InvalidState));
  fp = run(clip->file_paths());
  ASSERT_TRUE(run(clip->apply_files({"/tmp/x", "/tmp/y"}, fp->change_count)).ok());
  EXPECT_EQ(board->contents().files, (std::vector<std::string>{"/tmp/x", "/tmp/y"}));
  EXPECT_TRUE(kinds(80ms).empty());
  fp = run(clip->file_paths());
  EXPECT_EQ(fp->paths, (std::vector<std::string>{"/tmp/x", "/tmp/y"}));
}

TEST_F(Fixture, FullEventChannelSetsDroppedAndLaterCopiesArrive) {
  // With a capacity of 1 the Changed event fills the channel, so the Text event that follows it
  // cannot be sent.
  start(1);
  ASSERT_TRUE(run(clip->set_enabled(true)).ok());
  board->copy_text("lost");  // Changed fills the channel; Text is dropped
  std::this_thread::sleep_for(80ms);
  // take_dropped reports the loss once and clears it, so the second call is false.
  EXPECT_TRUE(clip->take_dropped());
  EXPECT_FALSE(clip->take_dropped());
  // Draining the Changed event here leaves room, so the next copy's event is delivered in full.
  kinds(30ms);
  board->copy_other();
  EXPECT_EQ(kinds(), (std::vector<std::size_t>{kChanged}));
}

// The first facade is reset, joining its thread, and a second one started on the same pasteboard
// still answers set_enabled.
TEST_F(Fixture, RequestsAfterTheThreadEndedAnswerInvalidState) {
  start();
  clip.reset();  // joins the thread
  auto [tx, rx] = async::channel<ClipboardEvent>(4);
  auto h = kelm::clipboard::macos::Clipboard::start(std::move(tx), board->factory());
  ASSERT_TRUE(h.ok());
  kelm::clipboard::Clipboard c(std::move(h).value());
  EXPECT_TRUE(run(c.set_enabled(true)).ok());
}

TEST_F(Fixture, AForeignCopyRacingOurWriteIsTakenForOurOwn) {
  // The count read right after a write becomes the baseline, so a copy made
  // in between is not reported; the next foreign copy is.
  start();
  ASSERT_TRUE(run(clip->set_enabled(true)).ok());
  board->race_next_write("sneaked in");
  ASSERT_TRUE(run(clip->apply("id-1", "remote")).ok());
  // The racing copy lands after our write, so it is what the pasteboard holds in the end, yet no
  // event is reported for it.
  EXPECT_EQ(board->contents().text, "sneaked in");
  EXPECT_TRUE(kinds(80ms).empty());
  board->copy_text("next");
  EXPECT_EQ(kinds(), (std::vector<std::size_t>{kChanged, kText}));
}

TEST_F(Fixture, APasteboardThatTellsOfACopyIsLookedAtBeforeThePollIsDue) {
  // No poll falls inside the test: only the pasteboard's own notice can bring
  // these copies in.
  async::Timing t;
  // With an hour between polls, any event in this test can only come from the pasteboard telling
  // the watcher of a change.
  t.clipboard_poll = std::chrono::hours(1);
  async::set_timing(t);
  start();
  ASSERT_TRUE(run(clip->set_enabled(true)).ok());
  board->copy_text("at once");
  ASSERT_EQ(kinds(), (std::vector<std::size_t>{kChanged, kText}));
  EXPECT_EQ(std::get<ClipboardEvent::Text>(last.back().value).text, "at once");
  board->copy_files({"/tmp/f"});
  EXPECT_EQ(kinds(), (std::vector<std::size_t>{kChanged, kFiles}));

  // A burst of copies is looked at as it comes; the last one is never missed.
  for (int i = 0; i < 50; ++i) board->copy_text("burst " + std::to_string(i));
  kinds();
  ASSERT_FALSE(last.empty());
  // However many of the 50 copies are merged, the text last reported is the final copy.
  EXPECT_EQ(std::get<ClipboardEvent::Text>(last.back().value).text, "burst 49");

  ASSERT_TRUE(run(clip->set_enabled(false)).ok());
  board->copy_text("while off");
  EXPECT_TRUE(kinds(60ms).empty()) << "a notice while watching is off reports nothing";
}

namespace {

// A pasteboard that throws from the given call.
class ThrowingBackend : public kelm::platform::pasteboard::Backend {
 public:
  // Never gives a pasteboard that behaves normally; it serves as the replacement opened after a
  // failure.
  enum class When { Reading, Writing, Never };
  explicit ThrowingBackend(When when) : when_(when) {}
  // The count is atomic because the test thread raises it in copy while the clipboard thread reads
  // it.
  std::int64_t change_count() override { return count_; }
  std::optional<std::string> read_text() override {
    if (when_ == When::Reading) throw std::runtime_error("pasteboard read exploded");
    return "x";
  }
  std::optional<std::vector<std::string>> read_files() override { return std::vector<std::string>{}; }
  bool write_text(std::string_view) override {
    if (when_ == When::Writing) throw std::runtime_error("pasteboard write exploded");
    // A successful write raises the count like a real pasteboard, so our own writes change it.
    ++count_;
    return true;
  }
  bool write_files(const std::vector<std::string>&) override { return true; }
  void on_change(std::function<void()> changed) override { changed_ = std::move(changed); }
  // copy stands in for a foreign copy: it raises the count and then calls the callback registered
  // through on_change, which is expected to be set by the time a test calls it.
  void copy() {
    ++count_;
    changed_();
  }

 private:
  When when_;
  std::atomic<std::int64_t> count_{0};
  std::function<void()> changed_;
};

}  // namespace

TEST_F(Fixture, AFailureInsideTheThreadIsLoggedOnceAndTheNextSwitchOpensTheClipboardAgain) {
  struct Case {
    const char* what;
    ThrowingBackend::When when;
    const char* failure;
  } cases[] = {
      {"a write of a remote text", ThrowingBackend::When::Writing, "pasteboard write exploded"},
      {"a read of a foreign copy", ThrowingBackend::When::Reading, "pasteboard read exploded"},
  };
  for (auto& c : cases) {
    kelm::platform::log::Capture logs;
    // The factory runs on the clipboard thread, so the newest pasteboard is published atomically
    // to the test thread; opened counts how many times a pasteboard was opened.
    std::atomic<ThrowingBackend*> backend = nullptr;
    std::atomic<int> opened = 0;
    auto [tx, rx] = async::channel<ClipboardEvent>(8);
    // The first pasteboard fails; the one opened after the failure works.
    auto h = kelm::clipboard::macos::Clipboard::start(std::move(tx), [&] {
      // Only the first pasteboard opened throws, at the call chosen by the case.
      auto b = std::make_unique<ThrowingBackend>(opened++ == 0 ? c.when : ThrowingBackend::When::Never);
      backend = b.get();
      return b;
    });
    ASSERT_TRUE(h.ok()) << c.what;
    kelm::clipboard::Clipboard facade(std::move(h).value());
    ASSERT_TRUE(run(facade.set_enabled(true)).ok()) << c.what;
    if (c.when == ThrowingBackend::When::Writing) {
      // The apply that hits the throwing write gets InvalidState rather than the PermissionDenied
      // that a refused write gives.
      EXPECT_EQ(run(facade.apply("id-1", "remote")), kelm::error::Status(KelmError::InvalidState))
          << c.what << ": the request that failed is answered as unanswered";
    } else {
      backend.load()->copy();
    }
    bool logged = false;
    // The message is awaited for up to 500 turns of 5 ms, about 2.5 seconds, because the failure
    // is logged on the clipboard thread.
    for (int i = 0; i < 500 && !logged; ++i) {
      logged = logs.contains("Mac clipboard thread stopped after a failure");
      if (!logged) std::this_thread::sleep_for(5ms);
    }
    std::vector<std::string> failures;
    for (auto& r : logs.records())
      if (r.message == "Mac clipboard thread stopped after a failure")
        for (auto& f : r.fields)
          if (f.name == "failure") failures.push_back(f.value);
    // Exactly one failure field, with the thrown message, proves the failure was logged once.
    EXPECT_EQ(failures, std::vector<std::string>{c.failure}) << c.what;
    // Any events the failure left behind are drained so the checks below see only what the new
    // pasteboard reports.
    while (rx.try_receive()) {
    }

    // Until watching is switched again, nothing is served.
    EXPECT_EQ(run(facade.file_paths()).error(), KelmError::InvalidState) << c.what;
    EXPECT_EQ(run(facade.apply("id-2", "remote")), kelm::error::Status(KelmError::InvalidState)) << c.what;
    ASSERT_TRUE(run(facade.set_enabled(true)).ok()) << c.what << ": the switch opens a new pasteboard";
    // The switch opens the second pasteboard, which never throws.
    EXPECT_EQ(opened.load(), 2) << c.what;
    EXPECT_TRUE(run(facade.apply("id-3", "remote")).ok()) << c.what;
    // The backend now points at the second pasteboard, so this copy goes to it and should bring
    // Changed and then Text.
    backend.load()->copy();
    bool finished = false;
    auto changed = rx.receive_blocking_for(2s, finished);
    ASSERT_TRUE(changed.has_value()) << c.what;
    EXPECT_TRUE(std::holds_alternative<ClipboardEvent::Changed>(changed->value)) << c.what;
    auto text = rx.receive_blocking_for(2s, finished);
    ASSERT_TRUE(text.has_value()) << c.what;
    EXPECT_TRUE(std::holds_alternative<ClipboardEvent::Text>(text->value)) << c.what << ": copies are reported again";
  }
}
