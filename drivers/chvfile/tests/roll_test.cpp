// Rolling by size into dated names, the day's roll count after a restart,
// and the monitor's expiry and flush, with an injected clock.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fixture.h"
#include "taudit/driverframe.h"

namespace {

// A record of 100 bytes or more, so a channel with max size 100 rolls after
// every record.
void Record(FileChannel* c, const std::string& text) {
  TestEvent t = PlainEvent();
  t.text1 = text + std::string(100, '.');
  ASSERT_EQ(FileProcessEvent(t.Build(), c), 1);
}

TEST(GetDateExt, BaseThirtySix) {
  const std::pair<int, const char*> cases[] = {{0, "000"},  {9, "009"},   {10, "00a"},
                                               {35, "00z"}, {36, "010"},  {1295, "0zz"},
                                               {1296, "100"}, {46655, "zzz"}};
  for (auto [count, ext] : cases) {
    char out[4];
    GetDateExt(count, out);
    EXPECT_STREQ(out, ext) << count;
  }
}

TEST(RolledLogName, OnlyTheFormThisDriverGives) {
  for (const char* yes : {"l021217.000", "l991231.zzz", "l000101.0a9"}) EXPECT_TRUE(FileIsRolledLogName(yes)) << yes;
  for (const char* no : {"log", "L1", "l7.tmp", "lx9", "x1", "L021217.000", "l021217.00A", "l021217.0000",
                         "l02121.000", "l021217-000", "l021217.00", ""})
    EXPECT_FALSE(FileIsRolledLogName(no)) << no;
}

TEST_F(FileTest, RollsThroughTheDayAndPastMidnight) {
  FileChannel* c = Open("File", {{"TAuditFileMaxSize", {"100"}}, {"TAuditConfiguration", {"raw"}}});
  ASSERT_NE(c, nullptr) << error_;
  for (int i = 0; i < 38; ++i) Record(c, "r" + std::to_string(i));
  TestNow = kDec18Midnight;
  Record(c, "after midnight");
  Close(c);

  std::vector<std::string> expected;
  for (int i = 0; i < 38; ++i) {
    char ext[4];
    GetDateExt(i, ext);
    expected.push_back(std::string("l021217.") + ext);
  }
  expected.push_back("l021218.000");
  expected.push_back("log");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Files(), expected);
  EXPECT_NE(Read(Dir() + "/l021217.00a").find("r10."), std::string::npos);
  EXPECT_NE(Read(Dir() + "/l021217.010").find("r36."), std::string::npos);
  EXPECT_NE(Read(Dir() + "/l021218.000").find("after midnight"), std::string::npos);
  EXPECT_EQ(Read(Dir() + "/log"), "");
}

TEST_F(FileTest, RecordThatPassesMaxSizeIsWrittenWholeThenRolled) {
  FileChannel* c = Open("File", {{"TAuditFileMaxSize", {"100"}}, {"TAuditConfiguration", {"raw"}}});
  ASSERT_NE(c, nullptr);
  TestEvent t = PlainEvent();
  t.text1 = std::string(8, 'x');  // a record of 90 bytes
  ASSERT_EQ(FileProcessEvent(t.Build(), c), 1);
  EXPECT_EQ(c->size, 90u);
  t.text1.reset();  // 82 more: 172
  ASSERT_EQ(FileProcessEvent(t.Build(), c), 1);
  EXPECT_EQ(c->size, 0u);
  Close(c);
  EXPECT_EQ(Read(Dir() + "/l021217.000").size(), 172u);
  EXPECT_EQ(Lines(Read(Dir() + "/l021217.000")).size(), 2u);
}

TEST_F(FileTest, OversizedLogAtInitRollsAfterFirstRecord) {
  mkdir(Dir().c_str(), 0700);
  Touch(Dir() + "/log", std::string(500, 'o'), kDec17);
  FileChannel* c = Open("File", {{"TAuditFileMaxSize", {"100"}}});
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->size, 500u);
  Record(c, "first");
  Close(c);
  EXPECT_EQ(Read(Dir() + "/l021217.000").substr(0, 500), std::string(500, 'o'));
  EXPECT_EQ(Read(Dir() + "/log"), "");
}

TEST_F(FileTest, RestartContinuesTheDaysCount) {
  mkdir(Dir().c_str(), 0700);
  for (int i = 0; i <= 15; ++i) {
    char ext[4];
    GetDateExt(i, ext);
    Touch(Dir() + "/l021217." + ext, "old", kDec17);
  }
  FileChannel* c = Open("File", {{"TAuditFileMaxSize", {"100"}}});
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->rollDate, 21217u);
  EXPECT_EQ(c->rollCount, 15);
  Record(c, "new");
  Close(c);
  EXPECT_NE(Read(Dir() + "/l021217.00g").find("new"), std::string::npos);
  EXPECT_EQ(Read(Dir() + "/l021217.00f"), "old");
}

TEST_F(FileTest, DayWithoutRolledLogsStartsAtZero) {
  mkdir(Dir().c_str(), 0700);
  Touch(Dir() + "/l021216.000", "yesterday", kDec17);
  FileChannel* c = Open("File", {{"TAuditFileMaxSize", {"100"}}});
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->rollDate, 0u);
  Record(c, "new");
  Close(c);
  EXPECT_NE(Read(Dir() + "/l021217.000").find("new"), std::string::npos);
}

