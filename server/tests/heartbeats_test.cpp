// Heartbeats: unquoting and field splitting, the definitions that are kept or
// rejected, the checks and their events, the renewal by stored events, and
// the heartbeat thread in a running core.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "configobjects.h"
#include "coretest.h"
#include "dispatch.h"
#include "heartbeats.h"
#include "pipeline.h"
#include "serverevents.h"
#include "serverstate.h"

namespace {

std::string Unquoted(const char* text) {
  char* out = UnquoteText(text);
  std::string s = out ? out : "<NULL>";
  free(out);
  return s;
}

TEST(UnquoteText, DropsQuotesAndReadsEscapes) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"plain", "plain"},
      {"\"a, b\"", "a, b"},
      {"say \"hi\" there", "say hi there"},
      {"a\\\"b", "a\"b"},
      {"a\\\\b", "a\\b"},
      {"\\n\\r\\t", "\n\r\t"},
      {"a\\xb", "a\\xb"},
      {"ends in \\", "ends in \\"},
      {"\\\\\"", "\\"},
      {"\\\\n", "\\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Unquoted(c.text), c.expected) << c.text;
  EXPECT_EQ(UnquoteText(static_cast<const char*>(nullptr)), nullptr);
}

TEST(HeartbeatFields, CommasSeparateOutsideQuotesOnly) {
  const struct {
    const char* text;
    std::vector<std::string> fields;
  } cases[] = {
      {"a,b,c", {"a", "b", "c"}},
      {"a,\"b,c\",d", {"a", "\"b,c\"", "d"}},
      {"a,\\\"b,c", {"a", "\\\"b", "c"}},
      {"a,\"b\\\",c\",d", {"a", "\"b\\\",c\"", "d"}},
      {"a,\"b\\\\\",c", {"a", "\"b\\\\\"", "c"}},
      {"a,,c,", {"a", "", "c", ""}},
      {"", {""}},
      {"1,2,3,4,5,6,7,8,9,10,11,12", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> got = SplitHeartbeatFields(c.text, 10);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.fields) << c.text;
  }
}

struct Definition {
  const char* why;
  const char* text;
  bool kept;
  uint32_t eventID = 0;
  int32_t interval = 0;
  const char* originator = nullptr;
  const char* text1 = nullptr;
  const char* text2 = nullptr;
  const char* text3 = nullptr;
  uint32_t value1 = 0, value2 = 0, value3 = 0;
};

std::string Or(const char* text) { return text ? text : "<absent>"; }

TEST(ParseHeartbeat, KeepsWellFormedDefinitionsAndRejectsTheRest) {
  const Definition cases[] = {
      {"a quoted text1 keeps its comma", "Beat,65537,60,Orig,\"a, b\"", true, 65537, 60, "Orig", "a, b"},
      {"every field", "B,16,  30,o,t1,\"t2\",t\\n3,1,2,-1", true, 16, 30, "o", "t1", "t2", "t\n3", 1, 2,
       4294967295u},
      {"only the required fields", "B,11,5", true, 11, 5},
      {"a negative interval", "B,11,-5", true, 11, -5},
      {"fields beyond the tenth are ignored", "B,11,5,o,1,2,3,4,5,6,7,8", true, 11, 5, "o", "1", "2", "3", 4, 5, 6},
      {"an empty optional field is an empty text", "B,11,5,,x", true, 11, 5, "", "x"},
      {"event ID 0", "B,0,60", false},
      {"interval 0", "B,11,0", false},
      {"only two fields", "B,11", false},
      {"only the name", "B", false},
      {"a quoted interval reads as 0", "B,11,\"60\"", false},
      {"a quoted event ID reads as 0", "B,\"11\",60", false},
      {"a text that is no number", "B,eleven,60", false},
      {"a hexadecimal event ID reads as 0", "B,0x10,60", false},
  };
  for (const Definition& d : cases) {
    HeartbeatRecord* r = ParseHeartbeat(d.text);
    if (!d.kept) {
      EXPECT_EQ(r, nullptr) << d.why;
      FreeHeartbeat(r);
      continue;
    }
    ASSERT_NE(r, nullptr) << d.why;
    EXPECT_EQ(r->EventID, d.eventID) << d.why;
    EXPECT_EQ(r->Interval, d.interval) << d.why;
    EXPECT_EQ(Or(r->Originator), Or(d.originator)) << d.why;
    EXPECT_EQ(Or(r->Text1), Or(d.text1)) << d.why;
    EXPECT_EQ(Or(r->Text2), Or(d.text2)) << d.why;
    EXPECT_EQ(Or(r->Text3), Or(d.text3)) << d.why;
    EXPECT_EQ(r->Value1, d.value1) << d.why;
    EXPECT_EQ(r->Value2, d.value2) << d.why;
    EXPECT_EQ(r->Value3, d.value3) << d.why;
    EXPECT_NE(r->Name, nullptr);
    EXPECT_LE(uint32_t(time(nullptr)) - r->LastSeen.load(), 1u) << "LastSeen is the parse time";
    FreeHeartbeat(r);
  }
}

