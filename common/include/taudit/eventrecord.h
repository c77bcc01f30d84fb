// The audit event as tessald holds it, and as every channel driver reads it.
//
// One EventRecord is one block of the event cache. Bytes 0 to 5143 are the
// byte layout that separately built deliverables share (the Java driver hands
// them to Java code unchanged): the 92-byte EventHeader, which is also the wire
// header of the client protocol, the 5044-byte payload with the event's parts
// packed in a fixed order, and the two server words. After them come twelve
// native pointers, which only code in the same process reads.
//
// The header words are native uint32_t; this header is for little-endian
// x86-64, so the in-memory record and the byte layout coincide. Bytes that
// cross a process boundary (the wire) go through eventwire.h instead.
#pragma once

#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>

// Flags (EventFlags).
enum : uint32_t {
  EVF_TEXT1 = 0x0001,
  EVF_TEXT2 = 0x0002,
  EVF_SIGNATURE = 0x0004,
  EVF_DATA = 0x0010,
  EVF_SYNCHRONOUS = 0x0020,
  EVF_LARGE_DATA = 0x0040,
  EVF_ORIGINATOR = 0x0080,
  EVF_TARGET = 0x0100,
  EVF_SUBTARGET = 0x0200,
  EVF_TEXT3 = 0x0400,
};

// Sizes that are visible outside the process (KB to blocks, console figures,
// value1 of the out-of-memory event) use EVENT_RECORD_BYTES, never sizeof.
constexpr uint32_t EVENT_RECORD_BYTES = 5192;
constexpr uint32_t EVENT_HEADER_BYTES = 92;
constexpr uint32_t EVENT_SHORT_HEADER_BYTES = 56;
constexpr uint32_t EVENT_PAYLOAD_BYTES = 5044;
constexpr uint32_t EVENT_PAYLOAD_OFFSET = 92;

struct EventHeader {
  uint32_t Flags;
  uint32_t ComponentLength;
  uint32_t Text1Length;
  uint32_t Text2Length;
  uint32_t DataSize;
  uint32_t SignatureLength;
  uint32_t ClientTimestamp;
  uint32_t ClientMS;  // server-made events: sequence number of the signature chain
  uint32_t EventID;   // application ID in bits 16-31, event number in bits 0-15
  uint32_t Severity;  // 1 emergency .. 8 debug
  uint32_t Grouping;
  uint32_t Value1;
  uint32_t Value2;
  uint32_t MIMEType;
  // The short wire form ends here (56 bytes); the rest reads 0 for it.
  uint32_t OriginatorLength;
  uint32_t TargetLength;
  uint32_t SubTargetLength;
  uint32_t Text3Length;
  uint32_t Value3;
  uint32_t OriginatorType;
  uint32_t TargetType;
  uint32_t SourceIPOverride;  // first octet in the top byte; 0: the peer counts
  uint32_t SessionID;
};

struct EventRecord {
  EventHeader Header;
  uint8_t Payload[EVENT_PAYLOAD_BYTES];
  uint32_t ServerTimestamp;  // set at reception, set again when stored
  uint32_t SourceIP;         // first octet in the top byte

  // Native pointers; NULL exactly when the part is absent.
  const char* FilterName;  // set only while a matching filter's channels run
  char* Component;
  char* Originator;
  char* Target;
  char* SubTarget;
  char* Text1;
  char* Text2;
  char* Text3;
  uint8_t* Data;  // in the payload, or the record's own buffer with EVF_LARGE_DATA
  uint8_t* Signature;
  sem_t* AckSignal;  // posted once a EVF_SYNCHRONOUS event is stored
  EventRecord* Next;
};

