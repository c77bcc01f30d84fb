// What a Java channel reads from its channel object, the class path it
// builds from the class folder, and the image of the record the class gets;
// none of it needs a VM.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "chvjava.h"
#include "taudit/osl.h"
#include "taudit/osldir.h"
#include "taudit/testenv.h"
#include "testevent.h"
#include "teststore.h"

namespace {

// Checks the parts of a Java channel that work on plain data, against scratch folders made afresh
// for each fixture test. Configuration writes channel objects into a TestStore and reads them back
// through JavaReadConfiguration. ClassPath lays out files and compares the option string that
// JavaBuildClassPath produces. The plain tests cover the class folder setting and the words of the
// record image.
class Configuration : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeScratchFolder("chvjava");
    ASSERT_FALSE(root_.empty());
    store_ = std::make_unique<TestStore>(taudit_test::BinDir() + "/dxbadmin", root_);
    ASSERT_TRUE(store_->Ready());
  }
  void TearDown() override {
    // The store was created on this folder, so it is released before the folder is removed.
    store_.reset();
    RemoveScratchFolder(root_);
  }
  std::string root_;
  std::unique_ptr<TestStore> store_;
};

TEST_F(Configuration, ReadsTheClassTheLimitAndTheArgument) {
  // Of several drivers the first counts, of several arguments the last. The limit's name matches
  // in any case, and its number may have a leading blank and trailing letters: " 42abc" gives 42.
  // A limit value is not also taken as the argument.
  struct Case {
    const char* name;
    std::vector<std::string> driver, configuration;
    const char* className;  // NULL: none
    int32_t limit;
    const char* argument;  // NULL: none
  } cases[] = {
      {"Dotted", {"com.example.Driver"}, {}, "com/example/Driver", 3072, nullptr},
      {"Both", {"Plain"}, {"maxbigdatasize=100000", "verbose"}, "Plain", 100000, "verbose"},
      {"OnlyArgument", {"Plain"}, {"verbose"}, "Plain", 3072, "verbose"},
      {"LastArgumentWins", {"a.b", "c.d"}, {"first", "MAXBIGDATASIZE=12", "second"}, "a/b", 12, "second"},
      {"AtoiLike", {"x"}, {"MaxBigDataSize= 42abc"}, "x", 42, nullptr},
      {"NoDriver", {}, {"MaxBigDataSize=-5"}, nullptr, -5, nullptr},
  };
  for (const Case& k : cases) {
    std::string dn = TestStore::Name(k.name);
    store_->Set(dn, "TAuditFile", "TAuditDisabled", {"0"});
    if (!k.driver.empty()) store_->Set(dn, "TAuditFile", "TAuditJavaDriver", k.driver);
    if (!k.configuration.empty()) store_->Set(dn, "TAuditFile", "TAuditConfiguration", k.configuration);
    // Zeroed, so a field the read leaves alone stays NULL, which the comparisons and free below
    // accept.
    JavaChannel c{};
    ASSERT_EQ(JavaReadConfiguration(store_->Context(), &c, dn.c_str()), 1) << k.name;
    // EXPECT_STREQ compares NULL as equal only to NULL, so an empty string would not pass for
    // "none".
    EXPECT_STREQ(c.className, k.className) << k.name;
    EXPECT_EQ(c.largeDataLimit, k.limit) << k.name;
    EXPECT_STREQ(c.initArgument, k.argument) << k.name;
    free(c.className);
    free(c.initArgument);
  }
}

TEST_F(Configuration, NoValueListFailsTheRead) {
  store_->FailValueLists();
  JavaChannel c{};
  EXPECT_EQ(JavaReadConfiguration(store_->Context(), &c, "\\T1\\ORG\\Any"), 0);
}

class ClassPath : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeScratchFolder("chvjava-path");
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override { RemoveScratchFolder(root_); }
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // path is built.
  void Touch(const std::string& path) { std::ofstream(root_ + "/" + path) << "x"; }
  void Folder(const std::string& path) { ASSERT_EQ(mkdir((root_ + "/" + path).c_str(), 0700), 0) << path; }
  // Builds the option for root_ and checks its buffer on every call: the capacity is a whole
  // number of steps, and the text stays below it so that its NUL fits. The caller gets a copy,
  // since the channel's buffer is freed here.
  std::string Build() {
    JavaChannel c{};
    EXPECT_EQ(JavaBuildClassPath(&c, root_.c_str()), 1);
    std::string option = c.classPathOption ? c.classPathOption : "";
    EXPECT_EQ(c.classPathCapacity % JAVA_CLASS_PATH_STEP, 0u);
    EXPECT_LT(option.size(), c.classPathCapacity);
    free(c.classPathOption);
    return option;
  }
  std::string root_;
};

// Each searched folder holds at most one jar, so the exact comparison does not depend on the order
// of directory entries. The name .jar.txt contains the suffix but does not end in it, and must be
// left out.
TEST_F(ClassPath, TheFolderItsJarsThenTheLogdriverTreeDepthFirst) {
  Touch("a.jar");
  Touch("notes.txt");
  Touch(".jar.txt");
  Folder("sub");  // not entered: only java/logdriver is
  Touch("sub/c.jar");
  Folder("java");
  Folder("java/logdriver");
  Folder("java/logdriver/x");
  Touch("java/logdriver/x/b.jar");
  const std::string& f = root_;
  EXPECT_EQ(Build(), "-Djava.class.path=" + f + ":" + f + "/a.jar:" + f + "/java/logdriver:" + f +
                         "/java/logdriver/x:" + f + "/java/logdriver/x/b.jar");
}

