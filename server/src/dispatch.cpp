// Filter evaluation and the notification dispatch (see dispatch.h).
#include "dispatch.h"

#include <string.h>
#include <time.h>

#include "driverhost.h"
#include "heartbeats.h"
#include "monitors.h"
#include "pipeline.h"

namespace {

char Upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

bool EqualsIgnoringCase(const char* text, const char* operand) {
  for (; *text && *operand; ++text, ++operand)
    if (Upper(*text) != Upper(*operand)) return false;
  return *text == *operand;
}

bool ContainsIgnoringCase(const char* text, const char* operand) {
  size_t length = strlen(text), n = strlen(operand);
  for (size_t start = 0; start + n <= length; ++start) {
    size_t i = 0;
    while (i < n && Upper(text[start + i]) == Upper(operand[i])) ++i;
    if (i == n) return true;
  }
  return false;
}

bool BytesOccur(const EventRecord& r, const uint8_t* bytes, uint32_t n) {
  uint32_t size = r.Header.DataSize;
  if (r.Data == nullptr || size == 0 || n > size || bytes == nullptr) return false;
  if (n == 0) return true;
  return memmem(r.Data, size, bytes, n) != nullptr;
}

uint32_t NumberOf(FilterField field, const EventRecord& r) {
  const EventHeader& h = r.Header;
  switch (field) {
    case FilterField::EventID: return h.EventID;
    case FilterField::Severity: return h.Severity;
    case FilterField::SourceIP: return r.SourceIP;
    case FilterField::Grouping: return h.Grouping;
    case FilterField::Value1: return h.Value1;
    case FilterField::Value2: return h.Value2;
    case FilterField::Value3: return h.Value3;
    case FilterField::OriginatorType: return h.OriginatorType;
    case FilterField::TargetType: return h.TargetType;
    default: return 0;
  }
}

const char* TextOf(FilterField field, const EventRecord& r) {
  switch (field) {
    case FilterField::Component: return r.Component;
    case FilterField::Originator: return r.Originator;
    case FilterField::Target: return r.Target;
    case FilterField::SubTarget: return r.SubTarget;
    case FilterField::Text1: return r.Text1;
    case FilterField::Text2: return r.Text2;
    case FilterField::Text3: return r.Text3;
    default: return nullptr;
  }
}

}  // namespace

int ConditionHolds(const FilterCondition& c, const EventRecord& r) {
  const FilterCode& code = FilterCodeOf(c.Code);
  switch (code.Test) {
    case FilterTest::Never:
      return 0;
    case FilterTest::Equal:
      return NumberOf(code.Field, r) == c.Operand1;
    case FilterTest::Less:
      return NumberOf(code.Field, r) < c.Operand1;
    case FilterTest::Greater:
      return NumberOf(code.Field, r) > c.Operand1;
    case FilterTest::Range: {
      uint32_t v = NumberOf(code.Field, r);
      return c.Operand1 <= v && v <= c.Operand2;
    }
    case FilterTest::Equals: {
      const char* part = TextOf(code.Field, r);
      return part && c.Text && EqualsIgnoringCase(part, c.Text);
    }
    case FilterTest::Contains: {
      const char* part = TextOf(code.Field, r);
      return part && c.Text && ContainsIgnoringCase(part, c.Text);
    }
    case FilterTest::Bytes:
      return BytesOccur(r, c.Bytes, c.Operand1);
  }
  return 0;
}

int FilterMatches(const FilterRecord& filter, const EventRecord& record) {
  int running = 0;
  for (const FilterCondition* c = filter.Conditions; c; c = c->Next) {
    int own = ConditionHolds(*c, record);
    switch (c->Combinator) {
      case '&': running = own & running; break;
      case '|': running = own | running; break;
      case '!': running = running & !own; break;
      default: running = own; break;
    }
  }
  return running;
}

int DispatchEvent(EventRecord* record) {
  RenewHeartbeat(record->Header.EventID, uint32_t(time(nullptr)));
  for (const FilterRecord* f = FilterList; f; f = f->Next) {
    if (!FilterMatches(*f, *record)) continue;
    for (uint32_t i = 0; i < f->ChannelCount; ++i) {
      record->FilterName = f->Name;
      ChannelRecord* channel = f->Channels[i];
      if (channel == nullptr) continue;
      NotifiedCount.fetch_add(1, std::memory_order_relaxed);
      channel->ProcessEventEntry(record, channel->DriverHandle);
    }
  }
  return 1;
}

void NotifyStoredEvent(EventRecord* record) {
  DispatchEvent(record);
  CountMonitoredEvent(record);
}

void InstallNotificationDispatch() { SetNotificationDispatch(NotifyStoredEvent); }
