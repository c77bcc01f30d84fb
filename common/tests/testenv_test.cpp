// The paths every test relies on point at this build.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "taudit/testenv.h"

TEST(TestEnvironment, PathsNameThisBuild) {
  struct stat st;
  EXPECT_EQ(stat((taudit_test::SourceDir() + "/common/include/taudit/testenv.h").c_str(), &st), 0);
  EXPECT_EQ(stat(taudit_test::BinDir().c_str(), &st), 0);
  EXPECT_NE(taudit_test::LibDir().find("lib"), std::string::npos);
}
