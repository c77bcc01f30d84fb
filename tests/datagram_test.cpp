// The datagram drivers through a real tessald, in the test's private network
// namespace: chvsyslg and chvsnmp channels of notification filters deliver
// exactly the matching client events to rsyslogd and snmptrapd, and chvsyslg
// as the logging channel stores every event, the server's own included, with
// the texts of the server's log schema.
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e.h"
#include "taudit/testenv.h"
#include "taudit/testpeers.h"
#include "taudit/testsupport.h"

namespace {

std::string Num(uint32_t v) {
  char text[24];
  snprintf(text, sizeof text, "%020u", v);
  return text;
}

// A channel object of a driver's own class.
FixtureChannel DriverChannel(const std::string& name, const std::string& className, const std::string& driver,
                             std::map<std::string, std::vector<std::string>> attributes) {
  FixtureChannel c;
  c.Name = name;
  c.ClassName = className;
  c.DriverName = driver;
  c.Attributes = std::move(attributes);
  return c;
}

bool Has(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return Contains(l, part); });
}

TEST(DatagramChannels, FiltersSendTheMatchingEventsToRsyslogAndSnmptrapd) {
  taudit_test::TempDir syslogFolder, trapFolder;
  taudit_test::RsyslogPeer rsyslog;
  taudit_test::TrapReceiverPeer snmptrapd;
  std::string error;
  ASSERT_TRUE(rsyslog.Start(syslogFolder.Path(), 514, &error)) << error;
  ASSERT_TRUE(snmptrapd.Start(trapFolder.Path(), {"public"}, 162, &error)) << error;

  TessaldFixtureOptions o;
  o.Channels = {DriverChannel("Syslog", "TAuditSyslog", "chvsyslg",
                              {{"TAuditSyslogTarget", {"127.0.0.1"}}, {"TAuditSyslogFacility", {"10"}}}),
                DriverChannel("Traps", "TAuditSNMP", "chvsnmp",
                              {{"TAuditSNMPTarget", {"localhost"}}, {"TAuditSNMPMessage", {"$SS ($NI)"}}})};
  o.FilterObjects = {
      {"ToSyslog", "TAuditFilter", {"008ToSyslog" "A " + Num(0x000F0001)}, {"Syslog"}},
      {"ToTraps", "TAuditFilter", {"007ToTraps" "A " + Num(0x000F0002)}, {"Traps"}},
  };
  auto f = StartServer(o);
  ASSERT_NE(f, nullptr);
  RawClient c;
  ASSERT_TRUE(LoggedIn(c, f->Port()));
  const struct {
    uint32_t id;
    const char* text1;
  } sent[] = {{0x000F0001, "to syslog 1"}, {0x000F0003, "to nobody"},    {0x000F0002, "to traps 1"},
              {0x000F0001, "to syslog 2"}, {0x000F0002, "to traps 2"}, {0x000F0004, "to nobody either"}};
  for (const auto& e : sent) ASSERT_TRUE(c.Send(TextEvent(e.id, 5, e.text1)));
  ASSERT_TRUE(f->WaitForClientEvents(std::size(sent)));
  ASSERT_TRUE(rsyslog.WaitForMessages(2)) << f->Output();
  ASSERT_TRUE(snmptrapd.WaitForTraps(2)) << f->Output();
  usleep(500000);  // an event that should not arrive would have by now

  std::vector<std::string> messages = rsyslog.Messages(), traps = snmptrapd.Traps();
  ASSERT_EQ(messages.size(), 2u) << taudit_test::ReadFile(rsyslog.Output());
  ASSERT_EQ(traps.size(), 2u) << taudit_test::ReadFile(snmptrapd.Output());
  // Facility 10, severity 5: priority 84; the client's address as host; the
  // built-in template (no schema line for application 0x000F).
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(messages[i].substr(0, 4), "<84>") << messages[i];
    std::string tail = " 127.0.0.1 Test:";
    EXPECT_NE(messages[i].find(tail), std::string::npos) << messages[i];
    EXPECT_TRUE(Contains(messages[i], ",Test,983041,5,0,0,0,to syslog " + std::to_string(i + 1) + ",(null)"))
        << messages[i];
    EXPECT_TRUE(Contains(traps[i], "TRAP1 127.0.0.1 .2.16.840.1.417302.1.347.3.1 6 .983042 ")) << traps[i];
    EXPECT_TRUE(Contains(traps[i], "= STRING: \"to traps " + std::to_string(i + 1) + " (983042)\"")) << traps[i];
  }
  EXPECT_FALSE(Has(messages, "nobody"));
  EXPECT_FALSE(Has(traps, "nobody"));
}