TEST(ParseHeartbeat, RunningOutOfMemoryRejectsTheDefinition) {
  const char* text = "Beat,65537,60,Orig,one,two,three";
  SetConfigAllocator(CountingCalloc::Allocate);
  CountingCalloc::Reset(0);
  FreeHeartbeat(ParseHeartbeat(text));
  int parts = CountingCalloc::Calls;
  EXPECT_EQ(parts, 6) << "the record, the name and four texts";
  for (int failAt = 1; failAt <= parts; ++failAt) {
    CountingCalloc::Reset(failAt);
    EXPECT_EQ(ParseHeartbeat(text), nullptr) << "allocation " << failAt;
  }
  SetConfigAllocator(nullptr);
}

// A server-made event copied out of the incoming queue.
struct Alarm {
  uint32_t id, severity, value1, value2, value3;
  std::string component, originator, text1, text2, text3;
};

std::vector<Alarm> TakeAlarms() {
  std::vector<Alarm> out;
  auto text = [](const char* p) { return p ? std::string(p) : std::string("<absent>"); };
  for (EventRecord* r : TakeIncoming()) {
    const EventHeader& h = r->Header;
    out.push_back({h.EventID, h.Severity, h.Value1, h.Value2, h.Value3, text(r->Component),
                   text(r->Originator), text(r->Text1), text(r->Text2), text(r->Text3)});
    FreeEventRecord(r);
  }
  return out;
}

// Heartbeats in a core whose threads do not run: the raised events stay in
// the incoming queue.
class HeartbeatTest : public CoreFixture {
 protected:
  void SetUp() override { StartCore("", false); }
  void TearDown() override {
    TakeIncoming();
    StopCore();
    FreeHeartbeats();
  }
  HeartbeatRecord* Add(const char* definition, uint32_t lastSeen) {
    HeartbeatRecord* r = ParseHeartbeat(definition);
    EXPECT_NE(r, nullptr) << definition;
    if (!r) return nullptr;
    r->LastSeen.store(lastSeen);
    HeartbeatRecord** tail = &HeartbeatList;
    while (*tail) tail = &(*tail)->Next;
    *tail = r;
    return r;
  }
};

TEST_F(HeartbeatTest, ACheckReportsOnlyWhatIsOverdueAndRenewsIt) {
  const uint32_t now = 1000000;
  HeartbeatRecord* late = Add("Late,65537,60,Orig,one,\"two, 2\",three,1,2,3", now - 61);
  HeartbeatRecord* due = Add("Due,65538,60", now - 60);
  HeartbeatRecord* fresh = Add("Fresh,65539,60", now - 10);
  EXPECT_EQ(CheckHeartbeats(now), 1);
  std::vector<Alarm> alarms = TakeAlarms();
  ASSERT_EQ(alarms.size(), 1u);
  const Alarm& a = alarms[0];
  EXPECT_EQ(a.id, EVENT_HEARTBEAT_MISSED);
  EXPECT_EQ(a.severity, 2u);
  EXPECT_EQ(a.component, "Tessal Audit\\Heartbeat");
  EXPECT_EQ(a.originator, "Orig");
  EXPECT_EQ(a.text1, "one");
  EXPECT_EQ(a.text2, "two, 2");
  EXPECT_EQ(a.text3, "three");
  EXPECT_EQ(a.value1, 1u);
  EXPECT_EQ(a.value2, 2u);
  EXPECT_EQ(a.value3, 3u);
  EXPECT_EQ(late->LastSeen.load(), now) << "a report renews";
  EXPECT_EQ(due->LastSeen.load(), now - 60) << "exactly the interval is not overdue";
  EXPECT_EQ(fresh->LastSeen.load(), now - 10);

  // One second later the due one is overdue; the reported one is not again
  // before its interval has passed once more.
  EXPECT_EQ(CheckHeartbeats(now + 1), 1);
  alarms = TakeAlarms();
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].originator, "<absent>");
  EXPECT_EQ(alarms[0].text1, "<absent>");
  EXPECT_EQ(CheckHeartbeats(now + 50), 0);
  EXPECT_EQ(CheckHeartbeats(now + 62), 3);
  TakeAlarms();
}

