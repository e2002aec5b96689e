#include <gtest/gtest.h>
#include <sys/resource.h>

#include "platform/system/limits.hpp"

namespace {

// A process started with a low soft limit of descriptors ends up with the
// hard limit, and raising again changes nothing.
TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 128) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit low{64, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  auto now = kelm::platform::system::raise_open_file_limit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max) << "the hard limit is left alone";
  EXPECT_EQ(now, static_cast<std::uint64_t>(after.rlim_cur));
  EXPECT_EQ(kelm::platform::system::raise_open_file_limit(), now);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
