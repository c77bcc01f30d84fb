// The syslog channel's core with an injected clock and send step: the
// header's time in the process's zone, a datagram not sent whole, and the
// body's bound.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "chvsyslg.h"
#include "drivermodule.h"

namespace {

// 2026-03-05 09:07:03 UTC
constexpr time_t kMarch5 = 1772701623;

class SyslogCore : public DriverModuleTest {
 protected:
  SyslogCore() : DriverModuleTest("chvsyslg", "TAuditSyslog", "TAuditSyslogTarget") {
    UseCoreEntries([](DriverInitBlock* b) { return SyslogInit(b); },
                   [](EventRecord* e, void* h) { return SyslogProcessEvent(e, static_cast<SyslogChannel*>(h)); },
                   [](void* h) { return SyslogShutdown(static_cast<SyslogChannel*>(h)); });
  }
  void SetUp() override {
    DriverModuleTest::SetUp();
    SyslogClock = [] { return kMarch5; };
    channel_ = Open("c");
    ASSERT_NE(channel_, nullptr);
  }
  void TearDown() override {
    DriverModuleTest::TearDown();
    SyslogClock = saved_.clock;
    SyslogSend = saved_.send;
  }

  struct {
    time_t (*clock)() = SyslogClock;
    DatagramSend send = SyslogSend;
  } saved_;
  void* channel_ = nullptr;
};

TestEvent Event() {
  TestEvent t;
  t.header.EventID = 0x10001;
  t.header.Severity = 7;
  t.sourceIP = 0x0A010203;
  t.text1 = "x";
  return t;
}

// The header time is the send time in the process's zone, the day blank-padded.
TEST_F(SyslogCore, HeaderTimeInTheProcessZone) {
  UdpCapture capture(514);
  ASSERT_TRUE(capture.Bound());
  struct Case {
    const char* zone;
    time_t when;
    const char* header;
  };
  const Case cases[] = {
      {"UTC0", kMarch5, "<110>Mar  5 09:07:03 10.1.2.3 Tessal Audit\\Engine:"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kMarch5, "<110>Mar  5 10:07:03 10.1.2.3 Tessal Audit\\Engine:"},
      {"EST5", kMarch5, "<110>Mar  5 04:07:03 10.1.2.3 Tessal Audit\\Engine:"},
      {"UTC0", kMarch5 + 14 * 86400 + 15 * 3600, "<110>Mar 20 00:07:03 10.1.2.3 Tessal Audit\\Engine:"},
      {"UTC0", 1798761599, "<110>Dec 31 23:59:59 10.1.2.3 Tessal Audit\\Engine:"},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    static time_t now;
    now = c.when;
    SyslogClock = [] { return now; };
    TestEvent event = Event();
    EXPECT_EQ(process_(event.Build(), channel_), 1);
    std::optional<std::string> datagram = capture.Next();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->substr(0, strlen(c.header)), c.header) << c.zone;
  }
}

// 1 only when the send took the whole datagram.
TEST_F(SyslogCore, DatagramNotSentWhole) {
  TestEvent event = Event();
  for (const DatagramSendCase& k : kDatagramSendCases) {
    SyslogSend = k.send;
    EXPECT_EQ(process_(event.Build(), channel_), k.result) << k.name;
  }
  EXPECT_EQ(process_(nullptr, channel_), 0);
}

// The body keeps at most 949 characters, always NUL-terminated.
TEST(SyslogBody, BuildBodyStopsAt949Characters) {
  struct Case {
    size_t used, length;
    int result;
    size_t after;
  };
  const Case cases[] = {
      {0, 0, 1, 0}, {0, 949, 1, 949}, {0, 950, 0, 949}, {900, 49, 1, 949}, {900, 50, 0, 949},
      {949, 1, 0, 949}, {949, 0, 1, 949}, {10, 5, 1, 15},
  };
  const std::string text(2000, 'a');
  for (const Case& c : cases) {
    char body[SYSLOG_BODY_BYTES + 1];
    memset(body, '#', sizeof body);
    size_t used = c.used;
    EXPECT_EQ(SyslogBuildBody(body, text.data(), c.length, &used), c.result) << c.used << "+" << c.length;
    EXPECT_EQ(used, c.after);
    EXPECT_EQ(body[c.after], '\0');
    EXPECT_EQ(body[SYSLOG_BODY_BYTES], '#');  // nothing past the body
  }
}

}  // namespace