TEST_F(HeartbeatTest, NothingIsRaisedOnceTheShutdownHasBegun) {
  Add("Late,65537,60", 1);
  SetShutdownFlag();
  EXPECT_EQ(CheckHeartbeats(1000000), 0);
  ClearShutdownFlag();
  EXPECT_TRUE(TakeAlarms().empty());
}

TEST_F(HeartbeatTest, AStoredEventRenewsOnlyTheFirstHeartbeatOfItsID) {
  HeartbeatRecord* first = Add("First,720897,60", 5);
  HeartbeatRecord* second = Add("Second,720897,60", 5);
  HeartbeatRecord* other = Add("Other,720898,60", 5);
  EventRecord* r = MakeClientEvent("Test", "x");
  ASSERT_NE(r, nullptr);
  r->Header.EventID = 720897;
  uint32_t before = uint32_t(time(nullptr));
  DispatchEvent(r);
  FreeEventRecord(r);
  EXPECT_GE(first->LastSeen.load(), before);
  EXPECT_EQ(second->LastSeen.load(), 5u) << "the second keeps reporting";
  EXPECT_EQ(other->LastSeen.load(), 5u);
}

// The thread in a running core: a silent source is reported through the
// logging channel, a source that keeps sending is not.
class HeartbeatThreadTest : public CoreFixture {
 protected:
  void TearDown() override {
    StopCore();
    EXPECT_EQ(HeartbeatList, nullptr) << "freed with the notification configuration";
  }
  std::vector<TestDriverCall> Alarms() const {
    std::vector<TestDriverCall> out;
    for (const TestDriverCall& c : Events())
      if (c.Header().EventID == EVENT_HEARTBEAT_MISSED) out.push_back(c);
    return out;
  }
};

TEST_F(HeartbeatThreadTest, ASilentSourceIsReportedAndARenewedOneIsNot) {
  StartCore();
  InstallNotificationDispatch();
  HeartbeatList = ParseHeartbeat("Silent,720897,2,Watcher,silent source");
  ASSERT_NE(HeartbeatList, nullptr);
  HeartbeatList->Next = ParseHeartbeat("Busy,720898,2,Watcher,busy source");
  ASSERT_NE(HeartbeatList->Next, nullptr);
  ASSERT_EQ(StartHeartbeatThread(1), 1);
  // The busy source sends every half second for five seconds.
  for (int i = 0; i < 10; ++i) {
    EventRecord* r = MakeClientEvent("Busy", "tick");
    ASSERT_NE(r, nullptr);
    r->Header.EventID = 720898;
    ASSERT_EQ(QueueIncomingEvent(r), 1);
    PauseMilliseconds(500);
  }
  ASSERT_TRUE(WaitFor([this] { return !Alarms().empty(); }));
  StopHeartbeatThread();
  std::vector<TestDriverCall> alarms = Alarms();
  for (const TestDriverCall& a : alarms) {
    EventHeader h = a.Header();
    EXPECT_EQ(h.Severity, 2u);
    EXPECT_EQ(a.PayloadText(h.ComponentLength + h.OriginatorLength, h.Text1Length), "silent source");
  }
  EXPECT_GE(alarms.size(), 1u);
}

TEST(HeartbeatThread, StartsOnlyWithHeartbeatsAndStopsWhenTheyAreFreed) {
  EXPECT_EQ(StartHeartbeatThread(1), 0) << "no heartbeats, no thread";
  HeartbeatList = ParseHeartbeat("Far,65537,100000");
  ASSERT_NE(HeartbeatList, nullptr);
  EXPECT_EQ(StartHeartbeatThread(0), 1);
  EXPECT_EQ(StartHeartbeatThread(0), 1) << "one thread only";
  FreeHeartbeats();  // joins the thread before the records go
  EXPECT_EQ(HeartbeatList, nullptr);
  StopHeartbeatThread();
}

}  // namespace
