// The real chvsyslg.so: the bytes of its datagrams as the test's own socket
// on 127.0.0.1:514 receives them, its Init and Shutdown, one channel from two
// threads, and rsyslogd as the receiver.
#include <thread>

#include "drivermodule.h"
#include "taudit/testpeers.h"
#include "taudit/testsupport.h"

namespace {

// "Mmm dd hh:mm:ss" of a time in the process's zone.
std::string HeaderTime(time_t when) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  tm t;
  localtime_r(&when, &t);
  char text[32];
  snprintf(text, sizeof text, "%s %2d %02d:%02d:%02d", months[t.tm_mon], t.tm_mday, t.tm_hour, t.tm_min,
           t.tm_sec);
  return text;
}

class SyslogModule : public DriverModuleTest {
 protected:
  SyslogModule() : DriverModuleTest("chvsyslg", "TAuditSyslog", "TAuditSyslogTarget") {}

  // Sends the event and takes its datagram from the capture; the header
  // time is replaced by "TIME" once it is found to be the time of sending.
  std::string Send(void* channel, TestEvent& event, UdpCapture& capture) {
    time_t before = time(nullptr);
    EXPECT_EQ(process_(event.Build(), channel), 1);
    time_t after = time(nullptr);
    std::optional<std::string> datagram = capture.Next();
    if (!datagram) {
      ADD_FAILURE() << "no datagram";
      return "";
    }
    size_t close = datagram->find('>');
    if (close == std::string::npos || datagram->size() < close + 16) return *datagram;
    std::string stamp = datagram->substr(close + 1, 15);
    bool now = false;
    for (time_t t = before; t <= after && !now; ++t) now = stamp == HeaderTime(t);
    EXPECT_TRUE(now) << stamp;
    return datagram->substr(0, close + 1) + "TIME" + datagram->substr(close + 16);
  }
};

// Priorities as signed 32-bit numbers, computed modulo 2^32 whatever the
// severity (client input) and the facility.
TEST_F(SyslogModule, PriorityOfEverySeverityAndFacility) {
  UdpCapture capture(514);
  ASSERT_TRUE(capture.Bound());
  struct Case {
    const char* facility;  // nullptr: the attribute is absent (13)
    uint32_t severity;
    const char* priority;
  };
  const Case cases[] = {
      {nullptr, 7, "<110>"},          {"13", 7, "<110>"},
      {"0", 1, "<0>"},                {"23", 8, "<191>"},
      {"0", 0, "<-1>"},               {"13", 0, "<103>"},
      {"0", 0x7FFFFFFF, "<2147483646>"}, {"13", 0x7FFFFFFF, "<-2147483546>"},
      {"0", 0x80000001, "<-2147483648>"}, {"13", 0x80000001, "<-2147483544>"},
      {"0", 0xFFFFFFFF, "<-2>"},      {"13", 0xFFFFFFFF, "<102>"},
  };
  std::map<std::string, void*> channels;
  for (const Case& c : cases) {
    std::string key = c.facility ? c.facility : "absent";
    if (!channels.count(key)) {
      Attributes attributes;
      if (c.facility) attributes["TAuditSyslogFacility"] = {c.facility};
      channels[key] = Open("f" + key, attributes);
      ASSERT_NE(channels[key], nullptr);
    }
    TestEvent event = PlainEvent();
    event.header.Severity = c.severity;
    std::string datagram = Send(channels[key], event, capture);
    EXPECT_EQ(datagram.substr(0, datagram.find('>') + 1), c.priority) << key << " " << c.severity;
  }
}

// The host field is the event's source address, whatever the target (here a
// name); the tag is the component cut to 32 characters, then ":".
TEST_F(SyslogModule, HostAndTag) {
  UdpCapture capture(514);
  ASSERT_TRUE(capture.Bound());
  void* channel = Open("c", {{"TAuditSyslogTarget", {"localhost"}}});
  ASSERT_NE(channel, nullptr);
  Application("app", {{"En", {"10001,1,2,3,4,5,6,7,8,9,10,11,x"}}});
  struct Case {
    std::string component;
    std::string header;
  };
  const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  const Case cases[] = {
      {"Tessal Audit\\Engine", "<110>TIME 10.1.2.3 Tessal Audit\\Engine:"},
      {forty, "<110>TIME 10.1.2.3 " + forty.substr(0, 32) + ":"},
      {"", "<110>TIME 10.1.2.3 :"},
  };
  for (const Case& c : cases) {
    TestEvent event = PlainEvent();
    event.component = c.component;
    std::string datagram = Send(channel, event, capture);
    EXPECT_EQ(datagram.substr(0, c.header.size()), c.header);
  }
  TestEvent event = PlainEvent();
  event.sourceIP = 0xC0A800FE;
  EXPECT_EQ(Send(channel, event, capture).substr(0, 25), "<110>TIME 192.168.0.254 T");
}

