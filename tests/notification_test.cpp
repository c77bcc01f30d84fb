// Filters, heartbeats and monitors in a real tessald: a second test channel
// receives exactly the events of its filters with the filters' names, a
// silent source raises the missed-heartbeat event while a busy one does not,
// and the monitor requests count stored events per client.
#include <unistd.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "e2e.h"
#include "taudit/eventwire.h"

namespace {

std::string Num(uint32_t v) {
  char text[24];
  snprintf(text, sizeof text, "%020u", v);
  return text;
}

std::vector<TestDriverCall> ChannelEvents(const TessaldFixture& f, const std::string& channel) {
  return TestDriverCalls(ReadTestDriverLog(f.ChannelLog(channel)), "EVENT");
}

TEST(Filters, ASecondChannelReceivesExactlyTheMatchingEventsWithTheFilterNames) {
  TessaldFixtureOptions o;
  o.Channels = {{"Alerts", ""}};
  o.FilterObjects = {
      {"Severe", "TAuditFilter", {"006Severe" "D " + Num(1) + Num(2)}, {"Alerts"}},
      // One object, two values: two filters that share the object's channels;
      // the second channel name has no loaded channel and is skipped.
      {"Quil", "TAuditFilter", {"004Quil" "A " + Num(0x000B0002), "005Admin" "I " "005ADMIN"},
       {"Alerts", "Missing"}},
      {"Off", "TAuditFilter", {"003Off" "C|" + Num(7)}, {"Alerts"}, true},
      {"Broken", "TAuditFilter", {"003Bad" "C " "12"}, {"Alerts"}},
  };
  auto f = StartServer(o);
  ASSERT_NE(f, nullptr);
  RawClient c;
  ASSERT_TRUE(LoggedIn(c, f->Port()));
  const struct {
    uint32_t id, severity;
    const char* text1;
  } sent[] = {
      {0x000F0001, 2, "severe"},       {0x000F0001, 7, "plain"},   {0x000B0002, 7, "quil"},
      {0x000B0002, 1, "severe quil"},  {0x000F0001, 6, "cn=admin"}, {0x000F0002, 5, "last"},
  };
  for (const auto& e : sent) ASSERT_TRUE(c.Send(TextEvent(e.id, e.severity, e.text1)));
  // A synchronous event that matches: once it reaches the channel, every
  // event before it has been dispatched.
  ASSERT_TRUE(c.Send(TextEvent(0x000B0002, 7, "marker", EVF_SYNCHRONOUS)));
  EXPECT_EQ(c.ReadByte(), 1);
  ASSERT_TRUE(f->WaitForClientEvents(std::size(sent) + 1));
  std::vector<TestDriverCall> alerts;
  for (int i = 0; i < 1000; ++i) {
    alerts = ChannelEvents(*f, "Alerts");
    if (!alerts.empty() && Text1Of(alerts.back()) == "marker") break;
    usleep(10000);
  }
  const struct {
    const char* text1;
    const char* filter;
  } expected[] = {{"severe", "Severe"}, {"quil", "Quil"},      {"severe quil", "Severe"},
                  {"severe quil", "Quil"}, {"cn=admin", "Admin"}, {"marker", "Quil"}};
  ASSERT_EQ(alerts.size(), std::size(expected));
  for (size_t i = 0; i < alerts.size(); ++i) {
    EXPECT_EQ(Text1Of(alerts[i]), expected[i].text1) << i;
    ASSERT_TRUE(alerts[i].HasFilter) << i;
    EXPECT_EQ(alerts[i].Filter, expected[i].filter) << i;
  }
  for (const TestDriverCall& stored : f->StoredEvents()) EXPECT_FALSE(stored.HasFilter);
  // The rejected value was reported with the object's name and the value.
  bool rejected = false;
  for (const TestDriverCall& stored : f->StoredEvents()) {
    EventHeader h = stored.Header();
    if (h.EventID != 0x10011) continue;
    rejected = true;
    EXPECT_EQ(stored.PayloadText(h.ComponentLength + h.Text1Length, h.Text2Length), "003Bad" "C " "12");
  }
  EXPECT_TRUE(rejected);
}

TEST(Heartbeats, ASilentSourceRaisesTheMissedHeartbeatAndARenewedOneDoesNot) {
  TessaldFixtureOptions o;
  o.Configuration = {"HeartbeatInterval: 1"};
  o.Channels = {{"Pager", ""}};
  o.FilterObjects = {
      {"Beats", "TAuditHeartbeat", {"Silent,720897,2,Watcher,silent source,,,1,2,3", "Busy,720898,2,Watcher,busy source"}, {}},
      {"Alarm", "TAuditFilter", {"005Alarm" "A " + Num(0x10001) + "C&" + Num(2)}, {"Pager"}},
  };
  auto f = StartServer(o);
  ASSERT_NE(f, nullptr);
  RawClient c;
  ASSERT_TRUE(LoggedIn(c, f->Port()));
  std::vector<TestDriverCall> pages;
  // The busy source sends every half second; the silent one sends nothing.
  for (int i = 0; i < 16 && pages.empty(); ++i) {
    ASSERT_TRUE(c.Send(TextEvent(720898, 7, "tick")));
    usleep(500000);
    pages = ChannelEvents(*f, "Pager");
  }
  // Keep the busy source going a little longer past the first report.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(c.Send(TextEvent(720898, 7, "tick")));
    usleep(500000);
  }
  pages = ChannelEvents(*f, "Pager");
  ASSERT_FALSE(pages.empty()) << "no missed heartbeat within eight seconds\n" << f->Output();
  for (const TestDriverCall& p : pages) {
    EventHeader h = p.Header();
    EXPECT_EQ(h.EventID, 0x10001u);
    EXPECT_EQ(h.Severity, 2u);
    EXPECT_EQ(p.PayloadText(0, h.ComponentLength), "Tessal Audit\\Heartbeat");
    EXPECT_EQ(p.PayloadText(h.ComponentLength, h.OriginatorLength), "Watcher");
    EXPECT_EQ(Text1Of(p), "silent source") << "the busy source is renewed by its events";
    EXPECT_EQ(h.Value1, 1u);
    EXPECT_EQ(h.Value3, 3u);
    EXPECT_EQ(p.Filter, "Alarm");
  }
}

