// Directory enumeration on real directories.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "taudit/osldir.h"

namespace {

class OSLDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/osldir.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

  std::map<std::string, OSLDir> List(const std::string& path) {
    std::map<std::string, OSLDir> seen;
    OSLDir* d = OSLOpenDir(path.c_str());
    EXPECT_NE(d, nullptr);
    if (!d) return seen;
    while (OSLDir* e = OSLReadDir(d)) seen[e->name] = *e;
    EXPECT_EQ(OSLReadDir(d), nullptr);
    EXPECT_EQ(OSLCloseDir(d), 0);
    return seen;
  }

  std::string root_;
};

TEST_F(OSLDirTest, MissingPathOrRegularFileGivesNull) {
  EXPECT_EQ(OSLOpenDir((root_ + "/absent").c_str()), nullptr);
  std::ofstream(root_ + "/file") << "x";
  EXPECT_EQ(OSLOpenDir((root_ + "/file").c_str()), nullptr);
  EXPECT_EQ(OSLOpenDir(nullptr), nullptr);
  EXPECT_EQ(OSLOpenDir(std::string(5000, 'a').c_str()), nullptr);
}

TEST_F(OSLDirTest, EmptyDirectoryHasOnlyDotEntries) {
  auto seen = List(root_);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen.count("."));
  EXPECT_TRUE(seen.count(".."));
}

TEST_F(OSLDirTest, ModeSizeAndTimeOfEachEntry) {
  mkdir((root_ + "/sub").c_str(), 0755);
  std::ofstream(root_ + "/ten") << "0123456789";
  symlink("ten", (root_ + "/link").c_str());
  symlink("gone", (root_ + "/dangling").c_str());
  auto seen = List(root_);
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_TRUE(seen["sub"].mode & OSL_MODE_DIRECTORY);
  EXPECT_FALSE(seen["ten"].mode & OSL_MODE_DIRECTORY);
  EXPECT_EQ(seen["ten"].size, 10);
  EXPECT_EQ(seen["link"].size, 10);  // links are followed
  EXPECT_GT(seen["ten"].mtime, 1600000000u);
  // A name whose status cannot be read is still listed, with zeros.
  EXPECT_EQ(seen["dangling"].mode, 0u);
  EXPECT_EQ(seen["dangling"].size, 0);
  EXPECT_EQ(seen["dangling"].mtime, 0u);
}

TEST(OSLCloseDir, NullHandle) { EXPECT_EQ(OSLCloseDir(nullptr), -1); }

TEST(Strlwr, LowersOnlyAsciiCapitals) {
  char text[] = "ABC-Def\xC4\xD6";
  EXPECT_EQ(strlwr(text), text);
  EXPECT_STREQ(text, "abc-def\xC4\xD6");
  EXPECT_EQ(strlwr(nullptr), nullptr);
}

}  // namespace
