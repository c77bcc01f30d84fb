// The real chvsnmp.so: snmptrapd (as nobody, on 127.0.0.1:162 in the test's
// private network namespace) decodes every trap it sends; one channel from
// two threads; loading, using and closing the library leaves nothing behind.
#include <thread>

#include "drivermodule.h"
#include "taudit/testpeers.h"
#include "taudit/testsupport.h"

namespace {

class SNMPModule : public DriverModuleTest {
 protected:
  SNMPModule() : DriverModuleTest("chvsnmp", "TAuditSNMP", "TAuditSNMPTarget") {}
};

TestEvent TrapEvent(uint32_t id) {
  TestEvent event = PlainEvent();
  event.header.EventID = id;
  return event;
}

// Every trap decoded: agent, enterprise, generic and specific trap, the
// time-stamp (seconds since 1970 as TimeTicks) and the one binding; a community snmptrapd is not told of is
// not logged.
TEST_F(SNMPModule, Snmptrapd) {
  taudit_test::TempDir folder;
  taudit_test::TrapReceiverPeer snmptrapd;
  std::string error;
  ASSERT_TRUE(snmptrapd.Start(folder.Path(), {"public", "second"}, 162, &error)) << error;
  void* plain = Open("plain");
  void* custom = Open("custom", {{"TAuditSNMPCommunity", {"second"}},
                                 {"TAuditSNMPTrapOID", {"1.3.6.1.4.1.99999.1"}},
                                 {"TAuditSNMPMessage", {"$SS on $IR"}}});
  void* unknown = Open("unknown", {{"TAuditSNMPCommunity", {"unknown"}}});
  ASSERT_TRUE(plain && custom && unknown);

  TestEvent first = TrapEvent(0x10006);
  time_t now = time(nullptr);
  EXPECT_EQ(process_(first.Build(), plain), 1);
  TestEvent ignored = TrapEvent(0x10007);
  EXPECT_EQ(process_(ignored.Build(), unknown), 1);
  TestEvent second = TrapEvent(0x800B0001);
  second.text1 = "text \"quoted\"";
  second.sourceIP = 0xC0A80001;
  EXPECT_EQ(process_(second.Build(), custom), 1);
  ASSERT_TRUE(snmptrapd.WaitForTraps(2)) << taudit_test::ReadFile(snmptrapd.Output());
  usleep(300000);  // a third, unwanted line would have arrived by now
  std::vector<std::string> traps = snmptrapd.Traps();
  ASSERT_EQ(traps.size(), 2u) << taudit_test::ReadFile(snmptrapd.Output());

  const std::string enterprise = ".2.16.840.1.417302.1.347.3.1";
  std::string head = "TRAP1 10.1.2.3 " + enterprise + " 6 .65542 ";
  EXPECT_EQ(traps[0].substr(0, head.size()), head) << traps[0];
  std::string rest = traps[0].substr(head.size());
  std::string tail = " " + enterprise + " = STRING: \"Event occurred\"";
  ASSERT_GT(rest.size(), tail.size());
  EXPECT_EQ(rest.substr(rest.size() - tail.size()), tail) << traps[0];
  long long stamp = std::stoll(rest.substr(0, rest.size() - tail.size()));
  EXPECT_LE(std::llabs(stamp - now), 2) << traps[0];

  // A negative specific trap (0x800B0001 read as signed): snmptrapd shows it
  // as the 64-bit two's complement of -2146762751.
  const std::string negative = "TRAP1 192.168.0.1 " + enterprise + " 6 .18446744071562788865 ";
  EXPECT_EQ(traps[1].substr(0, negative.size()), negative) << traps[1];
  EXPECT_NE(traps[1].find(" .1.3.6.1.4.1.99999.1 = STRING: \"text \\\"quoted\\\" on 192.168.0.1\""),
            std::string::npos)
      << traps[1];
}

// One channel entered from two threads at once: every trap arrives whole.
TEST_F(SNMPModule, OneChannelFromTwoThreads) {
  UdpCapture capture(162);
  ASSERT_TRUE(capture.Bound());
  void* channel = Open("c", {{"TAuditSNMPMessage", {"$SS"}}});
  ASSERT_NE(channel, nullptr);
  constexpr int kEach = 500;
  auto run = [&](const char* text) {
    TestEvent event = TrapEvent(0x10006);
    event.text1 = text;
    EventRecord* record = event.Build();
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(process_(record, channel), 1);
  };
  std::thread a(run, "from thread a"), b(run, "from thread b");
  a.join();
  b.join();
  int fromA = 0, fromB = 0;
  for (int i = 0; i < 2 * kEach; ++i) {
    std::optional<std::string> trap = capture.Next();
    ASSERT_TRUE(trap);
    ASSERT_EQ(trap->size(), size_t(2 + (unsigned char)(*trap)[1]));  // one whole message
    fromA += trap->substr(trap->size() - 15) == "\x04\x0d" "from thread a";
    fromB += trap->substr(trap->size() - 15) == "\x04\x0d" "from thread b";
  }
  EXPECT_EQ(fromA, kEach);
  EXPECT_EQ(fromB, kEach);
}

// Init failures through the real library, and the library loaded, used and
// closed a second time: the enterprise identifier is built again from the
// library's own storage and nothing is left allocated (the sanitizer pass
// checks for leaks at exit).
TEST_F(SNMPModule, InitFailuresAndReload) {
  int result = -1;
  std::string error;
  void* bad = Init("bad", {{"TAuditSNMPTrapOID", {"1.3.x"}}}, &result, &error);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(error, "Could not read configuration");
  EXPECT_EQ(shutdown_(bad), 1);

  UdpCapture capture(162);
  ASSERT_TRUE(capture.Bound());
  for (int round = 0; round < 2; ++round) {
    void* channel = Open("c");
    ASSERT_NE(channel, nullptr);
    TestEvent event = TrapEvent(0x10006);
    EXPECT_EQ(process_(event.Build(), channel), 1);
    std::optional<std::string> trap = capture.Next();
    ASSERT_TRUE(trap);
    EXPECT_NE(trap->find("\x06\x0c\x60\x86\x48\x01\x99\xbc\x16\x01\x82\x5b\x03\x01"), std::string::npos);
    Close(channel);
    ASSERT_EQ(dlclose(library_), 0);
    library_ = nullptr;
    SetUp();  // loads it again (the store is made anew)
  }
}

}  // namespace