static_assert(sizeof(EventHeader) == EVENT_HEADER_BYTES);
static_assert(offsetof(EventHeader, Flags) == 0);
static_assert(offsetof(EventHeader, ComponentLength) == 4);
static_assert(offsetof(EventHeader, Text1Length) == 8);
static_assert(offsetof(EventHeader, Text2Length) == 12);
static_assert(offsetof(EventHeader, DataSize) == 16);
static_assert(offsetof(EventHeader, SignatureLength) == 20);
static_assert(offsetof(EventHeader, ClientTimestamp) == 24);
static_assert(offsetof(EventHeader, ClientMS) == 28);
static_assert(offsetof(EventHeader, EventID) == 32);
static_assert(offsetof(EventHeader, Severity) == 36);
static_assert(offsetof(EventHeader, Grouping) == 40);
static_assert(offsetof(EventHeader, Value1) == 44);
static_assert(offsetof(EventHeader, Value2) == 48);
static_assert(offsetof(EventHeader, MIMEType) == 52);
static_assert(offsetof(EventHeader, OriginatorLength) == 56);
static_assert(offsetof(EventHeader, TargetLength) == 60);
static_assert(offsetof(EventHeader, SubTargetLength) == 64);
static_assert(offsetof(EventHeader, Text3Length) == 68);
static_assert(offsetof(EventHeader, Value3) == 72);
static_assert(offsetof(EventHeader, OriginatorType) == 76);
static_assert(offsetof(EventHeader, TargetType) == 80);
static_assert(offsetof(EventHeader, SourceIPOverride) == 84);
static_assert(offsetof(EventHeader, SessionID) == 88);

static_assert(offsetof(EventRecord, Header) == 0);
static_assert(offsetof(EventRecord, Payload) == EVENT_PAYLOAD_OFFSET);
static_assert(offsetof(EventRecord, ServerTimestamp) == 5136);
static_assert(offsetof(EventRecord, SourceIP) == 5140);
static_assert(offsetof(EventRecord, FilterName) == 5144);
static_assert(offsetof(EventRecord, Component) == 5152);
static_assert(offsetof(EventRecord, Originator) == 5160);
static_assert(offsetof(EventRecord, Target) == 5168);
static_assert(offsetof(EventRecord, SubTarget) == 5176);
static_assert(offsetof(EventRecord, Text1) == 5184);
static_assert(offsetof(EventRecord, Text2) == 5192);
static_assert(offsetof(EventRecord, Text3) == 5200);
static_assert(offsetof(EventRecord, Data) == 5208);
static_assert(offsetof(EventRecord, Signature) == 5216);
static_assert(offsetof(EventRecord, AckSignal) == 5224);
static_assert(offsetof(EventRecord, Next) == 5232);
static_assert(sizeof(EventRecord) == 5240);

// SourceIP of a received event: the override when it is not 0, else the
// peer's address (given in network byte order) as a number, first octet on top.
inline uint32_t EventSourceIP(uint32_t sourceIPOverride, uint32_t peerNetworkOrder) {
  if (sourceIPOverride != 0) return sourceIPOverride;
  return __builtin_bswap32(peerNetworkOrder);
}

// Sum of the lengths of the parts that Flags marks present in the payload, in
// 64 bits so that hostile length words cannot wrap. The component always
// counts; data counts only when EVF_DATA is set and EVF_LARGE_DATA is clear.
uint64_t EventInlinePartBytes(const EventHeader& header);

// Sets the nine part pointers of `record` from its Flags and length words, in
// the payload order: component, originator, target, subtarget, text 1, text 2,
// text 3, data (inline), signature. `payloadBytes` is the number of payload
// bytes that were actually filled in; the present parts must add up to at most
// that and to at most EVENT_PAYLOAD_BYTES, and every present text must be at
// least one byte long (its last byte is then forced to NUL, so readers can
// take texts as NUL-terminated). With EVF_LARGE_DATA, Data is `largeData`,
// the record's own buffer of DataSize bytes, which must be given when DataSize
// is not 0. FilterName is cleared.
//
// Returns 1 on success; 0 when the parts do not fit, and then every part
// pointer is NULL and nothing in the payload has been written.
int EventPlaceParts(EventRecord* record, uint32_t payloadBytes, uint8_t* largeData);
