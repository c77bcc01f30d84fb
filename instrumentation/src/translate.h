// The middle of EventHandler: dispatch of a host event by its type to its
// translation rule, and what the rules share (the audit event's arguments,
// the call's text buffers, one helper per table term, the originator forms).
//
// A rule reads its record only through HostRecord, builds every text in the
// buffers of its own call (nothing is allocated, no state kept between calls)
// and submits each audit event with Submit, which makes the one EvPostExt
// call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hostrecord.h"
#include "quilinst.h"  // TranslateEvent, the globals, the value formatting

namespace quiltranslate {

constexpr uint32_t kApplicationBits = 0x000B0000;  // event ID = 0x000B0000 | n
constexpr uint32_t kUnhandledEventID = 0x00010000;
constexpr int kSeverity = 7;
constexpr int kDebugSeverity = 8;
constexpr int kConnectionMimeType = 0x7530;
constexpr size_t kTextBytes = 768;
constexpr size_t kLargeTextBytes = 3072;
constexpr size_t kNameUnits = 256;

// The arguments of one EvPostExt call after the connection handle, in the
// call's order. A NULL text is "none"; "" is the empty text.
struct AuditEvent {
  const char* Component = nullptr;
  uint32_t EventID = 0;
  int Severity = kSeverity;
  int Grouping = 0;
  int Reserved = 0;
  const char* Originator = nullptr;
  int OriginatorType = 0;
  const char* Target = nullptr;
  int TargetType = 0;
  const char* SubTarget = nullptr;
  const char* Text1 = nullptr;
  const char* Text2 = nullptr;
  const char* Text3 = nullptr;
  uint32_t Value1 = 0;
  uint32_t Value2 = 0;
  uint32_t Value3 = 0;
  int MimeType = 0;
  uint32_t DataSize = 0;
  const void* Data = nullptr;
};

// An audit event of application 0x000B with number n, grouped by the current
// TransactionID.
AuditEvent Event(const char* component, uint32_t number);

// The one submission of the module: EvPostExt (LogHandle, the 19 arguments).
void Submit(const AuditEvent& event);

// The text buffers of one EventHandler call, on its stack.
struct CallBuffers {
  char Originator[kTextBytes];
  char Target[kTextBytes];
  char SubTarget[kTextBytes];
  char16_t Name[kNameUnits];
  char Large[kLargeTextBytes];
};

// Table terms. Each writes its UTF-8 text into `out` (capacity bytes) and
// returns false when its lookup failed (`out` then holds the empty text).
bool EntryName(CallBuffers& b, uint32_t entryID, char* out, size_t capacity);
bool SchemaName(CallBuffers& b, uint32_t schemaID, char* out, size_t capacity);
void RecordDN(const void* dn, char* out, size_t capacity);    // UTF-16 DN, cleaned; NULL: empty
void RecordText(const void* text, char* out, size_t capacity);  // UTF-16 text; NULL: empty
void ServerName(char* out, size_t capacity);                  // ServerDN in UTF-8

// The originator forms of the tables: they fill event.Originator (into `out`)
// and event.OriginatorType for the perpetrator `perpetrator`.
enum class OriginatorForm : uint8_t { P1, P2, P3, P4, None };
void SetOriginator(AuditEvent& event, OriginatorForm form, CallBuffers& b, uint32_t perpetrator, char* out,
                   size_t capacity);

// The replicated-verb test: true when the verb is 35, 36 or 37.
bool ReplicatedVerb(uint32_t verb);

// The rule families of the other files.
void ValueEvent(uint32_t type, const HostRecord& record);                // types 5 to 8
void ConnectionStateEvent(const HostRecord& record);                     // type 173
void ModifyListEvents(uint32_t type, const HostRecord& record);          // types 168 and 169
bool GeneralEvent(uint32_t type, const HostRecord& record, intptr_t extra);  // false: no rule

}  // namespace quiltranslate