// The start-up search stops at a gap; later rolls step over the names that
// exist instead of overwriting them. So does a clock that went back.
TEST_F(FileTest, RollNeverOverwritesARolledLog) {
  mkdir(Dir().c_str(), 0700);
  for (const char* ext : {"000", "001", "003"}) Touch(Dir() + "/l021217." + ext, ext, kDec17);
  FileChannel* c = Open("File", {{"TAuditFileMaxSize", {"100"}}});
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->rollCount, 1);
  Record(c, "second");
  Record(c, "third");
  EXPECT_NE(Read(Dir() + "/l021217.002").find("second"), std::string::npos);
  EXPECT_EQ(Read(Dir() + "/l021217.003"), "003");
  EXPECT_NE(Read(Dir() + "/l021217.004").find("third"), std::string::npos);

  TestNow = kDec18Midnight;
  Record(c, "tomorrow");
  TestNow = kDec17;  // the clock goes back a day
  Record(c, "back");
  Close(c);
  EXPECT_NE(Read(Dir() + "/l021218.000").find("tomorrow"), std::string::npos);
  EXPECT_EQ(Read(Dir() + "/l021217.000"), "000");
  EXPECT_EQ(Read(Dir() + "/l021217.001"), "001");
  EXPECT_NE(Read(Dir() + "/l021217.005").find("back"), std::string::npos);
}

// After the day's last name ("zzz") the log cannot be moved anywhere: it
// keeps every record, and the roll is tried again after the next record.
TEST_F(FileTest, FailedRollKeepsAppending) {
  FileChannel* c = Open("File", {{"TAuditFileMaxSize", {"100"}}});
  ASSERT_NE(c, nullptr);
  const std::string first = Dir() + "/l021217.000";
  Touch(first, "taken", kDec17);
  for (int i = 1; i <= FILE_MAX_ROLL_COUNT; ++i) {
    char ext[4];
    GetDateExt(i, ext);
    ASSERT_EQ(link(first.c_str(), (Dir() + "/l021217." + ext).c_str()), 0);
  }
  Record(c, "one");
  Record(c, "two");
  EXPECT_GT(c->size, 100u);
  Close(c);
  std::string log = Read(Dir() + "/log");
  EXPECT_NE(log.find("one"), std::string::npos);
  EXPECT_NE(log.find("two"), std::string::npos);
  EXPECT_EQ(Read(Dir() + "/l021217.zzz"), "taken");
}

TEST_F(FileTest, ExpiryDeletesOnlyOldRolledLogs) {
  FileChannel* c = Open("File", {{"TAuditFileLogDir", {Dir() + "/"}}, {"TAuditFileMaxAge", {"3600"}}});
  ASSERT_NE(c, nullptr) << error_;
  time_t now = kDec17;
  Touch(Dir() + "/l021217.000", "two hours", now - 7200);
  Touch(Dir() + "/l021217.001", "half an hour", now - 1800);
  Touch(Dir() + "/l021216.zzz", "a day", now - 86400);
  Touch(Dir() + "/l021217.002", "future", now + 7200);
  for (const char* other : {"L1", "l7.tmp", "lx9", "x1", "L021217.003", "l021217.003.bak"})
    Touch(Dir() + "/" + other, "other", now - 86400);
  mkdir((Dir() + "/l021217.004").c_str(), 0700);
  symlink((Dir() + "/x1").c_str(), (Dir() + "/l021217.005").c_str());
  Touch(Dir() + "/log", "", now - 86400);  // the current log, however old
  FileExpireLogs();
  EXPECT_EQ(Files(), (std::vector<std::string>{"L021217.003", "L1", "l021217.001", "l021217.002",
                                               "l021217.003.bak", "l021217.004", "l021217.005",
                                               "l7.tmp", "log", "lx9", "x1"}));
}

TEST_F(FileTest, MaxAgeBeyondTheEpochKeepsEverything) {
  FileChannel* c = Open("File", {{"TAuditFileMaxAge", {"4000000000"}}});
  ASSERT_NE(c, nullptr);
  Touch(Dir() + "/l700101.000", "epoch", 0);
  FileExpireLogs();
  EXPECT_EQ(Files(), (std::vector<std::string>{"l700101.000", "log"}));
}

// The monitor: the first pass at once, a max age of 1 second (an expiry
// interval of 0) pausing a second between passes, flushes, and the end of
// the thread when the last channel goes.
TEST_F(FileTest, MonitorExpiresFlushesAndEnds) {
  LogfileMonitorRunning = 0;
  FileChannel* c = Open("File", {{"TAuditFileMaxAge", {"1"}}, {"TAuditConfiguration", {"raw"}}});
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(LogfileMonitorInterval.load(), 0u);
  EXPECT_EQ(LogfileMonitorRunning.load(), 1);
  TestNow = time(nullptr);
  auto waitFor = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 100 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return done();
  };
  Touch(Dir() + "/l021217.000", "old", TestNow - 10);
  EXPECT_TRUE(waitFor([&] { return access((Dir() + "/l021217.000").c_str(), F_OK) != 0; }));
  // A later pass takes a file that appears later.
  Touch(Dir() + "/l021217.001", "old", TestNow - 10);
  EXPECT_TRUE(waitFor([&] { return access((Dir() + "/l021217.001").c_str(), F_OK) != 0; }));
  // Every pass begins with a flush (j = 0), so a buffered record reaches the file.
  TestEvent t = PlainEvent();
  ASSERT_EQ(FileProcessEvent(t.Build(), c), 1);
  EXPECT_TRUE(waitFor([&] { return !Read(Dir() + "/log").empty(); }));
  Close(c);
  EXPECT_EQ(LogExiting.load(), 1);
}

}  // namespace
