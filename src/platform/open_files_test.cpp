#include "platform/open_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace quarvel::platform {
namespace {

TEST(OpenFileLimit, SoftLimitRaisedToTheHardLimit) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlim_t hard = lim.rlim_max;
  ASSERT_GT(hard, 256u);
  lim.rlim_cur = 256;  // what a desktop session may start a process with
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);

  ASSERT_TRUE(RaiseOpenFileLimit());
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, hard);
  EXPECT_EQ(lim.rlim_max, hard);
  EXPECT_TRUE(RaiseOpenFileLimit());  // already there: nothing to do
}

}  // namespace
}  // namespace quarvel::platform
