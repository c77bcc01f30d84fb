// Dispatch of host events and the rules of host event types 1 to 21, the
// debug family and the transaction markers; what every rule shares (the
// submission, the table terms, the originator forms).
#include "translate.h"

#include <string.h>

#include <atomic>


namespace quiltranslate {

// TransactionID is read once, when the event is built, so a marker arriving later does not change
// this event's grouping. The number is ORed into the application bits: 0x0015 becomes event ID
// 0x000B0015.
AuditEvent Event(const char* component, uint32_t number) {
  AuditEvent e;
  e.Component = component;
  e.EventID = kApplicationBits | number;
  e.Grouping = RelaxedLoad(TransactionID);
  return e;
}

// The event holds bare pointers, usually into the caller's CallBuffers, so it must be submitted
// before those buffers go out of scope. The result of the post is discarded, so a rule never
// learns whether it succeeded.
void Submit(const AuditEvent& e) {
  (void)EvPostExt(ModuleLogHandle, e.Component, e.EventID, e.Severity, e.Grouping, e.Reserved, e.Originator,
                  e.OriginatorType, e.Target, e.TargetType, e.SubTarget, e.Text1, e.Text2, e.Text3, e.Value1,
                  e.Value2, e.Value3, e.MimeType, e.DataSize, e.Data);
}

// Emptying the output first is what makes a failed lookup leave the empty text. b.Name is scratch
// that the next name lookup overwrites; the result survives because it is converted into the
// caller's own buffer.
bool EntryName(CallBuffers& b, uint32_t entryID, char* out, size_t capacity) {
  out[0] = 0;
  b.Name[0] = 0;
  if (HSXGetLocalEntryName(entryID, HSX_NAME_DOTTED, b.Name) != 0) return false;
  // UTF8Encode stops only at a NUL, so the last unit is forced to one to keep it inside the 256
  // units.
  b.Name[kNameUnits - 1] = 0;
  UTF8Encode(b.Name, out, capacity);
  return true;
}

bool SchemaName(CallBuffers& b, uint32_t schemaID, char* out, size_t capacity) {
  out[0] = 0;
  b.Name[0] = 0;
  if (HSXGetLocalSchemaName(schemaID, b.Name) != 0) return false;
  b.Name[kNameUnits - 1] = 0;
  UTF8Encode(b.Name, out, capacity);
  return true;
}

// NULL yields the empty text, not "none". The text carries no length here and must therefore be
// NUL-terminated.
void RecordText(const void* text, char* out, size_t capacity) {
  out[0] = 0;
  if (text) UTF8Encode(static_cast<const char16_t*>(text), out, capacity);
}

// CleanDN edits UTF-8 in place, so it has to run after the conversion.
void RecordDN(const void* dn, char* out, size_t capacity) {
  RecordText(dn, out, capacity);
  CleanDN(out);
}

void ServerName(char* out, size_t capacity) {
  char16_t name[HCX_SERVER_NAME_UNITS];
  // The monitor may write ServerDN while a callback runs: take a copy of it first.
  for (size_t i = 0; i < HCX_SERVER_NAME_UNITS; ++i)
    name[i] = std::atomic_ref<char16_t>(ServerDN[i]).load(std::memory_order_relaxed);
  // Units are copied one by one while another thread may be writing, so the copy gets its own
  // terminator.
  name[HCX_SERVER_NAME_UNITS - 1] = 0;
  UTF8Encode(name, out, capacity);
}

// Here `out` must outlive the event, because Originator points at it. The forms differ in how they
// treat the local server and a failed lookup.
void SetOriginator(AuditEvent& e, OriginatorForm form, CallBuffers& b, uint32_t perpetrator, char* out,
                   size_t capacity) {
  // LocalServerID is a signed int, so it is cast to compare with the unsigned ID from the record.
  bool server = perpetrator == uint32_t(RelaxedLoad(LocalServerID));
  switch (form) {
    case OriginatorForm::P1:
      if (server) {
        e.Originator = nullptr;
        e.OriginatorType = 0;
      } else {
        EntryName(b, perpetrator, out, capacity);  // a failed lookup: the empty text
        e.Originator = out;
        e.OriginatorType = 1;
      }
      return;
    case OriginatorForm::P2:
    case OriginatorForm::P3:
      // This type stands when the perpetrator is the local server or its lookup fails: Originator
      // is then NULL, with type 1 for P2 and 0 for P3. A name that is found makes the type 1 in
      // both forms.
      e.OriginatorType = form == OriginatorForm::P2 ? 1 : 0;
      e.Originator = nullptr;
      if (!server && EntryName(b, perpetrator, out, capacity)) {
        e.Originator = out;
        e.OriginatorType = 1;
      }
      return;
    // P4 does not single out the local server: its name is looked up like any other, and the type
    // is 1 even if that fails.
    case OriginatorForm::P4:
      e.OriginatorType = 1;
      e.Originator = EntryName(b, perpetrator, out, capacity) ? out : nullptr;
      return;
    case OriginatorForm::None:
      e.Originator = nullptr;
      e.OriginatorType = 0;
      return;
  }
}

bool ReplicatedVerb(uint32_t verb) { return verb >= 35 && verb <= 37; }

namespace {

// A verb test of the families with a verb: true when the event is dropped.
bool DropReplicated(uint32_t verb) { return ReplicatedVerb(verb) && RelaxedLoad(DSNoReplicatedEvents); }

// Built by hand because Event would OR in the application bits, which this event ID does not
// carry.
void Unhandled() {
  AuditEvent e;
  e.Component = "Misc";
  e.EventID = kUnhandledEventID;
  e.Grouping = RelaxedLoad(TransactionID);
  Submit(e);
}

// Types 1, 2 and 15.
void EntryEvent(uint32_t type, const HostRecord& r) {
  // Tested before anything is looked up, so a dropped event costs no host calls.
  if (DropReplicated(r.Word(offsetof(EntryEventRecord, Verb)))) return;
  CallBuffers b;
  AuditEvent e = Event(type == 15 ? "Misc" : "Object", type == 1 ? 0x0001 : type == 2 ? 0x0002 : 0x000D);
  // Originator, target and subtarget each need their own buffer, since the event keeps pointers to
  // all three until Submit.
  SetOriginator(e, OriginatorForm::P1, b, r.Word(offsetof(EntryEventRecord, Perpetrator)), b.Originator, kTextBytes);
  EntryName(b, r.Word(offsetof(EntryEventRecord, EntryID)), b.Target, kTextBytes);
  e.Target = b.Target;
  e.TargetType = 1;
  SchemaName(b, r.Word(offsetof(EntryEventRecord, ClassID)), b.SubTarget, kTextBytes);
  e.SubTarget = b.SubTarget;
  Submit(e);
}

// Types 3, 4 and 14.
void MoveEvent(uint32_t type, const HostRecord& r) {
  if (DropReplicated(r.Word(offsetof(EntryMoveRecord, Verb)))) return;
  CallBuffers b;
  AuditEvent e = Event("Object", type == 3 ? 0x0003 : type == 4 ? 0x0004 : 0x0005);
  // The two forms differ only when there is no name to report: type 3 then keeps originator type
  // 1, types 4 and 14 get 0.
  SetOriginator(e, type == 3 ? OriginatorForm::P2 : OriginatorForm::P3, b, r.Word(offsetof(EntryMoveRecord, Perpetrator)),
                b.Originator, kTextBytes);
  RecordDN(r.Pointer(offsetof(EntryMoveRecord, DN)), b.Target, kTextBytes);
  e.Target = b.Target;
  e.TargetType = 1;
  // Type 14 has no second name, so its SubTarget stays NULL, meaning none.
  if (type != 14) {
    RecordDN(r.Pointer(offsetof(EntryMoveRecord, SecondDN)), b.SubTarget, kTextBytes);
    e.SubTarget = b.SubTarget;
  }
  Submit(e);
}

// Types 9, 12 and 13: component and event ID, nothing else.
void PlainEvent(const char* component, uint32_t number) { Submit(Event(component, number)); }

// Types 10 and 11.
void BinderyObjectEvent(uint32_t type, const HostRecord& r) {
  CallBuffers b;
  AuditEvent e = Event("Bindery", type == 10 ? 0x000B : 0x000C);
  r.InlineText(offsetof(BinderyObjectRecord, Name), b.Target, kTextBytes);
  e.Target = b.Target;
  e.TargetType = 1;
  e.Value1 = r.Word(offsetof(BinderyObjectRecord, ObjectID));
  Submit(e);
}

// Types 17, 18 and 19.
void ConnectionEvent(uint32_t type, const HostRecord& r) {
  AuditEvent e = Event("Connection", type == 17 ? 0x000F : type == 18 ? 0x0013 : 0x0010);
  std::span<const uint8_t> address = r.Bytes(offsetof(NetAddressRecord, Address), r.Word(offsetof(NetAddressRecord, AddressLength)));
  if (r.Word(offsetof(NetAddressRecord, AddressType)) == 2)
    for (size_t i = 0; i < address.size() && i < 4; ++i) e.Value1 |= address[i];
  e.MimeType = kConnectionMimeType;
  e.DataSize = uint32_t(address.size());
  // An empty address is passed as NULL with size 0; otherwise Data points straight at the span's
  // bytes, without a copy.
  e.Data = address.empty() ? nullptr : address.data();
  Submit(e);
}

// Type 21.
void ModuleStateEvent(const HostRecord& r) {
  uint32_t flags = r.Word(offsetof(ModuleStateRecord, Flags));
  // The 0x8400 bits win over 0x0200: flags 0x8200 give 0x0015, flags 0x0200 give 0x0014. With none
  // of these bits set no event is sent at all, not even the unhandled one.
  uint32_t number = flags & 0x8400 ? 0x0015 : flags & 0x0200 ? 0x0014 : 0;
  if (!number) return;
  CallBuffers b;
  AuditEvent e = Event("Agent", number);
  r.InlineText(offsetof(ModuleStateRecord, Name), b.Target, kTextBytes);
  e.Target = b.Target;
  e.TargetType = 0;
  Submit(e);
}

// The event number of a debug type, 0 for any other type.
uint32_t DebugNumber(uint32_t type) {
  // Two consecutive runs around type 43: 26 gives 0x0101 and 42 gives 0x0111, then 44 gives 0x0112
  // and 52 gives 0x011A. The cases below continue from 0x011B.
  if (type >= 26 && type <= 42) return 0x0101 + (type - 26);
  if (type >= 44 && type <= 52) return 0x0112 + (type - 44);
  switch (type) {
    case 165: return 0x011B;
    case 166: return 0x011C;
    case 170: return 0x011D;
    case 175: return 0x011E;
    case 176: return 0x011F;
    case 177: return 0x0120;
    case 179: return 0x0121;
    case 183: return 0x0122;
    case 184: return 0x0123;
    case 186: return 0x0124;
    case 189: return 0x0125;
    default: return 0;
  }
}

// There are three outcomes: the local server gives an empty Text1 and no originator, a resolved
// name serves as both originator and target, and a failed lookup gives an empty target. TargetType
// stays 0 in all of them.
void DebugEvent(uint32_t number, const HostRecord& r) {
  CallBuffers b;
  AuditEvent e = Event("Debug", number);
  e.Severity = kDebugSeverity;
  uint32_t perpetrator = r.Word(offsetof(DebugEventRecord, Perpetrator));
  b.Target[0] = 0;
  if (perpetrator == uint32_t(RelaxedLoad(LocalServerID))) {
    e.Text1 = b.Target;
  } else if (EntryName(b, perpetrator, b.Originator, kTextBytes)) {
    e.Originator = b.Originator;
    e.OriginatorType = 1;
    e.Target = b.Originator;
  } else {
    e.Target = b.Target;
  }
  Submit(e);
}

}  // namespace
}  // namespace quiltranslate

