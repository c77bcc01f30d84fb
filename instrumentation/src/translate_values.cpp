// Value events (types 5 to 8) with the events derived from watched attributes,
// the connection-state events of type 173 and the modify lists of types 168
// and 169.
#include <strings.h>

#include "translate.h"

namespace quiltranslate {
namespace {

// The value of a ValueEventRecord: at most the bytes the record holds.
std::span<const uint8_t> Value(const HostRecord& r) {
  return r.Bytes(VALUE_EVENT_VALUE_OFFSET, r.Word(offsetof(ValueEventRecord, ValueSize)));
}

// The first word of a value; bytes the value does not hold read as 0.
uint32_t FirstWord(std::span<const uint8_t> value) {
  uint32_t word = 0;
  // The bytes are joined low byte first whatever the machine's byte order. A value 01 02 gives
  // 0x0201 = 513, and an empty value gives 0.
  for (size_t i = 0; i < value.size() && i < 4; ++i) word |= uint32_t(value[i]) << (8 * i);
  return word;
}
uint8_t FirstByte(std::span<const uint8_t> value) { return value.empty() ? 0 : value[0]; }

// An empty span may have a null data pointer, so an empty value is handed on as this one byte with
// size 0.
const uint8_t kNoBytes[1] = {0};
const uint8_t* ValueData(std::span<const uint8_t> value) { return value.empty() ? kNoBytes : value.data(); }

// Upper and lower case count as equal, so an attribute stored as "member" still meets the rule for
// "Member".
bool Named(const char* attribute, const char* name) { return strcasecmp(attribute, name) == 0; }

// The readable text of the value in `text`, or the raw value as data.
void ReadableOrRaw(AuditEvent& e, uint32_t syntax, std::span<const uint8_t> value, char* text) {
  // On success the event points into `text`, otherwise straight into the record. Both must stay
  // unchanged until the event is submitted.
  if (MakeValueReadable(int(syntax), ValueData(value), uint32_t(value.size()), text)) {
    e.Text1 = text;
    return;
  }
  e.Data = value.empty() ? nullptr : value.data();
  e.DataSize = uint32_t(value.size());
  e.MimeType = 0;
}

// The general value event of types 5 to 8.
void GeneralValueEvent(uint32_t type, const HostRecord& r, bool replicated, CallBuffers& b, bool haveSchema) {
  // Indexed by type - 5, so the type must be 5 to 8. Type 7, for example, takes kNumbers[2] =
  // 0x0008 and is the one type sent under "Misc".
  static const uint32_t kNumbers[] = {0x0006, 0x0007, 0x0008, 0x0009};
  AuditEvent e = Event(type == 7 ? "Misc" : "Attribute", kNumbers[type - 5]);
  SetOriginator(e, OriginatorForm::P2, b, r.Word(offsetof(ValueEventRecord, Perpetrator)), b.Large, kLargeTextBytes);
  EntryName(b, r.Word(offsetof(ValueEventRecord, EntryID)), b.Target, kTextBytes);
  e.Target = b.Target;
  e.TargetType = 1;
  // When the watched rules ran first, b.SubTarget already holds the attribute's name and a second
  // lookup is spared.
  if (!haveSchema) SchemaName(b, r.Word(offsetof(ValueEventRecord, AttributeID)), b.SubTarget, kTextBytes);
  e.SubTarget = b.SubTarget;
  uint32_t syntax = r.Word(offsetof(ValueEventRecord, Syntax));
  std::span<const uint8_t> value = Value(r);
  // b.Originator is free as the buffer for the readable text because the originator's own text was
  // directed to b.Large. A value of kTextBytes bytes or more is not formatted at all and goes out
  // as raw data, like one without a readable form.
  if (value.size() <= kTextBytes - 1 &&
      MakeValueReadable(int(syntax), ValueData(value), uint32_t(value.size()), b.Originator)) {
    e.Text1 = b.Originator;
  } else {
    e.Data = value.empty() ? nullptr : value.data();
    e.DataSize = uint32_t(value.size());
    e.MimeType = 0;
  }
  e.Value1 = syntax;
  e.Value2 = replicated ? 1 : 0;
  Submit(e);
}

// A derived event of a value: originator P4, target the entry of +8.
AuditEvent DerivedEvent(const char* component, uint32_t number, const HostRecord& r, CallBuffers& b) {
  // The event returned holds pointers into b, so b must outlive its Submit. b.SubTarget still
  // holds the attribute's name here, and b.Originator is left for the caller's own text.
  AuditEvent e = Event(component, number);
  SetOriginator(e, OriginatorForm::P4, b, r.Word(offsetof(ValueEventRecord, Perpetrator)), b.Large, kLargeTextBytes);
  EntryName(b, r.Word(offsetof(ValueEventRecord, EntryID)), b.Target, kTextBytes);
  e.Target = b.Target;
  e.TargetType = 1;
  return e;
}

// For a membership attribute the value is itself an entry ID, so its first word is looked up and
// the member's name becomes the subtarget. The target stays the entry whose attribute changed.
void MemberEvent(uint32_t number, const HostRecord& r, CallBuffers& b) {
  AuditEvent e = DerivedEvent("Meta", number, r, b);
  EntryName(b, FirstWord(Value(r)), b.Originator, kTextBytes);
  e.SubTarget = b.Originator;
  Submit(e);
}

// Adding and deleting share one event number; value1 tells them apart, 1 for an added entry and 0
// for a deleted one.
void ACLEvent(uint32_t added, const HostRecord& r, CallBuffers& b) {
  AuditEvent e = DerivedEvent("Meta", 0x0354, r, b);
  e.Value1 = added;
  ReadableOrRaw(e, HVX_SYNTAX_OBJECT_ACL, Value(r), b.Originator);
  Submit(e);
}

// The derived rules of type 5; true when one of them decided.
bool AddValueRules(const HostRecord& r, CallBuffers& b) {
  // The caller must have put the attribute's name into b.SubTarget before this runs. A rule whose
  // flag is off is passed over, so its attribute can still reach the general event.
  const char* attribute = b.SubTarget;
  if (RelaxedLoad(DSAddMember) && Named(attribute, "Member")) {
    MemberEvent(0x0336, r, b);
    return true;
  }
  // Either flag brings the attribute under this rule, and bit 0 of the value then picks the
  // direction. With only DSEnableLogin set, a value of 01 (disabled) submits nothing, yet the rule
  // counts as decided and the general event is left out too.
  int enable = RelaxedLoad(DSEnableLogin), disable = RelaxedLoad(DSDisableLogin);
  if ((enable || disable) && Named(attribute, "Login Disabled")) {
    bool disabled = FirstByte(Value(r)) & 1;
    if (disabled ? disable : enable) Submit(DerivedEvent("Meta", disabled ? 0x0356 : 0x0355, r, b));
    return true;
  }
  if (RelaxedLoad(DSChgPass) && Named(attribute, "kpwmPassword")) {
    Submit(DerivedEvent("Object", 0x0302, r, b));  // the value is never sent
    return true;
  }
  if (RelaxedLoad(DSChangeACL) && Named(attribute, "ACL")) {
    ACLEvent(1, r, b);
    return true;
  }
  if (RelaxedLoad(DSDetectIntruder) && Named(attribute, "Locked By Intruder")) {
    // Only a first byte of 1 makes an event. Any other value ends the matter silently, without a
    // general event.
    if (FirstByte(Value(r)) == 1) {
      AuditEvent e = DerivedEvent("Meta", 0x0357, r, b);
      e.SubTarget = attribute;
      Submit(e);
    }
    return true;
  }
  if (RelaxedLoad(DSLoginFailed) && Named(attribute, "Login Intruder Attempts")) {
    // Built without DerivedEvent because the entry whose attempts are counted is the originator
    // here. The perpetrator is not looked up and no target is set.
    AuditEvent e = Event("Meta", 0x0358);
    EntryName(b, r.Word(offsetof(ValueEventRecord, EntryID)), b.Target, kTextBytes);
    e.Originator = b.Target;
    e.OriginatorType = 1;
    Submit(e);
    return true;
  }
  return false;
}

// The derived rules of type 6; true when one of them decided.
bool DeleteValueRules(const HostRecord& r, CallBuffers& b) {
  const char* attribute = b.SubTarget;
  if (RelaxedLoad(DSDeleteMember) && Named(attribute, "Member")) {
    MemberEvent(0x0337, r, b);
    return true;
  }
  if (RelaxedLoad(DSChangeACL) && Named(attribute, "ACL")) {
    ACLEvent(0, r, b);
    return true;
  }
  return false;
}

}  // namespace

// Types 5 and 6 pass through the flags and the derived rules first, while types 7 and 8 go
// directly to the general event. At most one event results from a record.
void ValueEvent(uint32_t type, const HostRecord& r) {
  bool replicated = ReplicatedVerb(r.Word(offsetof(ValueEventRecord, Verb)));
  if (replicated && RelaxedLoad(DSNoReplicatedEvents)) return;
  CallBuffers b;
  bool haveSchema = false;
  if (type == 5 || type == 6) {
    // Testing the flags first avoids a schema lookup when no derived rule could apply.
    bool watched = type == 5 ? RelaxedLoad(DSAddMember) || RelaxedLoad(DSEnableLogin) || RelaxedLoad(DSDisableLogin) ||
                                   RelaxedLoad(DSChgPass) || RelaxedLoad(DSChangeACL) || RelaxedLoad(DSDetectIntruder) ||
                                   RelaxedLoad(DSLoginFailed)
                             : RelaxedLoad(DSDeleteMember) || RelaxedLoad(DSChangeACL);
    bool general = RelaxedLoad(type == 5 ? DSAddValue : DSDeleteValue);
    if (!watched && !general) return;
    if (watched) {
      // The attribute's name decides which rule applies; the subtarget of the
      // general event is the same name.
      SchemaName(b, r.Word(offsetof(ValueEventRecord, AttributeID)), b.SubTarget, kTextBytes);
      haveSchema = true;
      // A rule that decides replaces the general event, even when DSAddValue or DSDeleteValue is
      // set.
      if (type == 5 ? AddValueRules(r, b) : DeleteValueRules(r, b)) return;
    }
    // The record was worth reading only for the watched attributes, and none of them matched.
    if (!general) return;
  }
  GeneralValueEvent(type, r, replicated, b, haveSchema);
}

// One record can give two events, a logout and a state change, each under its own flag. Both are
// built from the same looked-up texts.
void ConnectionStateEvent(const HostRecord& r) {
  int logout = RelaxedLoad(DSLogout), state = RelaxedLoad(DSChangeConnState);
  if (!logout && !state) return;
  CallBuffers b;
  uint32_t before = r.Word(offsetof(ConnStateRecord, OldState)), after = r.Word(offsetof(ConnStateRecord, NewState));
  EntryName(b, r.Word(offsetof(ConnStateRecord, EntryID)), b.Originator, kTextBytes);
  // A failed lookup leaves the address as the empty text, and the events are still sent.
  if (GetConnAddress(r.Word(offsetof(ConnStateRecord, ConnectionNumber)), b.SubTarget) != 0) b.SubTarget[0] = 0;
  ServerName(b.Target, kTextBytes);
  // The account as originator, the server as target, the address as text1.
  auto event = [&](const char* component, uint32_t number, int targetType) {
    AuditEvent e = Event(component, number);
    e.Originator = b.Originator;
    e.OriginatorType = 1;
    e.Target = b.Target;
    e.TargetType = targetType;
    e.Text1 = b.SubTarget;
    return e;
  };
  // The logout is reported on the change of the bit, not on its state: a connection already logged
  // out before does not report it again.
  if (logout && !(before & HVX_CONN_LOGGED_OUT) && (after & HVX_CONN_LOGGED_OUT))
    Submit(event("Object", 0x0303, 1));
  if (state) {
    AuditEvent e = event("Agent", 0x0347, 0);
    e.Value1 = before;
    e.Value2 = after;
    Submit(e);
  }
}

namespace {

// Type 168: whether the pointer names a bindery name that ends the record
// (one length byte L, L bytes of name, a NUL, ending exactly at its end). The
// pointer counts only when it lies inside the record after its fixed fields.
bool BinderyName(const HostRecord& r, const void* pointer) {
  const uint8_t* p = static_cast<const uint8_t*>(pointer);
  const uint8_t* start = r.Start();
  // A length byte and a NUL are the least a name takes, so two bytes must fit before *p is read.
  // With L = 3 the name takes 3 + 2 = 5 bytes and p must lie 5 bytes before the record's end.
  if (!start || p < start + offsetof(GeneralEventRecord, Inline) || p + 2 > start + r.Size()) return false;
  return p + *p + 2 == start + r.Size();
}

}  // namespace

void ModifyListEvents(uint32_t type, const HostRecord& r) {
  if (ReplicatedVerb(r.Word(offsetof(GeneralEventRecord, Verb))) && RelaxedLoad(DSNoReplicatedEvents)) return;
  const void* pointer = r.Pointer(offsetof(GeneralEventRecord, Pointer));
  uint32_t number = type == 168 ? 0x0343 : 0x0344;
  CallBuffers b;
  // A type 168 record without a list, or with a bindery name in its place, gives this single event
  // whether or not DSModifyEntry is set. Type 169 never comes here, and without a pointer it sends
  // nothing.
  if (type == 168 && (!pointer || BinderyName(r, pointer))) {
    AuditEvent e = Event("Attribute", number);
    SetOriginator(e, OriginatorForm::P2, b, r.Word(offsetof(GeneralEventRecord, Perpetrator)), b.Large, kLargeTextBytes);
    EntryName(b, r.Word(28), b.Target, kTextBytes);
    e.Target = b.Target;
    e.TargetType = 1;
    e.SubTarget = "Bindery";
    Submit(e);
    return;
  }
  if (!pointer || !RelaxedLoad(DSModifyEntry)) return;
  const uint8_t* list = static_cast<const uint8_t*>(pointer);
  HostRecord header(list, MODIFY_LIST_ITEMS_OFFSET);
  uint32_t count = header.Word(offsetof(ModifyListRecord, Count));
  // One event is reused for the whole list: originator and target are looked up once, and
  // e.SubTarget keeps pointing at b.SubTarget, which each item refills.
  AuditEvent e = Event("Attribute", number);
  SetOriginator(e, OriginatorForm::P2, b, r.Word(offsetof(GeneralEventRecord, Perpetrator)), b.Large, kLargeTextBytes);
  EntryName(b, r.Word(28), b.Target, kTextBytes);
  e.Target = b.Target;
  e.TargetType = 1;
  e.SubTarget = b.SubTarget;
  for (uint32_t i = 0; i < count; ++i) {
    // The index is widened before the multiplication, so the offset is computed in size_t and not
    // in 32 bits.
    HostRecord item(list + MODIFY_LIST_ITEMS_OFFSET + size_t(i) * MODIFY_LIST_ITEM_BYTES,
                    MODIFY_LIST_ITEM_BYTES);
    // An item whose attribute has no name is left out, and the rest of the list goes on.
    if (!SchemaName(b, item.Word(offsetof(ModifyListItem, AttributeID)), b.SubTarget, kTextBytes)) continue;
    uint32_t modification = item.Word(offsetof(ModifyListItem, ModificationType));
    e.Value1 = modification;
    // Cleared for each item, or one without a value would go out with the data of the item before
    // it.
    e.MimeType = 0;
    e.Data = nullptr;
    e.DataSize = 0;
    // Modifications 0 and 2 to 5 send their value. For the others, such as 1, the event carries
    // only the attribute and the number in value1.
    bool carriesData = modification == 0 || (modification >= 2 && modification <= 5);
    const void* value = item.Pointer(offsetof(ModifyListItem, Value));
    if (carriesData && value) {
      uint32_t size = item.Word(offsetof(ModifyListItem, ValueSize));
      e.Data = value;
      // A value longer than kLargeTextBytes is cut to kLargeTextBytes - 1 bytes, and a size of 0
      // takes the pointer back to null.
      e.DataSize = size > kLargeTextBytes ? kLargeTextBytes - 1 : size;
      if (!e.DataSize) e.Data = nullptr;
    }
    Submit(e);
  }
}

}  // namespace quiltranslate