// The server's log schema as tesscfg installs it: one value per line of the
// .lsc file on the application object.
std::vector<std::string> SchemaLines(const std::string& file) {
  std::vector<std::string> lines;
  std::string text = taudit_test::ReadFile(file);
  size_t start = 0;
  for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    std::string line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

TEST(DatagramChannels, SyslogAsTheLoggingChannelStoresEveryEvent) {
  taudit_test::TempDir folder;
  taudit_test::RsyslogPeer rsyslog;
  std::string error;
  ASSERT_TRUE(rsyslog.Start(folder.Path(), 514, &error)) << error;

  TessaldFixtureOptions o;
  o.LoggingChannel = DriverChannel("", "TAuditSyslog", "chvsyslg", {{"TAuditSyslogTarget", {"127.0.0.1"}}});
  std::vector<std::string> schema = SchemaLines(taudit_test::SourceDir() + "/configtool/logschema/taud_en.lsc");
  ASSERT_FALSE(schema.empty());
  o.Applications = {{"TAudit Instrumentation", "TessalAuditInst", "", {{"TAuditAppID", {"0001"}},
                                                                      {"TAuditAppSchemaEn", schema}}},
                    {"ChallengeApp", "ChallengeApp", "sesame", {}}};
  auto f = StartServer(o);
  ASSERT_NE(f, nullptr);
  RawClient c;
  ASSERT_TRUE(LoggedIn(c, f->Port()));
  constexpr int kEvents = 50;
  for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(c.Send(TextEvent(0x000F0001, 6, "client " + std::to_string(i))));
  // A synchronous event is acknowledged once the channel has sent it.
  ASSERT_TRUE(c.Send(TextEvent(0x000F0001, 6, "last", EVF_SYNCHRONOUS)));
  EXPECT_EQ(c.ReadByte(), 1);

  std::vector<std::string> messages;
  for (int i = 0; i < 2000; ++i) {
    messages = rsyslog.Messages();
    if (Has(messages, ",last,(null)")) break;
    usleep(10000);
  }
  for (int i = 0; i < kEvents; ++i)
    EXPECT_TRUE(Has(messages, ",Test,983041,6,0,0,0,client " + std::to_string(i) + ",(null)")) << i;
  // The server's own start-up events, rendered from taud_en.lsc, from the
  // host's own address with session 1.
  bool selected = false, container = false;
  for (const std::string& m : messages) {
    // "<110>Mmm dd hh:mm:ss a.b.c.d Tessal Audit\Configuration:" and the
    // rendered line of 0x10008 (rsyslog drops its line feed).
    const std::string text = "Tessal Audit\\Configuration: logging channel " + f->LoggingServerDN().substr(
                                 0, f->LoggingServerDN().rfind('\\')) + "\\Channels\\Test Channel selected";
    selected = selected || (m.substr(0, 5) == "<110>" && m.size() > text.size() &&
                            m.compare(m.size() - text.size(), text.size(), text) == 0);
    container = container || Contains(m, "Tessal Audit\\Configuration: channel container ");
  }
  EXPECT_TRUE(selected) << taudit_test::ReadFile(rsyslog.Output());
  EXPECT_TRUE(container) << taudit_test::ReadFile(rsyslog.Output());
}

}  // namespace