using namespace quiltranslate;

// Types with their own rule are settled in the switch; the rest try the debug numbers, then the
// general table, and end as unhandled.
void TranslateEvent(uint32_t type, uint32_t size, const void* record, intptr_t extra) {
  HostRecord r(record, size);
  switch (type) {
    case 1:
    case 2:
    case 15: return EntryEvent(type, r);
    case 3:
    case 4:
    case 14: return MoveEvent(type, r);
    case 5:
    case 6:
    case 7:
    case 8: return ValueEvent(type, r);
    case 9: return PlainEvent("Bindery", 0x000A);
    case 10:
    case 11: return BinderyObjectEvent(type, r);
    case 12: return PlainEvent("Misc", 0x0011);
    case 13: return PlainEvent("Misc", 0x0012);
    case 17:
    case 18:
    case 19: return ConnectionEvent(type, r);
    case 21: return ModuleStateEvent(r);
    // These return instead of breaking, which would let them fall through to Unhandled.
    case 16:
    case 20:
    case 22:
    case 23:
    case 24:
    case 25:
    case 43:
    case 158: return;  // ignored
    case 168:
    case 169: return ModifyListEvents(type, r);
    case 173: return ConnectionStateEvent(r);
    case 187:
      // Events built from now on carry grouping 0, until the next type 213.
      RelaxedStore(TransactionID, 0);
      return;
    case 213: {
      // fetch_add returns the value before the increment, so concurrent calls get distinct
      // numbers: with NextTransaction at 5, TransactionID becomes 5 and NextTransaction 6.
      int number = std::atomic_ref<int>(NextTransaction).fetch_add(1, std::memory_order_relaxed);
      RelaxedStore(TransactionID, number);
      return;
    }
    default: break;
  }
  if (uint32_t number = DebugNumber(type)) return DebugEvent(number, r);
  // GeneralEvent also returns true for an event it deliberately dropped, so that event is not
  // reported as unhandled.
  if (type <= 213 && GeneralEvent(type, r, extra)) return;
  Unhandled();
}
