// Several processes on one store at once, as tesscfg, tessald, the drivers
// and chvcvr share it: committed writes are seen at once by the others,
// concurrent writers wait for each other, and a write that the disk refuses
// leaves the committed state as it was.
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "testsupport.h"

namespace dxbtest {
namespace {

using Strings = std::vector<std::string>;

ProgramResult Probe(const std::vector<std::string>& arguments) {
  return RunProgram("dxbprobe", arguments, "", {std::string("DXBPROBE_PASSWORD=") + kAdminPassword});
}

TEST_F(DirectoryTest, AnotherProcessReadsWhatThisOneWrote) {
  DXBValueStruct* l = List(admin_);
  SetValues(l, {"ServerPort:400", "HeartbeatInterval:5"});
  ASSERT_EQ(DXBWrite(kLogger, "TAuditConfiguration", l), 1);
  ProgramResult r = Probe({"read", kLogger, "TAuditConfiguration"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "ServerPort:400\nHeartbeatInterval:5\n");
}

TEST_F(DirectoryTest, ThisProcessReadsWhatAnotherOneWrote) {
  DXBValueStruct* l = List(logger_);
  ASSERT_EQ(DXBRead(kLogger, "TAuditConfiguration", l), 2);  // connections are open and warm
  ProgramResult r = Probe({"write", kLogger, "TAuditConfiguration", "first", "second", "third"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  ASSERT_EQ(DXBRead(kLogger, "TAuditConfiguration", l), 3);
  EXPECT_EQ(Values(l), (Strings{"first", "second", "third"}));
}

TEST_F(DirectoryTest, AProcessWaitsForAWriteMadeWhileItRuns) {
  std::thread waiter([&] {
    ProgramResult r = Probe({"wait", kLogger, "TAuditDisabled", "1"});
    EXPECT_EQ(r.Status, 0) << r.Err;
  });
  DXBValueStruct* l = List(admin_);
  SetValues(l, {"1"});
  ASSERT_EQ(DXBWrite(kLogger, "TAuditDisabled", l), 1);
  waiter.join();
}

TEST_F(DirectoryTest, ConcurrentWritersInTwoProcessesAllSucceed) {
  ProgramResult other;
  std::thread child([&] { other = Probe({"write-loop", kLogger, "TAuditDisabled", "150"}); });
  DXBValueStruct* l = List(admin_);
  int failed = 0;
  for (int i = 0; i < 150; ++i) {
    SetValues(l, {"q" + std::to_string(i)});
    if (!DXBWrite(kLogger, "TAuditConfiguration", l)) ++failed;
  }
  child.join();
  EXPECT_EQ(failed, 0) << l->LastError;
  EXPECT_EQ(other.Status, 0) << other.Err;
  ASSERT_EQ(DXBRead(kLogger, "TAuditDisabled", l), 1);
  EXPECT_EQ(Values(l), (Strings{"p149"}));
  ASSERT_EQ(DXBRead(kLogger, "TAuditConfiguration", l), 1);
  EXPECT_EQ(Values(l), (Strings{"q149"}));
}

TEST_F(DirectoryTest, AWriterThatVanishesLosesOnlyItsUnfinishedWrite) {
  std::string output = dir_.File("writer.out");
  pid_t writer = StartProgram("dxbprobe", {"write-loop", kLogger, "TAuditDisabled", "1000000"}, output,
                              {std::string("DXBPROBE_PASSWORD=") + kAdminPassword});
  ASSERT_GT(writer, 0);
  // Let it commit a few writes, then kill it wherever it is.
  for (int i = 0; i < 500 && ReadFile(output).size() < 40; ++i) usleep(10000);
  kill(writer, SIGKILL);
  ASSERT_EQ(WaitProgram(writer), 128 + SIGKILL);
  std::string printed = ReadFile(output);
  ASSERT_FALSE(printed.empty());
  printed.pop_back();
  int last = std::stoi(printed.substr(printed.rfind('p') + 1));
  // Every write it reported is there; the one in flight is there or not.
  DXBValueStruct* l = List(admin_);
  ASSERT_EQ(DXBRead(kLogger, "TAuditDisabled", l), 1);
  std::string value = l->Values[0];
  EXPECT_TRUE(value == "p" + std::to_string(last) || value == "p" + std::to_string(last + 1)) << value;
  // Its locks went with it: this process writes at once.
  SetValues(l, {"after"});
  EXPECT_EQ(DXBWrite(kLogger, "TAuditDisabled", l), 1) << l->LastError;
}

TEST_F(DirectoryTest, AWriteTheDiskRefusesChangesNothing) {
  // Many large values cannot fit below the file-size limit: the commit fails,
  // the call reports it, and the store keeps its committed values.
  ProgramResult r =
      Probe({"--file-limit", "65536", "write-big", kLogger, "TAuditConfiguration", "40"});
  EXPECT_EQ(r.Status, 3) << r.Err;
  EXPECT_NE(r.Err.find("DXBWrite failed: -632"), std::string::npos) << r.Err;
  DXBValueStruct* l = List(logger_);
  ASSERT_EQ(DXBRead(kLogger, "TAuditConfiguration", l), 2);
  EXPECT_EQ(Values(l), (Strings{"ServerPort:300", "Secure:"}));
  // And the store still takes writes from a process that has room.
  ProgramResult again = Probe({"write", kLogger, "TAuditConfiguration", "after"});
  EXPECT_EQ(again.Status, 0) << again.Err;
  ASSERT_EQ(DXBRead(kLogger, "TAuditConfiguration", l), 1);
  EXPECT_EQ(Values(l), (Strings{"after"}));
}

}  // namespace
}  // namespace dxbtest