// Bodies: a schema text rendered, the built-in template for an ID without a
// line, an empty schema text (the header alone), and the 949-character limit.
TEST_F(SyslogModule, Bodies) {
  UdpCapture capture(514);
  ASSERT_TRUE(capture.Bound());
  Application("app", {{"En",
                       {"10001,1,2,3,4,5,6,7,8,9,10,11,Started $SS from $IR\\nnext line",
                        "10003,1,2,3,4,5,6,7,8,9,10,11,", "10004,1,2,3,4,5,6,7,8,9,10,11,$ST"}}});
  void* channel = Open("c");
  ASSERT_NE(channel, nullptr);
  const std::string header = "<110>TIME 10.1.2.3 Tessal Audit\\Engine:";
  const std::string text2000(2000, 'x'), text949(949, 'y'), text948(948, 'z');
  struct Case {
    const char* name;
    uint32_t id;
    std::optional<std::string> text1, text2;
    std::string body;
  };
  const Case cases[] = {
      {"schema text", 0x10001, "ldap", std::nullopt, "Started ldap from 10.1.2.3\nnext line"},
      {"built-in template", 0x10002, "a\r\nb", "t2",
       "12/17/02 10:11:16,Tessal Audit\\Engine,65538,7,0,0,0,a\r\nb,t2\n"},
      {"built-in, absent texts", 0x20002, std::nullopt, std::nullopt,
       "12/17/02 10:11:16,Tessal Audit\\Engine,131074,7,0,0,0,(null),(null)\n"},
      {"empty schema text", 0x10003, "ignored", std::nullopt, ""},
      {"2000 characters", 0x10004, std::nullopt, text2000, text2000.substr(0, 949)},
      {"949 characters", 0x10004, std::nullopt, text949, text949},
      {"948 characters", 0x10004, std::nullopt, text948, text948},
  };
  for (const Case& c : cases) {
    TestEvent event = PlainEvent();
    event.header.EventID = c.id;
    event.text1 = c.text1;
    event.text2 = c.text2;
    EXPECT_EQ(Send(channel, event, capture), header + c.body) << c.name;
  }
}

// The longest datagram any event makes: an 11-character priority, a
// 32-character tag, 255.255.255.255 and a full body, 1027 bytes (run under
// AddressSanitizer in CI).
TEST_F(SyslogModule, LongestDatagram) {
  UdpCapture capture(514);
  ASSERT_TRUE(capture.Bound());
  void* channel = Open("c", {{"TAuditSyslogFacility", {"0"}}});
  ASSERT_NE(channel, nullptr);
  TestEvent event = PlainEvent();
  event.header.Severity = 0x80000001;
  event.header.EventID = 0x30001;
  event.component = std::string(40, 'c');
  event.sourceIP = 0xFFFFFFFF;
  event.text1 = std::string(3000, 's');
  std::string datagram = Send(channel, event, capture);
  EXPECT_EQ(datagram.size() - 4 + 15, 1027u);
  const std::string header = "<-2147483648>TIME 255.255.255.255 " + std::string(32, 'c') + ":";
  EXPECT_EQ(datagram.substr(0, header.size()), header);
  EXPECT_EQ(datagram.substr(header.size(), 50), "12/17/02 10:11:16," + std::string(32, 'c'));
}

// Init fails with the common text for a missing or unresolvable target; the
// Shutdown that follows leaves no descriptor open.
TEST_F(SyslogModule, InitFailures) {
  struct Case {
    const char* name;
    Attributes attributes;
  };
  const Case cases[] = {
      {"no target", {{"TAuditSyslogTarget", {}}, {"TAuditSyslogFacility", {"13"}}}},
      {"unresolvable", {{"TAuditSyslogTarget", {"no-such-host.invalid"}}}},
      {"empty target", {{"TAuditSyslogTarget", {""}}}},
  };
  int descriptors = OpenDescriptors();
  int n = 0;
  for (const Case& c : cases) {
    int result = -1;
    std::string error;
    void* handle = Init("c" + std::to_string(n++), c.attributes, &result, &error);
    EXPECT_EQ(result, 0) << c.name;
    EXPECT_EQ(error, "Could not read configuration") << c.name;
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(shutdown_(handle), 1);
    EXPECT_EQ(OpenDescriptors(), descriptors) << c.name;
  }
  // A good channel's socket is closed by its Shutdown.
  void* channel = Open("good");
  EXPECT_EQ(OpenDescriptors(), descriptors + 1);
  Close(channel);
  EXPECT_EQ(OpenDescriptors(), descriptors);
  EXPECT_EQ(shutdown_(nullptr), 1);
}

