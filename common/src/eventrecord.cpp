// Placement of an event's parts in the record's payload, shared by the
// reception of client events and the events the server makes itself.
#include "taudit/eventrecord.h"

#include "taudit/eventwire.h"

namespace {

struct PartSlot {
  uint32_t flag;  // 0: always present (the component)
  uint32_t EventHeader::*length;
  bool text;
};

// The payload order. Data is handled apart: it is inline only without EVF_LARGE_DATA.
constexpr PartSlot kTextsBeforeData[] = {
    {0, &EventHeader::ComponentLength, true},
    {EVF_ORIGINATOR, &EventHeader::OriginatorLength, true},
    {EVF_TARGET, &EventHeader::TargetLength, true},
    {EVF_SUBTARGET, &EventHeader::SubTargetLength, true},
    {EVF_TEXT1, &EventHeader::Text1Length, true},
    {EVF_TEXT2, &EventHeader::Text2Length, true},
    {EVF_TEXT3, &EventHeader::Text3Length, true},
};

bool Present(const EventHeader& h, uint32_t flag) { return flag == 0 || (h.Flags & flag) != 0; }

bool InlineData(const EventHeader& h) {
  return (h.Flags & EVF_DATA) && !(h.Flags & EVF_LARGE_DATA);
}

void ClearPartPointers(EventRecord* r) {
  r->FilterName = nullptr;
  r->Component = r->Originator = r->Target = r->SubTarget = nullptr;
  r->Text1 = r->Text2 = r->Text3 = nullptr;
  r->Data = nullptr;
  r->Signature = nullptr;
}

}  // namespace

uint64_t EventInlinePartBytes(const EventHeader& h) {
  uint64_t sum = 0;
  for (const PartSlot& slot : kTextsBeforeData)
    if (Present(h, slot.flag)) sum += h.*slot.length;
  if (InlineData(h)) sum += h.DataSize;
  if (h.Flags & EVF_SIGNATURE) sum += h.SignatureLength;
  return sum;
}

int EventPlaceParts(EventRecord* r, uint32_t payloadBytes, uint8_t* largeData) {
  ClearPartPointers(r);
  const EventHeader& h = r->Header;
  if (EventInlinePartBytes(h) > payloadBytes || EventInlinePartBytes(h) > EVENT_PAYLOAD_BYTES)
    return 0;
  for (const PartSlot& slot : kTextsBeforeData)
    if (Present(h, slot.flag) && h.*slot.length == 0) return 0;
  if ((h.Flags & EVF_LARGE_DATA) && h.DataSize != 0 && largeData == nullptr) return 0;

  char** textPointers[] = {&r->Component, &r->Originator, &r->Target, &r->SubTarget,
                           &r->Text1,     &r->Text2,      &r->Text3};
  uint32_t at = 0;
  for (size_t i = 0; i < sizeof kTextsBeforeData / sizeof kTextsBeforeData[0]; ++i) {
    const PartSlot& slot = kTextsBeforeData[i];
    if (!Present(h, slot.flag)) continue;
    uint32_t length = h.*slot.length;
    char* text = reinterpret_cast<char*>(r->Payload + at);
    text[length - 1] = '\0';
    *textPointers[i] = text;
    at += length;
  }
  if (h.Flags & EVF_LARGE_DATA) {
    r->Data = largeData;
  } else if (h.Flags & EVF_DATA) {
    r->Data = r->Payload + at;
    at += h.DataSize;
  }
  if (h.Flags & EVF_SIGNATURE) r->Signature = r->Payload + at;
  return 1;
}

namespace {

// The header words in wire order.
constexpr uint32_t EventHeader::*kHeaderWords[] = {
    &EventHeader::Flags,           &EventHeader::ComponentLength,  &EventHeader::Text1Length,
    &EventHeader::Text2Length,     &EventHeader::DataSize,         &EventHeader::SignatureLength,
    &EventHeader::ClientTimestamp, &EventHeader::ClientMS,         &EventHeader::EventID,
    &EventHeader::Severity,        &EventHeader::Grouping,         &EventHeader::Value1,
    &EventHeader::Value2,          &EventHeader::MIMEType,         &EventHeader::OriginatorLength,
    &EventHeader::TargetLength,    &EventHeader::SubTargetLength,  &EventHeader::Text3Length,
    &EventHeader::Value3,          &EventHeader::OriginatorType,   &EventHeader::TargetType,
    &EventHeader::SourceIPOverride, &EventHeader::SessionID,
};
static_assert(sizeof kHeaderWords / sizeof kHeaderWords[0] * 4 == EVENT_HEADER_BYTES);

}  // namespace

void EncodeEventHeader(const EventHeader& h, uint8_t* out, size_t bytes) {
  for (size_t i = 0; i < 23 && 4 * i + 4 <= bytes; ++i) StoreLE32(out + 4 * i, h.*kHeaderWords[i]);
}

void DecodeEventHeader(const uint8_t* in, size_t bytes, EventHeader* h) {
  for (size_t i = 0; i < 23; ++i) h->*kHeaderWords[i] = 4 * i + 4 <= bytes ? LoadLE32(in + 4 * i) : 0;
}
