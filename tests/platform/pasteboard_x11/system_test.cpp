// The machine's pasteboard: the X server's CLIPBOARD when DISPLAY names one,
// nothing when that display cannot be used, an in-memory pasteboard when no
// display is named at all.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/pasteboard/system.hpp"
#include "support/display_variable.hpp"
#include "x_clients.hpp"
#include "x_server.hpp"

namespace pb = kelm::platform::pasteboard;
namespace x = kelm::test::x11;

namespace {

using kelm::test::DisplayVariable;

// Creates the pasteboard once for each state of DISPLAY and checks what it is connected to.
TEST(SystemPasteboard, XServerWhenADisplayIsNamedMemoryOnlyWithoutOne) {
  SKIP_WITHOUT_X();
  x::Child::Options o;
  o.pipe_stdin = true;
  o.quiet = true;
  o.display = x::display();
  // The xclip child owns the clipboard for the whole test, so the X11 case has known text to read.
  x::Child xclip({"xclip", "-quiet", "-selection", "clipboard", "-t", "UTF8_STRING", "-i"}, o);
  ASSERT_TRUE(xclip.started());
  xclip.feed("copied in another application");
  // Ownership must show before the X11 case reads, or it could find the clipboard empty.
  ASSERT_TRUE(x::eventually([] { return x::clipboard_owned(); }));
  // This second server accepts connections but lacks XFixes, which the backend must treat as
  // unusable.
  x::Server without_fixes({"-extension", "XFIXES"});
  ASSERT_TRUE(without_fixes.running());

  enum class Board { X11, Memory, None };
  struct Case {
    const char* what;
    std::optional<std::string> display;
    Board board;
  };
  const Case cases[] = {
      {"a display that opens", x::display(), Board::X11},
      {"no DISPLAY", std::nullopt, Board::Memory},
      {"an empty DISPLAY", std::string(), Board::Memory},
      {"a display nobody serves", std::string(":4711"), Board::None},
      {"a display without XFixes", without_fixes.display(), Board::None},
  };
  for (const auto& c : cases) {
    DisplayVariable env(c.display);
    // `system_backend()` yields a factory, which is called at once.
    auto board = pb::system_backend()();
    if (c.board == Board::None) {
      EXPECT_EQ(board, nullptr) << c.what << ": a private pasteboard would hide that nothing reaches the desktop";
      continue;
    }
    ASSERT_NE(board, nullptr) << c.what;
    if (c.board == Board::X11) {
      // Retried, because the X server may answer only after the first read.
      EXPECT_TRUE(x::eventually([&] { return board->read_text() == "copied in another application"; })) << c.what;
    } else {
      // An in-memory pasteboard starts empty and keeps what is written to it.
      EXPECT_EQ(board->read_text(), std::nullopt) << c.what;
      ASSERT_TRUE(board->write_text("kept here")) << c.what;
      EXPECT_EQ(board->read_text(), "kept here") << c.what;
    }
  }
}

}  // namespace