// Channels of one language share one table: the second channel still finds
// its texts after the first is shut down. A DE channel takes the English
// lines of applications without German ones.
TEST_F(SyslogModule, LanguageTables) {
  UdpCapture capture(514);
  ASSERT_TRUE(capture.Bound());
  const std::string tail = ",1,2,3,4,5,6,7,8,9,10,11,";
  Application("both", {{"En", {"10001" + tail + "english"}}, {"De", {"10001" + tail + "deutsch"}}});
  Application("english", {{"En", {"20001" + tail + "only english"}}});
  void* first = Open("first");
  void* second = Open("second", {{"TAuditLanguage", {"ENGLISH"}}});
  void* german = Open("german", {{"TAuditLanguage", {"De"}}});
  ASSERT_TRUE(first && second && german);
  const std::string header = "<110>TIME 10.1.2.3 Tessal Audit\\Engine:";
  TestEvent event = PlainEvent();
  EXPECT_EQ(Send(first, event, capture), header + "english");
  Close(first);
  EXPECT_EQ(Send(second, event, capture), header + "english");
  EXPECT_EQ(Send(german, event, capture), header + "deutsch");
  event.header.EventID = 0x20001;
  EXPECT_EQ(Send(second, event, capture), header + "only english");
  EXPECT_EQ(Send(german, event, capture), header + "only english");
}

// One channel entered from two threads at once (the storage and the
// notification thread): every datagram arrives whole.
TEST_F(SyslogModule, OneChannelFromTwoThreads) {
  UdpCapture capture(514);
  ASSERT_TRUE(capture.Bound());
  void* channel = Open("c");
  ASSERT_NE(channel, nullptr);
  constexpr int kEach = 500;
  auto run = [&](const char* text) {
    TestEvent event = PlainEvent();
    event.text1 = text;
    EventRecord* record = event.Build();
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(process_(record, channel), 1);
  };
  std::thread a(run, "from a"), b(run, "from b");
  a.join();
  b.join();
  int fromA = 0, fromB = 0;
  for (int i = 0; i < 2 * kEach; ++i) {
    std::optional<std::string> datagram = capture.Next();
    ASSERT_TRUE(datagram);
    fromA += datagram->find(",from a,(null)\n") != std::string::npos;
    fromB += datagram->find(",from b,(null)\n") != std::string::npos;
  }
  EXPECT_EQ(fromA, kEach);
  EXPECT_EQ(fromB, kEach);
}

// rsyslogd (imudp on 127.0.0.1:514, as nobody, its own configuration and work
// folder) receives every datagram, and its raw message is the datagram.
TEST_F(SyslogModule, Rsyslog) {
  taudit_test::TempDir folder;
  taudit_test::RsyslogPeer rsyslog;
  std::string error;
  ASSERT_TRUE(rsyslog.Start(folder.Path(), 514, &error)) << error;
  Application("app", {{"En", {"10001,1,2,3,4,5,6,7,8,9,10,11,Started $SS\\ttabbed"}}});
  void* channel = Open("c", {{"TAuditSyslogFacility", {"4"}}});
  ASSERT_NE(channel, nullptr);

  // Both bodies, severities 1 to 8 (facility 4: priorities 32 to 39), line
  // ends inside a text.
  std::vector<TestEvent> events;
  for (int i = 0; i < 20; ++i) {
    TestEvent event = PlainEvent();
    event.header.EventID = i % 2 ? 0x10001 : 0x20000 + uint32_t(i);
    event.header.Severity = uint32_t(1 + i % 8);
    event.text1 = "message " + std::to_string(i) + (i % 3 ? "" : "\r\nsecond line");
    event.sourceIP = 0x0A000000 + uint32_t(i);
    events.push_back(std::move(event));
  }
  std::vector<std::pair<time_t, time_t>> times;
  for (TestEvent& event : events) {
    time_t before = time(nullptr);
    EXPECT_EQ(process_(event.Build(), channel), 1);
    times.push_back({before, time(nullptr)});
  }
  // What rsyslogd wrote and said, for any failure below.
  auto received = [&] {
    return "messages:\n" + taudit_test::ReadFile(rsyslog.Output()) + "rsyslogd:\n" +
           taudit_test::ReadFile(folder.Path() + "/rsyslogd.out");
  };
  ASSERT_TRUE(rsyslog.WaitForMessages(events.size())) << received();
  std::vector<std::string> messages = rsyslog.Messages();
  ASSERT_EQ(messages.size(), events.size()) << received();
  for (size_t i = 0; i < events.size(); ++i) {
    const EventHeader& h = events[i].header;
    std::string body = h.EventID == 0x10001 ? "Started " + *events[i].text1 + "\ttabbed"
                                            : "12/17/02 10:11:16,Tessal Audit\\Engine," +
                                                  std::to_string(h.EventID) + "," + std::to_string(h.Severity) +
                                                  ",0,0,0," + *events[i].text1 + ",(null)\n";
    std::string tail = " 10.0.0." + std::to_string(i) + " Tessal Audit\\Engine:" + body;
    std::string priority = "<" + std::to_string(h.Severity + 31) + ">";
    // imudp's two threads may reorder the messages.
    bool match = false;
    for (time_t t = times[i].first; t <= times[i].second; ++t)
      match = match || std::count(messages.begin(), messages.end(),
                                  taudit_test::RsyslogPeer::RawMessage(priority + HeaderTime(t) + tail)) == 1;
    EXPECT_TRUE(match) << i << ": " << priority << "..." << tail << "\n" << received();
  }
}

}  // namespace
