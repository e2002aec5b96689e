#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "support/temp_dir.hpp"
#include "website/website.hpp"

namespace kelm::website {
namespace {

TEST(WebPages, AddressesLieOnTheMakersHost) {
  EXPECT_EQ(address(Page::Product), "https://www.brackenmoor.com/tandemquill/");
  EXPECT_EQ(address(Page::Feedback), "https://www.brackenmoor.com/tandemquill-feedback/");
  EXPECT_EQ(failure_text(),
            "macOS could not open the website. Visit www.brackenmoor.com/tandemquill/ in your browser.");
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
  EXPECT_NE(calls.find("1|https://www.brackenmoor.com/tandemquill-feedback/\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("1|https://www.brackenmoor.com/tandemquill/\n"), std::string::npos) << calls;
  set_opener_for_tests("/usr/bin/xdg-open");
}

TEST(WebPages, AnOpenerThatCannotStartGivesTheProductPageText) {
  set_opener_for_tests("/nonexistent/opener");
  EXPECT_EQ(open_page(Page::Feedback), failure_text());
  set_opener_for_tests("/usr/bin/xdg-open");
}

}  // namespace
}  // namespace kelm::website
