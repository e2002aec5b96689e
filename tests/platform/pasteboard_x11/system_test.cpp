// The machine's pasteboard: the X server's CLIPBOARD when DISPLAY names one
// that opens, an in-memory pasteboard otherwise.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/pasteboard/system.hpp"
#include "x_clients.hpp"
#include "x_server.hpp"

namespace pb = kelm::platform::pasteboard;
namespace x = kelm::test::x11;

namespace {

// Sets DISPLAY (or unsets it, for nullopt) while it lives.
class DisplayVariable {
 public:
  explicit DisplayVariable(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("DISPLAY")) old_ = old;
    if (value)
      ::setenv("DISPLAY", value->c_str(), 1);
    else
      ::unsetenv("DISPLAY");
  }
  ~DisplayVariable() {
    if (old_)
      ::setenv("DISPLAY", old_->c_str(), 1);
    else
      ::unsetenv("DISPLAY");
  }

 private:
  std::optional<std::string> old_;
};

TEST(SystemPasteboard, XServerWhenTheDisplayOpensElseMemory) {
  SKIP_WITHOUT_X();
  x::Child::Options o;
  o.pipe_stdin = true;
  o.quiet = true;
  o.display = x::display();
  x::Child xclip({"xclip", "-quiet", "-selection", "clipboard", "-t", "UTF8_STRING", "-i"}, o);
  ASSERT_TRUE(xclip.started());
  xclip.feed("copied in another application");
  ASSERT_TRUE(x::eventually([] { return x::clipboard_owned(); }));

  struct Case {
    const char* what;
    std::optional<std::string> display;
    bool x11;
  };
  const Case cases[] = {
      {"a display that opens", x::display(), true},
      {"no DISPLAY", std::nullopt, false},
      {"an empty DISPLAY", std::string(), false},
      {"a display nobody serves", std::string(":4711"), false},
  };
  for (const auto& c : cases) {
    DisplayVariable env(c.display);
    auto board = pb::system_backend()();
    ASSERT_NE(board, nullptr) << c.what;
    if (c.x11) {
      EXPECT_TRUE(x::eventually([&] { return board->read_text() == "copied in another application"; })) << c.what;
    } else {
      EXPECT_EQ(board->read_text(), std::nullopt) << c.what;
      ASSERT_TRUE(board->write_text("kept here")) << c.what;
      EXPECT_EQ(board->read_text(), "kept here") << c.what;
    }
  }
}

}  // namespace