// The monitor requests of one client, read back as the report's words.
std::vector<std::pair<uint32_t, uint32_t>> Report(RawClient& c) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  std::string head;
  if (!c.SendRequest(LOGP_REQ_MONITOR_REPORT, 0) || !c.Read(4, &head)) return {{0xDEAD, 0}};
  uint32_t n = LoadLE32(reinterpret_cast<const uint8_t*>(head.data()));
  std::string body;
  if (n > 0 && !c.Read(8 * size_t(n), &body)) return {{0xDEAD, 1}};
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* w = reinterpret_cast<const uint8_t*>(body.data()) + 8 * i;
    out.emplace_back(LoadLE32(w), LoadLE32(w + 4));
  }
  return out;
}

using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

TEST(Monitors, ClientsCountStoredEventsOfTheirIDs) {
  auto f = StartServer();
  ASSERT_NE(f, nullptr);
  RawClient a, b;
  ASSERT_TRUE(LoggedIn(a, f->Port()));
  ASSERT_TRUE(LoggedIn(b, f->Port()));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(a.SendRequest(LOGP_REQ_ADD_MONITOR, 0x000B0001));
    EXPECT_EQ(a.ReadByte(), 1);
  }
  EXPECT_EQ(Report(a), (Pairs{{0x000B0001, 0}, {0x000B0001, 0}})) << "'D' twice, then 'M' reports 2";
  ASSERT_TRUE(a.SendRequest(LOGP_REQ_REMOVE_MONITOR, 0x000B0009));
  EXPECT_EQ(a.ReadByte(), 2) << "'X' of an ID that is not counted";
  ASSERT_TRUE(b.SendRequest(LOGP_REQ_ADD_MONITOR, 0x000B0001));
  EXPECT_EQ(b.ReadByte(), 1);

  RawClient sender;
  ASSERT_TRUE(LoggedIn(sender, f->Port()));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sender.Send(TextEvent(0x000B0001, 7, "counted")));
  ASSERT_TRUE(sender.Send(TextEvent(0x000B0002, 7, "not counted")));
  ASSERT_TRUE(f->WaitForClientEvents(4));
  Pairs report;
  for (int i = 0; i < 500; ++i) {
    report = Report(b);
    if (report == Pairs{{0x000B0001, 3}}) break;
    usleep(10000);
  }
  EXPECT_EQ(report, (Pairs{{0x000B0001, 3}})) << "one counter for every client of the ID";
  EXPECT_EQ(Report(a), (Pairs{{0x000B0001, 3}, {0x000B0001, 3}}));

  ASSERT_TRUE(a.SendRequest(LOGP_REQ_REMOVE_MONITOR, 0x000B0001));
  EXPECT_EQ(a.ReadByte(), 1);
  EXPECT_EQ(Report(a), (Pairs{{0x000B0001, 3}}));
  ASSERT_TRUE(a.SendRequest(LOGP_REQ_REMOVE_ALL_MONITORS, 0));
  EXPECT_EQ(a.ReadByte(), 1);
  EXPECT_EQ(Report(a), Pairs{});
  // A client that goes away gives its entries back; the node goes with the
  // last one, and a new one starts counting from 0.
  b.Close();
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(a.SendRequest(LOGP_REQ_ADD_MONITOR, 0x000B0001));
    ASSERT_EQ(a.ReadByte(), 1);
    report = Report(a);
    if (report == Pairs{{0x000B0001, 0}}) break;
    // b's teardown has not given its entry back yet.
    ASSERT_TRUE(a.SendRequest(LOGP_REQ_REMOVE_MONITOR, 0x000B0001));
    ASSERT_EQ(a.ReadByte(), 1);
    usleep(10000);
  }
  EXPECT_EQ(report, (Pairs{{0x000B0001, 0}}));
}

}  // namespace