// A bare ".jar" counts as a jar while "jar" without the dot does not. Searching for "/jar" cannot
// hit "/.jar" by mistake, because the slash must stand directly before the j.
TEST_F(ClassPath, JarNamesInAnyCaseAndAMissingTree) {
  Touch("UPPER.JAR");
  Touch(".jar");
  Touch("jar");
  std::string option = Build();
  EXPECT_NE(option.find(root_ + "/UPPER.JAR"), std::string::npos) << option;
  EXPECT_NE(option.find(root_ + "/.jar"), std::string::npos) << option;
  EXPECT_EQ(option.find(root_ + "/jar"), std::string::npos) << option;
  EXPECT_EQ(option.find("logdriver"), std::string::npos) << option;
}

TEST_F(ClassPath, ALinkLoopIsEnteredOnceAndLongPathsAreSkippedWithALine) {
  Folder("java");
  Folder("java/logdriver");
  Folder("java/logdriver/x");
  // Link targets resolve from the folder x: ".." leads back to logdriver and "../x" to x itself.
  // Following either without remembering visited folders would repeat entries.
  ASSERT_EQ(symlink("..", (root_ + "/java/logdriver/x/up").c_str()), 0);
  ASSERT_EQ(symlink("../x", (root_ + "/java/logdriver/x/again").c_str()), 0);
  // The name below is sized from this prefix, so the total is the same for any scratch folder:
  // prefix, one slash, 255 minus the prefix, and 4 for ".jar" make 260.
  std::string f = root_ + "/java/logdriver";
  // Its path: 260 characters.
  Touch("java/logdriver/" + std::string(JAVA_PATH_CHARS - f.size(), 'n') + ".jar");
  testing::internal::CaptureStdout();
  std::string option = Build();
  std::string lines = testing::internal::GetCapturedStdout();
  EXPECT_EQ(option, "-Djava.class.path=" + root_ + ":" + f + ":" + f + "/x") << option;
  EXPECT_NE(lines.find("CHVJAVA: Class path entry longer than 255 characters skipped: " + f + "/"),
            std::string::npos)
      << lines;
}

// The folder and 100 jars are 101 entries, hence 100 separators. Build checks the capacity after
// the growth.
TEST_F(ClassPath, AManyPieceOptionGrowsInSteps) {
  for (int i = 0; i < 100; ++i) Touch("lib" + std::to_string(i) + ".jar");
  std::string option = Build();
  EXPECT_EQ(std::count(option.begin(), option.end(), ':'), 100);
}

TEST(ClassFolder, TheSettingElseTheLibrarysFolder) {
  char folder[OSL_DIR_PATH_BYTES];
  setenv("TAUDIT_JAVA_CLASS_DIR", "/opt/classes//", 1);
  ASSERT_EQ(JavaClassFolder(folder, sizeof folder), 1);
  EXPECT_STREQ(folder, "/opt/classes");
  unsetenv("TAUDIT_JAVA_CLASS_DIR");
  ASSERT_EQ(JavaClassFolder(folder, sizeof folder), 1);
  // Linked statically here, the code's own file is the test program.
  EXPECT_EQ(std::string(folder), taudit_test::BinDir());
  // Four bytes cannot hold the folder and its NUL, so the call fails instead of returning a
  // shortened path.
  EXPECT_EQ(JavaClassFolder(folder, 4), 0);
}

uint32_t Word(const uint8_t* image, size_t at) {
  // Each byte is widened to unsigned first; a plain uint8_t would promote to signed int, where
  // shifting a high byte by 24 can overflow.
  return uint32_t(image[at]) | uint32_t(image[at + 1]) << 8 | uint32_t(image[at + 2]) << 16 |
         uint32_t(image[at + 3]) << 24;
}

TEST(Image, BytesAndPointerWordsOfTheThirtyTwoBitLayout) {
  TestEvent t;
  t.component = "Comp";
  t.target = "T";
  t.text2 = "second";
  t.data = std::vector<uint8_t>{1, 2, 3};
  t.header.ClientTimestamp = 0x11223344;
  t.header.EventID = 0x000B0002;
  t.filterName = "Alerts";
  EventRecord* e = t.Build();
  uint8_t image[JAVA_IMAGE_BYTES];
  // The filler makes a word that was never written differ from the expected zeros.
  memset(image, 0xAA, sizeof image);
  JavaBuildImage(e, image);
  EXPECT_EQ(memcmp(image, e, 5144), 0);
  EXPECT_EQ(Word(image, 24), 0x11223344u);
  // FilterName, Component, Originator, Target, SubTarget, Text1, Text2,
  // Text3, Data, Signature, AckSignal, Next.
  const uint32_t expected[12] = {JAVA_POINTER_OUTSIDE, 92, 0, 92 + 5, 0, 0, 92 + 7, 0, 92 + 14, 0, 0, 0};
  // Texts are packed with their NULs: "Comp" takes 5 bytes from 92, "T" 2 from 97 and "second" 7
  // from 99, so the data starts at 106. The filter name lies outside the payload.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(Word(image, 5144 + 4 * i), expected[i]) << i;

  TestEvent large;
  large.data = std::vector<uint8_t>(10000, 7);
  large.largeData = true;
  JavaBuildImage(large.Build(), image);
  // Index 8 is Data; 10000 bytes exceed the whole image, so they cannot lie in the payload.
  EXPECT_EQ(Word(image, 5144 + 4 * 8), JAVA_POINTER_OUTSIDE);
  // The image is reused, so this also shows that the earlier filter name word was overwritten with
  // 0.
  EXPECT_EQ(Word(image, 5144), 0u);
}

}  // namespace
