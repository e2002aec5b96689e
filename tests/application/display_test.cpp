// The runtime on the machine's own pasteboard: a display that is named but
// cannot be used stops the start-up instead of giving a private clipboard.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "application/runtime.hpp"
#include "error/error.hpp"
#include "platform/keychain/keychain.hpp"
#include "support/display_variable.hpp"
#include "support/fake_lan.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace app = kelm::application;
namespace async = kelm::platform::async;
using namespace std::chrono_literals;

namespace {

using kelm::test::DisplayVariable;

// Adds nothing to RuntimeTest. Each case below starts and stops its own runtime, so nothing
// carries over from one case to the next.
class MachinePasteboard : public kelm::test::RuntimeTest {};

}  // namespace

TEST_F(MachinePasteboard, ADisplayNobodyServesIsError4AndNoDisplayAtAllIsAPasteboardOfItsOwn) {
  struct Case {
    const char* what;
    std::optional<std::string> display;
    std::string phase;
    std::optional<std::string> notice;
  };
  // With the display ":4711" start-up must end in phase "error" with the PermissionDenied sentence
  // as its notice. With no display variable it must reach "ready" with no notice.
  const Case cases[] = {
      {"a display nobody serves", std::string(":4711"), "error",
       std::string(kelm::error::sentence(kelm::error::KelmError::PermissionDenied))},
      {"no display at all", std::nullopt, "ready", std::nullopt},
  };
  for (auto& c : cases) {
    DisplayVariable env(c.display);
    kelm::test::TempDir dir;
    app::StartOptions o;  // no pasteboard given: the machine's
    o.keychain = std::make_shared<kelm::platform::keychain::MemoryKeychain>();
    // Discovery only waits to be cancelled, so no peer ever appears and the phase depends on the
    // pasteboard alone.
    o.discovery = [](app::DiscoveryContext ctx) -> async::Task<void> { co_await ctx.token.cancelled(); };
    auto h = app::start(dir / "data", o);
    // Polls every 5 ms for up to 10 s. A runtime that never leaves "starting" then fails the phase
    // check with its serialized snapshot.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (h.snapshot().phase == "starting" && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    auto s = h.snapshot();
    EXPECT_EQ(s.phase, c.phase) << c.what << ": " << s.serialize();
    EXPECT_EQ(s.notice, c.notice) << c.what;
    // Each case's runtime is stopped before the next case starts its own.
    kelm::test::run(h.stop());
  }
}
