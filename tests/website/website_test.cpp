#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "support/started_program.hpp"
#include "support/temp_dir.hpp"
#include "website/website.hpp"

namespace kelm::website {
namespace {

// The host as the one shared file gives it, the page build's source too.
std::string host_file() {
  std::ifstream in(KELM_SOURCE_DIR "/src/website/host.txt");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WebPages, AddressesLieOnTheHostOfTheSharedFile) {
  const std::string text = host_file();
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n');
  const std::string host = text.substr(0, text.size() - 1);
  EXPECT_EQ(kHost, host);
  EXPECT_EQ(address(Page::Product), "https://" + host + "/tandemquill/");
  EXPECT_EQ(address(Page::Feedback), "https://" + host + "/tandemquill-feedback/");
  EXPECT_EQ(failure_text(), "macOS could not open the website. Visit " + host + "/tandemquill/ in your browser.");
}

TEST(WebPages, HandsTheAddressToTheOpenerWithoutWaiting) {
  kelm::test::TempDir dir;
  auto script = dir / "opener";
  // Exits with an error after a while: the call must neither wait nor care.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> " << (dir / "calls").string()
                        << "\nsleep 1\nexit 3\n";
  ::chmod(script.c_str(), 0755);
  set_opener_for_tests(script.string());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(open_page(Page::Feedback), std::nullopt);
  EXPECT_EQ(open_page(Page::Product), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  std::string calls;
  for (int i = 0; i < 100; ++i) {
    std::ifstream in(dir / "calls");
    calls.assign(std::istreambuf_iterator<char>(in), {});
    if (std::count(calls.begin(), calls.end(), '\n') == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(calls.find("1|" + address(Page::Feedback) + "\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("1|" + address(Page::Product) + "\n"), std::string::npos) << calls;
  set_opener_for_tests("/usr/bin/xdg-open");
}

TEST(WebPages, AnOpenerThatCannotStartGivesTheProductPageText) {
  set_opener_for_tests("/nonexistent/opener");
  EXPECT_EQ(open_page(Page::Feedback), failure_text());
  set_opener_for_tests("/usr/bin/xdg-open");
}

// The browser the opener starts runs the user's whole session: it must get
// the user's environment, not the settings the program made for its own
// WebKit processes, and default signal handling.
TEST(WebPages, TheOpenerGetsTheEnvironmentTheProgramWasStartedWith) {
  kelm::test::expect_passes_as_started_program("WebPages.OpensAPageAsAStartedProgram", "opener");
}

TEST(WebPages, OpensAPageAsAStartedProgram) {
  auto dir = kelm::test::started_program_dir();
  if (!dir) GTEST_SKIP() << "runs in the process the test above starts";
  kelm::test::make_the_programs_settings();
  kelm::test::write_recording_stand_in(*dir / "opener", "");
  set_opener_for_tests((*dir / "opener").string());
  ASSERT_EQ(open_page(Page::Product), std::nullopt);
  auto rec = kelm::test::read_record(*dir / "opener");
  ASSERT_TRUE(rec);
  kelm::test::expect_given_as_started(*rec);
  set_opener_for_tests("/usr/bin/xdg-open");
}

}  // namespace
}  // namespace kelm::website
