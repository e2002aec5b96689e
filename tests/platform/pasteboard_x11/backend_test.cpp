/*
 * Exercises the X11 clipboard backend against a running X server, using xclip and in-process test
 * owners as the other applications. The X11Backend fixture opens a backend on the test display.
 * Its helpers make xclip or a ForeignOwner take the clipboard, then wait until the backend's
 * change_count rises, so every read afterwards sees the new owner. Tests cover text and file-list
 * targets in both directions, INCR transfers, timeouts and size limits, change counting, a lost
 * server, reconnection after the watching connection is killed, and Xlib's process-wide I/O error
 * handler.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <thread>

#include "platform/log/log.hpp"
#include "platform/pasteboard/x11.hpp"
#include "x_clients.hpp"
#include "x_server.hpp"

// Last: its macros clash with gtest.
#include <X11/Xlib.h>

namespace pb = kelm::platform::pasteboard;
namespace x = kelm::test::x11;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Paths = std::vector<std::string>;

namespace {

// Repeats numbered lines containing a two-byte UTF-8 character until at least n bytes exist, then
// cuts to n.
std::string big_text(std::size_t n) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " \xC3\xA9t\xC3\xA9\n";
  // resize may cut between \xC3 and \xA9, leaving a lead byte last. The loop below drops it, so
  // the result can be one byte short of n.
  s.resize(n);
  // Keep the cut from splitting a two-byte character.
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0xC0) s.pop_back();
  return s;
}

// big_text as ISO Latin-1: its one character beyond ASCII is U+00E9.
std::string latin1_of_big_text(std::size_t n) {
  // Each \xC3\xA9 pair becomes the single byte \xE9, and every other byte, all ASCII, is copied as
  // is.
  std::string s = big_text(n), out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 2, "\xC3\xA9") == 0) {
      out += '\xE9';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Every test starts with a backend on the test display and a 2000 ms timeout. Tests needing a
// shorter timeout or a size limit replace board.
struct X11Backend : ::testing::Test {
  std::unique_ptr<pb::Backend> board;

  void SetUp() override {
    SKIP_WITHOUT_X();
    board = open(2000ms);
    ASSERT_NE(board, nullptr);
  }

  // 64u << 20 is 64 MiB, the default cap on what a read will accept.
  static std::unique_ptr<pb::Backend> open(std::chrono::milliseconds timeout, std::size_t max_bytes = 64u << 20) {
    pb::X11Options o;
    o.display = x::display();
    o.timeout = timeout;
    o.max_bytes = max_bytes;
    return pb::open_x11(o);
  }

  // Another application copying with xclip; it holds the clipboard until
  // someone else takes it or it is ended.
  x::Child xclip_copy(const std::string& target, const std::string& data) {
    // Taken before xclip starts, so the wait below sees a rise caused by this copy.
    auto before = board->change_count();
    x::Child::Options o;
    o.pipe_stdin = true;
    o.quiet = true;
    o.display = x::display();
    // -quiet keeps xclip in the foreground, so the Child is the owning process and stopping it
    // ends the ownership.
    x::Child c({"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i"}, o);
    EXPECT_TRUE(c.started());
    c.feed(data);
    // The count may first rise for the previous owner going away.
    EXPECT_TRUE(x::eventually([&] { return board->change_count() > before && x::clipboard_owned(); }))
        << "xclip took the clipboard";
    return c;
  }

  static std::optional<std::string> xclip_paste(const std::string& target) {
    return x::output_of({"xclip", "-selection", "clipboard", "-o", "-t", target});
  }

  // Hands the owner back through a reference because ASSERT_* macros only work in functions
  // returning void.
  void foreign(std::unique_ptr<x::ForeignOwner>& owner, x::ForeignOwner::Options o) {
    auto before = board->change_count();
    owner = std::make_unique<x::ForeignOwner>(std::move(o));
    ASSERT_TRUE(owner->owns());
    // Waits for the backend to notice the new owner; otherwise a read could still reach the
    // previous one.
    ASSERT_TRUE(x::eventually([&] { return board->change_count() > before; }));
  }
};

}  // namespace

TEST_F(X11Backend, ReadsTextCopiedWithXclip) {
  // ASCII, UTF-8 up to four-byte sequences with a newline, and a 3 MiB text. EXPECT_TRUE on ==
  // keeps a failure from printing megabytes.
  const std::string texts[] = {"hello",
                               "Gr\xC3\xBC\xC3\x9F"
                               "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\x89\nline two",
                               big_text(3 << 20)};
  for (auto& text : texts) {
    // Each copy lives for one iteration, and the next iteration's xclip takes the clipboard from
    // it.
    auto xclip = xclip_copy("UTF8_STRING", text);
    auto got = board->read_text();
    ASSERT_TRUE(got.has_value()) << text.size() << " bytes";
    EXPECT_TRUE(*got == text) << text.size() << " bytes";
    EXPECT_EQ(board->read_files(), Paths{}) << "text is no file list";
  }
}

TEST_F(X11Backend, ServesOurTextToXclipUnderEveryTextTarget) {
  struct Case {
    const char* what;
    std::string text;
    // Expected STRING output: set only when every character fits Latin-1 and the text has no C1
    // control or carriage return, as the cases show.
    std::optional<std::string> latin1;  // what STRING gives, if offered
  } cases[] = {
      {"ASCII", "plain text\twith a tab\n", "plain text\twith a tab\n"},
      {"Latin-1", "caf\xC3\xA9 \xC2\xA0\xC3\xBF \xC2\xBD", "caf\xE9 \xA0\xFF \xBD"},
      {"beyond Latin-1", "remote \xE2\x9C\x93 text", std::nullopt},
      {"a C1 control", "a\xC2\x85z", std::nullopt},
      {"a carriage return", "line\r\n", std::nullopt},
      {"large, by INCR", big_text(2 << 20), latin1_of_big_text(2 << 20)},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(board->write_text(c.text)) << c.what;
    // All three UTF-8 targets must return the written bytes unchanged.
    for (auto target : {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain"}) {
      auto pasted = xclip_paste(target);
      ASSERT_TRUE(pasted.has_value()) << c.what << ", " << target;
      EXPECT_TRUE(*pasted == c.text) << c.what << ", " << target;
    }
    EXPECT_TRUE(xclip_paste("STRING") == c.latin1) << c.what;
    // TEXT leaves the encoding to the owner; the type it answers with names it.
    auto text = x::paste("TEXT");
    ASSERT_TRUE(text.has_value()) << c.what;
    // TEXT is answered as STRING with the Latin-1 bytes when that form exists, otherwise as
    // UTF8_STRING with the text itself.
    EXPECT_EQ(text->type, c.latin1 ? "STRING" : "UTF8_STRING") << c.what;
    EXPECT_TRUE(text->bytes == c.latin1.value_or(c.text)) << c.what;

    // xclip prints TARGETS as one atom name per line.
    auto targets = xclip_paste("TARGETS");
    ASSERT_TRUE(targets.has_value()) << c.what;
    std::vector<std::string> listed;
    std::istringstream lines(*targets);
    for (std::string line; std::getline(lines, line);) listed.push_back(line);
    for (auto name : {"TARGETS", "TIMESTAMP", "UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "TEXT"})
      EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << c.what << ": " << name;
    // STRING is listed exactly when it is served, and a text never lists a file-list target.
    EXPECT_EQ(std::find(listed.begin(), listed.end(), "STRING") != listed.end(), c.latin1.has_value()) << c.what;
    EXPECT_EQ(std::find(listed.begin(), listed.end(), "text/uri-list"), listed.end()) << c.what;
  }
  EXPECT_EQ(xclip_paste("text/uri-list"), std::nullopt) << "a text offers no file list";
}

// text/uri-list uses CRLF line ends. gnome-copied-files starts with a "copy" line and uses bare
// LF, here without a final newline. In both, %XX escapes decode to raw bytes: %20 becomes a space
// and %C3%A9 becomes é.
TEST_F(X11Backend, ReadsFileListsCopiedWithXclip) {
  struct Case {
    const char* target;
    std::string data;
    Paths paths;
  } cases[] = {
      {"text/uri-list",
       "file:///tmp/a%20b/%C3%A9t%C3%A9.txt\r\nfile:///tmp/c%23d\r\n",
       {"/tmp/a b/\xC3\xA9t\xC3\xA9.txt", "/tmp/c#d"}},
      {"x-special/gnome-copied-files",
       "copy\nfile:///home/u/My%20Files\nfile:///home/u/%E6%97%A5",
       {"/home/u/My Files", "/home/u/\xE6\x97\xA5"}},
  };
  for (auto& c : cases) {
    auto xclip = xclip_copy(c.target, c.data);
    EXPECT_EQ(board->read_files(), c.paths) << c.target;
    // An owner offering only file-list targets gives no text.
    EXPECT_EQ(board->read_text(), std::nullopt) << c.target << " holds no text";
  }
}

TEST_F(X11Backend, ServesOurFileListToXclip) {
  // Space, #, % , & and + must be escaped and / kept: "#1 100%" becomes %231%20100%25.
  Paths paths{"/tmp/kelm staging/\xC3\xA9t\xC3\xA9 photo.jpg", "/srv/#1 100%/a&b+c", "/plain"};
  ASSERT_TRUE(board->write_files(paths));
  EXPECT_EQ(xclip_paste("text/uri-list"),
            "file:///tmp/kelm%20staging/%C3%A9t%C3%A9%20photo.jpg\r\n"
            "file:///srv/%231%20100%25/a%26b%2Bc\r\n"
            "file:///plain\r\n");
  // The GNOME form puts "copy" first, separates with LF and has no trailing newline.
  EXPECT_EQ(xclip_paste("x-special/gnome-copied-files"),
            "copy\nfile:///tmp/kelm%20staging/%C3%A9t%C3%A9%20photo.jpg\nfile:///srv/%231%20100%25/a%26b%2Bc\n"
            "file:///plain");
  // Pasted into a text editor or a terminal: the paths, one a line.
  const std::string as_text = "/tmp/kelm staging/\xC3\xA9t\xC3\xA9 photo.jpg\n/srv/#1 100%/a&b+c\n/plain";
  EXPECT_EQ(xclip_paste("UTF8_STRING"), as_text);
  EXPECT_EQ(xclip_paste("text/plain"), as_text);
  auto targets = xclip_paste("TARGETS");
  ASSERT_TRUE(targets.has_value());
  for (auto name : {"text/uri-list", "x-special/gnome-copied-files", "UTF8_STRING", "text/plain"})
    EXPECT_NE(targets->find(std::string(name) + "\n"), std::string::npos) << name;
  // Though text targets are offered too, reading our own file list yields the paths.
  EXPECT_EQ(board->read_files(), paths) << "a reader is given the files first";

  // A name that is not UTF-8 still goes as a file list, but as no text.
  Paths odd{"/tmp/caf\xE9.txt"};
  ASSERT_TRUE(board->write_files(odd));
  EXPECT_EQ(xclip_paste("text/uri-list"), "file:///tmp/caf%E9.txt\r\n");
  EXPECT_EQ(xclip_paste("UTF8_STRING"), std::nullopt);
  EXPECT_EQ(xclip_paste("text/plain"), std::nullopt);

  // A relative path or an empty list is refused and nothing is written.
  EXPECT_FALSE(board->write_files({"relative/path"}));
  EXPECT_FALSE(board->write_files({}));
}

TEST_F(X11Backend, ReadsBackWhatItWroteWithoutWaitingOnItself) {
  // Our own reads go through the server to our own owner, as anyone's do;
  // one that waited on itself would time out and read nothing.
  auto big = big_text(4 << 20);
  ASSERT_TRUE(board->write_text("mine"));
  EXPECT_EQ(board->read_text(), "mine");
  EXPECT_EQ(board->read_files(), Paths{});
  ASSERT_TRUE(board->write_text(big));
  auto got = board->read_text();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == big);
  Paths paths{"/a b/\xC3\xA9", "/c"};
  ASSERT_TRUE(board->write_files(paths));
  EXPECT_EQ(board->read_files(), paths);
  EXPECT_EQ(board->read_text(), "/a b/\xC3\xA9\n/c") << "a file list also reads as its paths";
}

// The owner answers in 64 KiB chunks, so the 3 MiB text must come by INCR, which the owner counts.
TEST_F(X11Backend, ReadsALargeTextCopiedByIncr) {
  auto text = big_text(3 << 20);
  std::unique_ptr<x::ForeignOwner> owner;
  foreign(owner, {{{"UTF8_STRING", text}}, x::ForeignOwner::Behaviour::Answer, 64 * 1024});
  auto got = board->read_text();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == text);
  EXPECT_EQ(owner->incr_started(), 1);
  // The owner's count of finished transfers may lag the read's return, so it is polled.
  EXPECT_TRUE(x::eventually([&] { return owner->incr_finished() == 1; }));
}

TEST_F(X11Backend, SendsALargeTextByIncrToSeveralPastersAtOnce) {
  auto text = big_text(3 << 20);
  ASSERT_TRUE(board->write_text(text));
  std::optional<x::Pasted> pasted[3];
  {
    // The jthreads join when the block ends, so all three pastes are done before the results are
    // checked.
    std::vector<std::jthread> pasters;
    for (auto& p : pasted) pasters.emplace_back([&p] { p = x::paste("UTF8_STRING"); });
  }
  for (auto& p : pasted) {
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(p->incr);
    EXPECT_EQ(p->type, "UTF8_STRING");
    EXPECT_TRUE(p->bytes == text);
  }
  auto small = x::paste("UTF8_STRING");  // served after the transfers ended
  ASSERT_TRUE(small.has_value());
  EXPECT_TRUE(small->bytes == text);
}

// The count rises on every ownership change, including our own writes and an owner quitting, and
// never on reads.
TEST_F(X11Backend, ChangeCountCountsEveryChangeOursIncluded) {
  auto c0 = board->change_count();
  EXPECT_EQ(board->change_count(), c0) << "nothing happened";
  ASSERT_TRUE(board->write_text("one"));
  auto c1 = board->change_count();
  EXPECT_GT(c1, c0) << "our own write, counted as soon as it returns";
  ASSERT_TRUE(board->write_text("two"));
  auto c2 = board->change_count();
  EXPECT_GT(c2, c1) << "writing again while we own the clipboard";
  ASSERT_TRUE(board->write_files({"/x"}));
  auto c3 = board->change_count();
  EXPECT_GT(c3, c2);
  {
    auto xclip = xclip_copy("UTF8_STRING", "foreign");  // waits for the count to rise
    auto c4 = board->change_count();
    xclip.stop();
    EXPECT_TRUE(x::eventually([&] { return board->change_count() > c4; })) << "the owner went away";
  }
  // With no owner the text read fails, while the file read gives an empty list.
  EXPECT_EQ(board->read_text(), std::nullopt) << "nobody owns the clipboard";
  EXPECT_EQ(board->read_files(), Paths{});
  auto c5 = board->change_count();
  EXPECT_EQ(board->change_count(), c5) << "reads change nothing";
}

TEST_F(X11Backend, ReadsTimeOutWhenTheOwnerStopsAnswering) {
  // A 300 ms timeout keeps the stalled cases short.
  board = open(300ms);
  ASSERT_NE(board, nullptr);
  struct Case {
    const char* what;
    x::ForeignOwner::Behaviour behaviour;
  } cases[] = {{"never answers", x::ForeignOwner::Behaviour::Silent},
               {"stops after the first INCR chunk", x::ForeignOwner::Behaviour::StallAfterFirstChunk}};
  for (auto& c : cases) {
    std::unique_ptr<x::ForeignOwner> owner;
    // With 4096-byte chunks the 1 MiB text must go by INCR, so StallAfterFirstChunk stops in the
    // middle of a transfer.
    foreign(owner, {{{"UTF8_STRING", big_text(1 << 20)}, {"text/uri-list", "file:///a\r\n"}}, c.behaviour, 4096});
    auto start = Clock::now();
    EXPECT_EQ(board->read_text(), std::nullopt) << c.what;
    auto took = Clock::now() - start;
    // At least close to the timeout, yet below a few timeouts in a row for TARGETS and the text.
    EXPECT_GE(took, 250ms) << c.what;
    EXPECT_LT(took, 1800ms) << c.what << ": one step, or a few for TARGETS and the text";
    if (c.behaviour == x::ForeignOwner::Behaviour::Silent) {
      // An owner that already timed out is not waited on again, so this read fails at once.
      start = Clock::now();
      EXPECT_EQ(board->read_files(), std::nullopt) << "an unanswered read is a failed read, not an empty list";
      EXPECT_LT(Clock::now() - start, 100ms) << "the same silent owner is not waited for again";
    }
  }
  auto xclip = xclip_copy("UTF8_STRING", "answered");
  EXPECT_EQ(board->read_text(), "answered") << "a new owner is asked again";
}

TEST_F(X11Backend, MalformedFileListFailsTheReadButNotTheText) {
  kelm::platform::log::Capture log;
  std::unique_ptr<x::ForeignOwner> owner;
  // %zz is not a hex escape. The same owner's text target must still be read independently.
  foreign(owner, {{{"text/uri-list", "file:///a%zz\r\n"}, {"UTF8_STRING", "still here"}}});
  EXPECT_EQ(board->read_files(), std::nullopt);
  EXPECT_EQ(board->read_text(), "still here");
  auto records = log.records();
  auto it = std::find_if(records.begin(), records.end(),
                         [](auto& r) { return r.message == "X11 clipboard file list is malformed"; });
  ASSERT_NE(it, records.end());
  // The one field holds the reason the URI list was refused.
  ASSERT_EQ(it->fields.size(), 1u);
  EXPECT_EQ(it->fields[0].value, "bad percent escape in a file URI");
}

TEST_F(X11Backend, RefusesSelectionsLargerThanItsLimit) {
  // A limit of 1 MiB. With a 4 MiB chunk the data fits in one property; with 64 KiB it goes by
  // INCR, whose announced size is compared with the limit.
  board = open(2000ms, 1 << 20);
  ASSERT_NE(board, nullptr);
  kelm::platform::log::Capture log;
  struct Case {
    const char* what;
    std::size_t size, chunk;
  } cases[] = {{"in one property", (1 << 20) + 1, 4 << 20},
               {"announced by INCR", (1 << 20) + 1, 64 * 1024},
               {"exactly the limit by INCR", 1 << 20, 64 * 1024}};
  for (auto& c : cases) {
    std::unique_ptr<x::ForeignOwner> owner;
    foreign(owner, {{{"UTF8_STRING", std::string(c.size, 'a')}}, x::ForeignOwner::Behaviour::Answer, c.chunk});
    auto start = Clock::now();
    auto got = board->read_text();
    // An oversized selection is refused on its size alone, without waiting for data.
    EXPECT_LT(Clock::now() - start, 1000ms) << c.what << ": refused without waiting";
    if (c.size > (1u << 20)) {
      EXPECT_EQ(got, std::nullopt) << c.what;
    } else {
      ASSERT_TRUE(got.has_value()) << c.what;
      EXPECT_EQ(got->size(), c.size) << c.what;
    }
  }
  EXPECT_TRUE(log.contains("X11 clipboard contents too large"));
}

TEST_F(X11Backend, RefusesTextThatIsNotUtf8) {
  std::unique_ptr<x::ForeignOwner> owner;
  // A lone \xE9 is not valid UTF-8, so the read fails though the target claims UTF-8.
  foreign(owner, {{{"UTF8_STRING", "caf\xE9"}}});
  EXPECT_EQ(board->read_text(), std::nullopt);
}

TEST(X11Open, NothingWithoutAUsableDisplay) {
  kelm::platform::log::Capture log;
  pb::X11Options o;
  // Display 4095 is assumed to be served by nobody, so open_x11 fails to connect.
  o.display = ":4095";
  EXPECT_EQ(pb::open_x11(o), nullptr) << "nobody serves it";
  if (!x::display().empty()) {
    // A server started with the XFIXES extension disabled. open_x11 refuses it.
    x::Server without_fixes({"-extension", "XFIXES"});
    ASSERT_TRUE(without_fixes.running());
    o.display = without_fixes.display();
    EXPECT_EQ(pb::open_x11(o), nullptr) << "no XFixes";
  }
  EXPECT_TRUE(log.contains("X11 clipboard unavailable"));
}

// After the server stops, writes fail and reads give nullopt. change_count and destroying the
// backend must return rather than end the process.
TEST(X11Open, ALostServerFailsCallsInsteadOfEndingTheProcess) {
  SKIP_WITHOUT_X();
  x::Server server;
  ASSERT_TRUE(server.running());
  pb::X11Options o;
  o.display = server.display();
  o.timeout = 500ms;
  auto board = pb::open_x11(o);
  ASSERT_NE(board, nullptr);
  ASSERT_TRUE(board->write_text("before"));
  server.stop();
  EXPECT_FALSE(board->write_text("after"));
  EXPECT_EQ(board->read_text(), std::nullopt);
  EXPECT_EQ(board->read_files(), std::nullopt);
  board->change_count();
  board.reset();
}

TEST(X11Reconnect, ACopyMadeWhileTheConnectionWasDownIsOneChangeAndNoCopyIsNone) {
  SKIP_WITHOUT_X();
  ASSERT_TRUE(x::eventually([] { return !x::clipboard_owned(); }));
  struct Case {
    const char* what;
    bool copy_in_the_gap;
  } cases[] = {{"nothing copied meanwhile", false}, {"a copy meanwhile", true}};
  for (auto& c : cases) {
    auto before = x::root_children();
    pb::X11Options o;
    o.display = x::display();
    auto board = pb::open_x11(o);
    ASSERT_NE(board, nullptr) << c.what;
    auto after = x::root_children();
    std::vector<unsigned long> ours;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(ours));
    // Opening adds exactly two windows under the root. After a write, one owns the clipboard and
    // the other belongs to the watching connection.
    ASSERT_EQ(ours.size(), 2u) << c.what;
    ASSERT_TRUE(board->write_text("ours")) << c.what;
    auto owning = x::clipboard_owner();
    auto watching = ours[0] == owning ? ours[1] : ours[0];
    auto counted = board->change_count();

    // Killing the watching window's client drops only that connection, leaving the owner's in
    // place.
    ASSERT_TRUE(x::kill_clients({watching})) << c.what;
    std::optional<x::Child> copier;
    if (c.copy_in_the_gap) {
      x::Child::Options co;
      co.pipe_stdin = true;
      co.quiet = true;
      co.display = x::display();
      copier.emplace(std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-i"}, co);
      copier->feed("copied meanwhile");
      ASSERT_TRUE(x::eventually([&] { return x::clipboard_owner() != owning && x::clipboard_owned(); })) << c.what;
    }
    // Read over the reconnected watcher: a copy made while it was down counts as exactly one
    // change, and no copy counts as none.
    auto now = board->change_count();
    if (c.copy_in_the_gap) {
      EXPECT_EQ(now, counted + 1) << c.what;
      EXPECT_EQ(board->read_text(), "copied meanwhile") << c.what;
    } else {
      EXPECT_EQ(now, counted) << c.what;
      EXPECT_EQ(board->read_text(), "ours") << c.what << ": still the owner, over the new connection";
    }
    // The new connection counts changes as the old one did.
    ASSERT_TRUE(board->write_text("ours again")) << c.what;
    EXPECT_GT(board->change_count(), now) << c.what;
    board.reset();
    copier.reset();
    // Waits until nobody owns the clipboard, so the next case starts from the same state as the
    // first.
    ASSERT_TRUE(x::eventually([] { return !x::clipboard_owned(); })) << c.what;
  }
}

// Xlib's handler of a lost connection is one for the whole process. Ours
// takes only the pasteboard's connections and hands every other display to
// the handler it found, as the toolkit's for the desktop's own display.
TEST(X11Open, TheLossOfAnotherConnectionStillReachesTheHandlerBeforeOurs) {
  SKIP_WITHOUT_X();
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: nothing installed yet
  // theirs is static so the captureless handler, which must convert to a plain function pointer,
  // can use it. The handler exits 42 for that display and 43 for any other. Killing the client of
  // a window on theirs ends that connection, and the next XSync calls the I/O error handler. Exit
  // 2 would mean no handler ran, and 1 that the backend failed.
  EXPECT_EXIT(
      {
        static Display* theirs = XOpenDisplay(x::display().c_str());
        XSetIOErrorHandler([](Display* d) -> int { ::_exit(d == theirs ? 42 : 43); });
        pb::X11Options o;
        o.display = x::display();
        auto board = pb::open_x11(o);
        if (!board || !board->write_text("ours")) ::_exit(1);
        Window w = XCreateSimpleWindow(theirs, DefaultRootWindow(theirs), 0, 0, 1, 1, 0, 0, 0);
        XSync(theirs, False);
        x::kill_clients({w});
        XSync(theirs, False);  // meets the end of the connection
        ::_exit(2);
      },
      ::testing::ExitedWithCode(42), "");
}
