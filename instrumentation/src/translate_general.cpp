// The rules of the host event types reported in the general record: one data
// table read by one rule (types 53 to 164 and the plain rows from 167 to 188),
// and code for the types whose events need more than a row.
#include <string.h>

#include "translate.h"
#include "translate_general.h"

namespace quiltranslate {

namespace {

// The event number of a general type by its formula.
constexpr uint16_t N(int type) {
  // Three runs: 53 to 65 give 0x0201 to 0x020D, 66 to 99 give 0x020F to 0x0230, and 100 to 164
  // give 0x0301 to 0x0341. The middle run subtracts 51, not 52, so 0x020E is never produced. Rows
  // from type 167 on state their numbers outright, because the formula does not hold there.
  return uint16_t(type <= 65 ? 0x0200 + (type - 52) : type <= 99 ? 0x0200 + (type - 51) : 0x0300 + (type - 99));
}

// The offset is the byte position in the record of the word holding the entry ID; it is not the ID
// itself.
constexpr GeneralTerm E(uint8_t offset) { return {GeneralTerm::Entry, offset}; }
constexpr GeneralTerm S(uint8_t offset) { return {GeneralTerm::Schema, offset}; }
// The offset is ignored for this kind: Term takes the text from the record's Pointer field.
constexpr GeneralTerm kRecordText = {GeneralTerm::RecordText, 0};
constexpr GeneralTerm kUTF16At48 = {GeneralTerm::InlineUTF16, offsetof(GeneralEventRecord, Inline)};
constexpr GeneralTerm kTextAt48 = {GeneralTerm::InlineText, offsetof(GeneralEventRecord, Inline)};
// This differs from `_`: the empty text is still a text, so as a target it sets TargetType to 1,
// while `_` gives NULL and type 0.
constexpr GeneralTerm kEmpty = {GeneralTerm::Empty, 0};
constexpr GeneralTerm kPointerText = {GeneralTerm::PointerText, 0};
// For pointer texts the offset is added to the address the record points to, not to a position in
// the record, so this one starts at the second byte.
constexpr GeneralTerm kPointerTextAfterByte = {GeneralTerm::PointerText, 1};
// Unlike S(28), a failed lookup here yields no text at all where S would yield the empty text.
constexpr GeneralTerm kSchemaOrNone28 = {GeneralTerm::SchemaOrNone, 28};
constexpr GeneralTerm kServer = {GeneralTerm::Server, 0};
constexpr GeneralTerm _ = {GeneralTerm::None, 0};
constexpr OriginatorForm P2 = OriginatorForm::P2;
constexpr OriginatorForm None = OriginatorForm::None;

using K = GeneralKind;

}  // namespace

// Type, component, event number, originator, target, subtarget, value1 and
// value2 (the word at that offset; 0: none), grouping (the word at that
// offset; 0: TransactionID), the kind of rule.
const GeneralRow kGeneralRows[] = {
    // Component "Object".
    {59, "Object", N(59), P2, E(24), E(28), 0, 0},
    {62, "Object", N(62), P2, E(24), _, 0, 0},
    {63, "Object", N(63), P2, E(24), E(28), 0, 0},
    {64, "Object", N(64), P2, E(24), _, 28, 0},
    {82, "Object", N(82), P2, E(24), E(28), 28, 0, 32, K::TwoEvents},
    {83, "Object", N(83), P2, E(24), E(28), 0, 0, 28},
    {90, "Object", N(90), P2, E(24), E(28), 0, 0},
    {99, "Object", N(99), P2, E(24), _, 0, 0},
    {100, "Object", N(100), P2, kServer, E(28), 0, 0, 0, K::Login},
    {101, "Object", N(101), P2, E(28), _, 0, 0},
    {108, "Object", N(108), P2, E(28), _, 0, 0},
    {113, "Object", N(113), P2, E(28), _, 0, 0},
    {114, "Object", N(114), P2, E(24), _, 0, 0},
    {115, "Object", N(115), P2, E(24), kPointerText, 0, 0},
    {122, "Object", N(122), P2, kRecordText, _, 0, 0},
    {124, "Object", N(124), P2, E(28), S(32), 0, 0, 0, K::Stream},
    {125, "Object", N(125), P2, E(28), _, 0, 0},
    {126, "Object", N(126), P2, E(28), _, 0, 0},
    {129, "Object", N(129), P2, E(24), kRecordText, 0, 0},
    {134, "Object", N(134), P2, E(24), kSchemaOrNone28, 0, 0},
    {135, "Object", N(135), P2, E(24), _, 0, 0},
    {141, "Object", N(141), P2, E(32), E(36), 0, 0},
    {142, "Object", N(142), P2, E(36), _, 32, 0},
    {151, "Object", N(151), P2, E(24), _, 32, 36},
    {152, "Object", N(152), P2, E(24), _, 0, 0},
    {153, "Object", N(153), P2, E(24), E(32), 0, 0},
    {154, "Object", N(154), P2, E(24), E(32), 0, 0},
    {157, "Object", N(157), P2, E(28), _, 0, 0},
    {159, "Object", N(159), P2, E(24), _, 28, 32},
    {161, "Object", N(161), P2, E(24), E(32), 0, 0},
    {164, "Object", N(164), P2, E(24), E(28), 32, 0},
    // Component "Replica".
    {60, "Replica", N(60), P2, E(24), _, 24, 0},
    {61, "Replica", N(61), P2, E(28), E(24), 32, 0},
    {65, "Replica", N(65), P2, E(24), _, 0, 0},
    {66, "Replica", N(66), P2, E(24), E(28), 0, 0},
    {70, "Replica", N(70), P2, E(24), kUTF16At48, 0, 0},
    {71, "Replica", N(71), P2, E(24), _, 0, 0},
    {72, "Replica", N(72), P2, E(24), _, 0, 0},
    {73, "Replica", N(73), P2, E(24), _, 28, 32},
    {74, "Replica", N(74), P2, _, _, 24, 28},
    {75, "Replica", N(75), P2, E(24), _, 0, 0},
    {76, "Replica", N(76), P2, _, _, 24, 28},
    {78, "Replica", N(78), P2, E(28), E(24), 32, 36},
    {79, "Replica", N(79), P2, E(28), E(24), 32, 36},
    {103, "Replica", N(103), P2, E(24), E(28), 32, 0},
    {104, "Replica", N(104), P2, E(24), E(28), 0, 0},
    {107, "Replica", N(107), P2, E(24), E(28), 32, 36, 0, K::TwoEvents},
    {110, "Replica", N(110), P2, E(24), _, 0, 0},
    {111, "Replica", N(111), P2, E(24), _, 0, 0},
    {112, "Replica", N(112), P2, E(24), _, 0, 0},
    {127, "Replica", N(127), P2, E(28), _, 0, 0},
    {128, "Replica", N(128), P2, E(28), _, 0, 0},
    {130, "Replica", N(130), P2, E(28), kRecordText, 0, 0},
    {136, "Replica", N(136), P2, E(24), E(28), 0, 0},
    {137, "Replica", N(137), P2, E(24), _, 0, 0},
    {138, "Replica", N(138), P2, E(24), _, 0, 0},
    // Component "Partition".
    {67, "Partition", N(67), P2, E(24), E(28), 32, 0},
    {77, "Partition", N(77), P2, E(24), E(28), 0, 0},
    {80, "Partition", N(80), P2, E(24), _, 28, 32},
    {81, "Partition", N(81), P2, E(24), _, 28, 0},
    {86, "Partition", N(86), P2, E(24), E(28), 0, 0},
    {87, "Partition", N(87), P2, E(24), _, 0, 0},
    {88, "Partition", N(88), P2, E(24), _, 0, 0},
    {92, "Partition", N(92), None, _, _, 0, 0, 0, K::NoVerbTest},
    {93, "Partition", N(93), None, _, _, 0, 0, 0, K::Skulker},
    {94, "Partition", N(94), P2, _, _, 0, 0},
    {95, "Partition", N(95), P2, _, _, 0, 0},
    {96, "Partition", N(96), P2, kTextAt48, _, 0, 0},
    {97, "Partition", N(97), P2, E(24), E(28), 32, 0},
    {98, "Partition", N(98), P2, _, _, 0, 0},
    {105, "Partition", N(105), P2, E(24), E(28), 0, 0},
    {106, "Partition", N(106), P2, E(24), E(28), 0, 0},
    {109, "Partition", N(109), P2, E(24), _, 0, 0},
    {131, "Partition", N(131), P2, E(24), _, 0, 0},
    {132, "Partition", N(132), P2, E(24), _, 0, 0},
    {133, "Partition", N(133), P2, E(24), _, 0, 0},
    {139, "Partition", N(139), P2, E(24), _, 0, 0},
    {143, "Partition", N(143), P2, E(24), kRecordText, 0, 0},
    {144, "Partition", N(144), P2, E(24), E(28), 0, 0},
    {145, "Partition", N(145), P2, E(24), E(28), 0, 0},
    {149, "Partition", N(149), P2, E(24), kRecordText, 0, 0, 0, K::MoveTree},
    {160, "Partition", N(160), P2, E(24), E(28), 36, 32},
    {162, "Partition", N(162), P2, E(24), E(28), 0, 0},
    // Component "Schema".
    {68, "Schema", N(68), P2, kUTF16At48, _, 0, 0},
    {69, "Schema", N(69), P2, kUTF16At48, _, 0, 0},
    {89, "Schema", N(89), P2, _, _, 24, 0},
    {116, "Schema", N(116), P2, kRecordText, _, 0, 0},
    {117, "Schema", N(117), P2, kRecordText, _, 0, 0},
    {118, "Schema", N(118), P2, kRecordText, _, 0, 0},
    {119, "Schema", N(119), P2, kRecordText, _, 0, 0},
    {120, "Schema", N(120), P2, kRecordText, _, 0, 0},
    {140, "Schema", N(140), P2, E(24), _, 0, 0},
    {146, "Schema", N(146), P2, E(24), E(28), 0, 0},
    {147, "Schema", N(147), P2, E(24), E(28), 0, 0},
    {148, "Schema", N(148), P2, E(24), E(28), 0, 0},
    // Component "Agent".
    {53, "Agent", N(53), None, _, _, 24, 0},
    {54, "Agent", N(54), None, _, _, 24, 0},
    {56, "Agent", N(56), P2, _, _, 24, 0},
    {91, "Agent", N(91), P2, _, _, 24, 0},
    {121, "Agent", N(121), P2, E(28), _, 0, 0},
    {150, "Agent", N(150), P2, E(24), _, 0, 0},
    {163, "Agent", N(163), P2, kEmpty, kEmpty, 0, 0},
    // Component "Bindery".
    {55, "Bindery", N(55), P2, _, _, 24, 0},
    {155, "Bindery", N(155), P2, E(24), kPointerTextAfterByte, 32, 0},
    {156, "Bindery", N(156), P2, E(28), _, 32, 0},
    // Component "Misc".
    {84, "Misc", N(84), P2, E(24), _, 0, 0},
    {85, "Misc", N(85), P2, E(24), _, 0, 0},
    // Component "Attribute".
    {123, "Attribute", N(123), P2, E(28), kRecordText, 0, 0},
    // The general-record rows of types 167 to 188.
    {167, "Agent", 0x0342, None, _, _, 24, 28},
    {171, "Bindery", 0x0345, P2, E(24), _, 0, 0},
    {172, "Bindery", 0x0346, P2, E(24), _, 0, 0},
    {174, "Schema", 0x0348, P2, E(24), _, 0, 0},
    {178, "Object", 0x0349, P2, E(28), kRecordText, 0, 0},
    {180, "Partition", 0x034A, P2, E(28), E(32), 0, 0, 0, K::OrphanPartition},
    {181, "Replica", 0x034E, P2, E(24), E(28), 0, 0},
    {185, "Partition", 0x034F, P2, E(24), E(28), 0, 0},
    {188, "Object", 0x0351, P2, E(24), _, 28, 0},
};
// Derived from the array, so adding or removing a row needs no second edit.
const size_t kGeneralRowCount = sizeof kGeneralRows / sizeof kGeneralRows[0];

namespace {

// The rows by type, built once from the table.
struct RowIndex {
  // Entries start as NULL, and one that stays NULL means the type has no row.
  const GeneralRow* ByType[256] = {};
  RowIndex() {
    // Each type may have only one row, since a later duplicate would silently replace the earlier
    // one. The type must also stay below 256, as it indexes the array unchecked.
    for (const GeneralRow& row : kGeneralRows) ByType[row.Type] = &row;
  }
};
// It must stay below kGeneralRows in this file, because its constructor reads that table. Nothing
// changes it afterwards, so callbacks on several threads can read it without a lock.
const RowIndex kIndex;

// Fills one term of a row into `out`; the text, or NULL for none.
const char* Term(GeneralTerm term, const HostRecord& r, CallBuffers& b, char* out, size_t capacity) {
  // The returned pointer is either NULL or `out`, so the caller must keep that buffer alive and
  // give every term of one event a different one.
  switch (term.Kind) {
    case GeneralTerm::None: return nullptr;
    // The lookup result is ignored on purpose: a failure shows as the empty text, so the row still
    // reports that it has a target.
    case GeneralTerm::Entry: EntryName(b, r.Word(term.Offset), out, capacity); return out;
    case GeneralTerm::Schema: SchemaName(b, r.Word(term.Offset), out, capacity); return out;
    case GeneralTerm::SchemaOrNone: return SchemaName(b, r.Word(term.Offset), out, capacity) ? out : nullptr;
    case GeneralTerm::RecordText: RecordText(r.Pointer(offsetof(GeneralEventRecord, Pointer)), out, capacity); return out;
    case GeneralTerm::InlineUTF16: r.InlineUTF16(term.Offset, out, capacity); return out;
    case GeneralTerm::InlineText: r.InlineText(term.Offset, out, capacity); return out;
    case GeneralTerm::PointerText: {
      const uint8_t* text = static_cast<const uint8_t*>(r.Pointer(offsetof(GeneralEventRecord, Pointer)));
      // NULL has to be caught before the offset is added, and it counts as no text. This differs
      // from RecordText, which turns NULL into the empty text.
      if (!text) return nullptr;
      CopyText8(text + term.Offset, SIZE_MAX, out, capacity);
      return out;
    }
    case GeneralTerm::Empty: out[0] = 0; return out;
    case GeneralTerm::Server: ServerName(out, capacity); return out;
  }
  // Every kind returns inside the switch, so this is reached only by a value outside the
  // enumeration.
  return nullptr;
}

// Zero is the table's mark for "no value", so a row cannot ask for the word at offset 0.
uint32_t Word(const HostRecord& r, uint8_t offset) { return offset ? r.Word(offset) : 0; }

// The ordinary form of a row: originator, target, subtarget and values.
AuditEvent RowEvent(const GeneralRow& row, uint32_t number, const HostRecord& r, CallBuffers& b) {
  AuditEvent e = Event(row.Component, number);
  // Only types 82 and 83 name a grouping word; theirs replaces the TransactionID that Event filled
  // in.
  if (row.Grouping) e.Grouping = int(r.Word(row.Grouping));
  SetOriginator(e, row.Originator, b, r.Word(offsetof(GeneralEventRecord, Perpetrator)), b.Originator, kTextBytes);
  e.Target = Term(row.Target, r, b, b.Target, kTextBytes);
  // The type follows the pointer and not the content: a target whose lookup failed is an empty
  // text and still gets type 1.
  e.TargetType = e.Target ? 1 : 0;
  e.SubTarget = Term(row.SubTarget, r, b, b.SubTarget, kTextBytes);
  e.Value1 = Word(r, row.Value1);
  e.Value2 = Word(r, row.Value2);
  return e;
}

// Types 82 and 107: first the names as texts and the perpetrator's name as
// data, then the ordinary form.
void TwoEvents(const GeneralRow& row, const HostRecord& r, CallBuffers& b) {
  // The ordinary event is built first because the other is derived from it, although it is sent
  // last. Both then share the same values, grouping and text buffers, so no name is looked up
  // twice.
  AuditEvent second = RowEvent(row, row.Number, r, b);
  AuditEvent first = second;
  first.Originator = nullptr;
  first.OriginatorType = 0;
  first.Target = nullptr;
  first.TargetType = 0;
  first.SubTarget = nullptr;
  // The names move from the target fields to the text fields. A term that was none stays NULL here
  // too.
  first.Text1 = second.Target;
  first.Text2 = second.SubTarget;
  if (second.Originator) {
    first.Data = second.Originator;
    // The terminating NUL is counted as data: a nine-character name such as admin.org gives a size
    // of 10. Without an originator, Data stays NULL and the size 0.
    first.DataSize = uint32_t(strlen(second.Originator) + 1);
  }
  Submit(first);
  Submit(second);
}

// Type 100: the login.
void LoginEvent(const GeneralRow& row, const HostRecord& r, CallBuffers& b, intptr_t extra) {
  // Built by hand because this event has one text more than RowEvent fills. The row supplies only
  // component, number and originator form, so changing its target or subtarget terms in the table
  // has no effect on logins.
  AuditEvent e = Event(row.Component, row.Number);
  SetOriginator(e, row.Originator, b, r.Word(offsetof(GeneralEventRecord, Perpetrator)), b.Originator, kTextBytes);
  // The server name goes into Large since Target is needed for the connection address below. It is
  // still held to the same 768-byte limit as the other texts.
  ServerName(b.Large, kTextBytes);
  e.Target = b.Large;
  e.TargetType = 1;
  EntryName(b, r.Word(28), b.SubTarget, kTextBytes);
  e.SubTarget = b.SubTarget;
  // An address that cannot be read leaves an empty Text1, and the login is still reported.
  if (GetConnAddress(r.Word(offsetof(GeneralEventRecord, ConnectionNumber)), b.Target) != 0) b.Target[0] = 0;
  e.Text1 = b.Target;
  // The three values are flags of 0 or 1, not the raw words. The match is exact: a word of 2 at
  // offset 32 gives 0, and at offset 36 only the all-ones word gives 1.
  e.Value1 = r.Word(32) == 1 ? 1 : 0;
  e.Value2 = r.Word(36) == 0xFFFFFFFFu ? 1 : 0;
  // This is the one rule that uses the `extra` argument of the callback.
  e.Value3 = extra != 0 ? 1 : 0;
  Submit(e);
}

// Type 93: the names of +0 and +4 as texts.
void SkulkerEvent(const GeneralRow& row, const HostRecord& r, CallBuffers& b) {
  // No originator is set, and because the names travel as texts, Target stays NULL with type 0. A
  // lookup that fails leaves its text empty.
  AuditEvent e = Event(row.Component, row.Number);
  EntryName(b, r.Word(offsetof(GeneralEventRecord, EntryID)), b.Target, kTextBytes);
  SchemaName(b, r.Word(offsetof(GeneralEventRecord, SchemaID)), b.SubTarget, kTextBytes);
  e.Text1 = b.Target;
  e.Text2 = b.SubTarget;
  Submit(e);
}

// The word at offset 24 selects one of four consecutive numbers: 1 gives 0x034A and 4 gives
// 0x034D, just before the 0x034E of type 181. Other values send nothing, yet GeneralEvent still
// reports the type as handled.
void OrphanPartitionEvent(const GeneralRow& row, const HostRecord& r, CallBuffers& b) {
  uint32_t which = r.Word(24);
  if (which < 1 || which > 4) return;
  AuditEvent e = RowEvent(row, 0x034A + (which - 1), r, b);
  // The second of the four has no subtarget, so the name RowEvent looked up is removed again.
  if (which == 2) e.SubTarget = nullptr;
  Submit(e);
}

}  // namespace

// The bound matches the size of the index and keeps larger types from reading past it.
const GeneralRow* FindGeneralRow(uint32_t type) { return type < 256 ? kIndex.ByType[type] : nullptr; }

// The result says whether the type has a row, not whether an event was sent: a replicated event
// that is dropped returns true as well.
bool GeneralEvent(uint32_t type, const HostRecord& r, intptr_t extra) {
  const GeneralRow* row = FindGeneralRow(type);
  if (!row) return false;
  // Types 92 and 93 are sent whatever the word at the verb's offset holds, even when replicated
  // events are switched off.
  bool verbTest = row->Kind != GeneralKind::NoVerbTest && row->Kind != GeneralKind::Skulker;
  if (verbTest && ReplicatedVerb(r.Word(offsetof(GeneralEventRecord, Verb))) && RelaxedLoad(DSNoReplicatedEvents)) return true;
  // These buffers take 5888 bytes of stack and start uninitialised, so a rule must fill a buffer
  // before pointing an event at it. They are declared here, outside the switch, so they outlive
  // every Submit below.
  CallBuffers b;
  switch (row->Kind) {
    case GeneralKind::Row: Submit(RowEvent(*row, row->Number, r, b)); break;
    // Only the component, event ID and TransactionID grouping are sent; nothing is read from the
    // record.
    case GeneralKind::NoVerbTest: Submit(Event(row->Component, row->Number)); break;
    case GeneralKind::TwoEvents: TwoEvents(*row, r, b); break;
    case GeneralKind::Login: LoginEvent(*row, r, b, extra); break;
    case GeneralKind::Skulker: SkulkerEvent(*row, r, b); break;
    case GeneralKind::Stream: {
      // A 1 at offset 24 sends 0x0319, the number N gives for type 124, with the word at 36 as
      // Value1. Anything else sends 0x0352 with Value1 0. The row's own value offsets are 0, so
      // Value1 has to be set after RowEvent.
      bool one = r.Word(24) == 1;
      AuditEvent e = RowEvent(*row, one ? 0x0319 : 0x0352, r, b);
      e.Value1 = one ? r.Word(36) : 0;
      Submit(e);
      break;
    }
    case GeneralKind::MoveTree: {
      bool zero = r.Word(32) == 0;
      // The target depends on the record, so a copy of the row is altered; the table is constant
      // and shared by all calls.
      GeneralRow chosen = *row;
      // A zero at offset 32 takes the entry at 24 and sends 0x0332; any other value takes the
      // entry at 28 and sends 0x0353.
      chosen.Target = E(zero ? 24 : 28);
      Submit(RowEvent(chosen, zero ? 0x0332 : 0x0353, r, b));
      break;
    }
    case GeneralKind::OrphanPartition: OrphanPartitionEvent(*row, r, b); break;
  }
  return true;
}

}  // namespace quiltranslate
