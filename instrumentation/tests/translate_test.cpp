// The translation rules of EventHandler, in process: synthesised host records
// (each in a heap block of exactly its size) go through the exported
// EventHandler, names come from the stand-in host's tables, and every audit
// event that reaches EvPostExt is compared field by field with the event the
// tables of the rules give. The expected events are written here from those
// tables, never taken from the module's own table.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "general_rows.h"
#include "recordinghost.h"
#include "quilinst.h"
#include "quillon.h"
#include "taudit/eventwire.h"

using namespace generalrows;

namespace {

// Entries and schema items of the stand-in host.
constexpr uint32_t kServer = 0;  // LocalServerID: the server acting itself
// The first three get names in the fixture's SetUp. kUnnamed gets none, so its lookup fails and
// shows what the rules put in place of a missing name.
constexpr uint32_t kAlice = 7, kBob = 8, kGroup = 9, kUnnamed = 99;
// Schema items live in a table of their own, apart from the entries. kMemberUpper is named like
// kMember but in capitals, to test the comparison of names without regard to case, and
// kUnnamedSchema has no name, so its lookup fails.
constexpr uint32_t kUser = 100, kMember = 101, kLoginDisabled = 102, kPassword = 103, kACL = 104, kLocked = 105,
                   kAttempts = 106, kDescription = 107, kMemberUpper = 108, kUnnamedSchema = 199;
const char* const kAliceName = "alice.Users.ORG";
const char* const kBobName = "bob.Users.ORG";
const char* const kGroupName = "staff.Groups.ORG";
const char* const kServerName = "srv.Servers.ORG";
// Only kConnection gets an address in SetUp; asking for kNoConnection fails.
constexpr uint32_t kConnection = 3, kNoConnection = 4;

// A record under construction: `size` bytes, zero unless set.
class Bytes {
 public:
  explicit Bytes(size_t size) : bytes_(size) {}
  // Writes the word with its low byte first. Checking the last byte with at() before stepping back
  // three makes a word that would cross the end throw instead of overwriting memory: offset 4 in a
  // record of 8 bytes checks byte 7, offset 5 throws.
  Bytes& W(size_t offset, uint32_t value) {
    StoreLE32(&bytes_.at(offset + 3) - 3, value);
    return *this;
  }
  // Stores the address itself, in the machine's own form, not what it points to. The memory behind
  // it must therefore stay alive until the record has been delivered.
  Bytes& P(size_t offset, const void* pointer) {
    memcpy(&bytes_.at(offset + sizeof pointer - 1) - (sizeof pointer - 1), &pointer, sizeof pointer);
    return *this;
  }
  Bytes& Raw(size_t offset, const std::string& bytes) {
    // An empty text has no last byte to check: the index would be the one before the offset, so
    // nothing is done.
    if (!bytes.empty()) memcpy(&bytes_.at(offset + bytes.size() - 1) - (bytes.size() - 1), bytes.data(), bytes.size());
    return *this;
  }
  Bytes& U16(size_t offset, const std::u16string& text) {  // with its zero unit
    // The loop runs one step past the text to write the zero unit, so the record needs two bytes
    // more than the text itself takes.
    for (size_t i = 0; i <= text.size(); ++i) {
      char16_t unit = i < text.size() ? text[i] : 0;
      bytes_.at(offset + 2 * i) = uint8_t(unit);
      bytes_.at(offset + 2 * i + 1) = uint8_t(unit >> 8);
    }
    return *this;
  }
  // A copy in a heap block of exactly the record's size.
  std::vector<uint8_t> Exact() const { return std::vector<uint8_t>(bytes_.begin(), bytes_.end()); }
  size_t Size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

// UTF-16 text with its zero unit, as bytes (in a block of exactly its size).
std::vector<uint8_t> Text16(const std::u16string& text) {
  std::vector<uint8_t> out;
  // Low byte first, the order in which the host records hold their UTF-16 text.
  for (char16_t unit : text) {
    out.push_back(uint8_t(unit));
    out.push_back(uint8_t(unit >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}
// The same bytes as a string, the form ValueRecord takes its value in. The zero unit counts:
// "hello" becomes 12 bytes.
std::string Value16(const std::u16string& text) {
  std::vector<uint8_t> bytes = Text16(text);
  return std::string(bytes.begin(), bytes.end());
}

// Hands one record to the translation, as EventHandler's frame does.
int Deliver(uint32_t type, uint32_t size, const void* record, intptr_t extra) {
  // Calls the translation directly and synchronously, so its events have been recorded by the time
  // this returns. What it did shows only in those events, not in the result.
  TranslateEvent(type, size, record, extra);
  return 0;
}

class Translation : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come first, since it would also wipe the names set below.
    recordinghost::Reset();
    recordinghost::SetEntry(kAlice, kAliceName);
    recordinghost::SetEntry(kBob, kBobName);
    recordinghost::SetEntry(kGroup, kGroupName);
    recordinghost::SetSchema(kUser, "User");
    recordinghost::SetSchema(kMember, "Member");
    recordinghost::SetSchema(kLoginDisabled, "Login Disabled");
    recordinghost::SetSchema(kPassword, "kpwmPassword");
    recordinghost::SetSchema(kACL, "ACL");
    recordinghost::SetSchema(kLocked, "Locked By Intruder");
    recordinghost::SetSchema(kAttempts, "Login Intruder Attempts");
    recordinghost::SetSchema(kDescription, "Description");
    recordinghost::SetSchema(kMemberUpper, "MEMBER");
    recordinghost::SetConnection(kConnection, HVX_ADDRESS_IP, {0x01, 0xBB, 0x0A, 0x01, 0x02, 0x03});
    std::u16string server = recordinghost::UTF16(kServerName);
    // The copy below leaves out the zero unit, so clearing the whole buffer first is what ends the
    // name, also when an earlier one was longer.
    memset(ServerDN, 0, sizeof ServerDN);
    memcpy(ServerDN, server.c_str(), server.size() * sizeof(char16_t));
    for (int* s : AllSwitches()) *s = 0;
    TransactionID = 0;
    NextTransaction = 1;
    LocalServerID = 0;
  }

  // The switches that SetUp and RunCases turn off. One that a test turns on but that is missing
  // here would stay on for later cases and tests.
  static std::vector<int*> AllSwitches() {
    return {&DSModifyEntry, &DSChangeACL,      &DSEnableLogin,     &DSDisableLogin, &DSDetectIntruder,
            &DSAddMember,   &DSDeleteMember,   &DSChgPass,         &DSLoginFailed,  &DSLogout,
            &DSChangeConnState, &DSAddValue,   &DSDeleteValue,     &DSNoReplicatedEvents};
  }

  // Raises one host event through the exported callback; the events it submitted.
  static std::vector<PostedEvent> Raise(uint32_t type, const Bytes& record, intptr_t extra = 0) {
    // The block ends with the record's last byte, so a memory checker can notice a translation
    // that reads beyond the size it was given.
    std::vector<uint8_t> exact = record.Exact();
    EXPECT_EQ(Deliver(type, uint32_t(exact.size()), exact.empty() ? nullptr : exact.data(), extra), 0);
    // Taking the events also empties the recorder, so each call returns just what its own record
    // caused, as long as nothing was left from before.
    return recordinghost::Take();
  }
};

// Compares count, order and every field. The assertion on the count leaves only this function, not
// the calling test, and keeps the loop from reading past the end of the expected list.
void ExpectEvents(const std::vector<PostedEvent>& got, const std::vector<PostedEvent>& want, const std::string& name) {
  ASSERT_EQ(got.size(), want.size()) << name << (got.empty() ? "" : ": first " + Describe(got[0]));
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(got[i], want[i]) << name << " event " << i << "\n got  " << Describe(got[i]) << "\n want "
                               << Describe(want[i]);
}

// An expected event of application 0x000B.
PostedEvent Ev(const char* component, uint32_t number) {
  // The application goes into the upper half of the number and the event into the lower one:
  // 0x0336 becomes 0x000B0336. Fields not set afterwards keep their defaults and are still
  // compared, so an unexpected value in any of them fails.
  PostedEvent e;
  e.Component = component;
  e.EventID = 0x000B0000 | number;
  return e;
}
// Takes the event by value, so a case can describe its difference from a base event without
// changing that base for the cases after it.
PostedEvent With(PostedEvent e, const std::function<void(PostedEvent&)>& change) {
  change(e);
  return e;
}

// ---- Records ------------------------------------------------------------------------------

Bytes EntryRecord(uint32_t perpetrator, uint32_t verb, uint32_t entry, uint32_t cls) {
  // The chained setters return a reference to a temporary. Moving from it hands its bytes to the
  // returned object before the temporary goes away; without the move they would be copied.
  return std::move(Bytes(sizeof(EntryEventRecord))
                       .W(offsetof(EntryEventRecord, Perpetrator), perpetrator)
                       .W(offsetof(EntryEventRecord, Verb), verb)
                       .W(offsetof(EntryEventRecord, EntryID), entry)
                       .W(offsetof(EntryEventRecord, ClassID), cls));
}

// The names are passed as pointers to UTF-16 text and are not copied, so the callers use buffers
// that outlive the record. Either pointer may be null.
Bytes MoveRecord(uint32_t perpetrator, uint32_t verb, const void* dn, const void* second) {
  return std::move(Bytes(sizeof(EntryMoveRecord))
                       .W(offsetof(EntryMoveRecord, Perpetrator), perpetrator)
                       .W(offsetof(EntryMoveRecord, Verb), verb)
                       .P(offsetof(EntryMoveRecord, DN), dn)
                       .P(offsetof(EntryMoveRecord, SecondDN), second));
}

// The value follows the fixed fields directly and ends the record. By default the size word tells
// the truth; a sizeWord of zero or more replaces it, so that a case can claim more bytes than the
// record holds.
Bytes ValueRecord(uint32_t perpetrator, uint32_t verb, uint32_t entry, uint32_t attribute, uint32_t syntax,
                  const std::string& value, int64_t sizeWord = -1) {
  return std::move(Bytes(VALUE_EVENT_VALUE_OFFSET + value.size())
                       .W(offsetof(ValueEventRecord, Perpetrator), perpetrator)
                       .W(offsetof(ValueEventRecord, Verb), verb)
                       .W(offsetof(ValueEventRecord, EntryID), entry)
                       .W(offsetof(ValueEventRecord, AttributeID), attribute)
                       .W(offsetof(ValueEventRecord, Syntax), syntax)
                       .W(offsetof(ValueEventRecord, ValueSize), uint32_t(sizeWord < 0 ? value.size() : sizeWord))
                       .Raw(VALUE_EVENT_VALUE_OFFSET, value));
}

// A four-byte value with the low byte first, as the entry, flag and number values of the tests
// need it.
std::string Word(uint32_t value) {
  std::string out(4, '\0');
  StoreLE32(reinterpret_cast<uint8_t*>(out.data()), value);
  return out;
}

// The order of writing matters: the extra words come after verb and perpetrator and may replace
// them, and the pointer comes last, so it wins over a word placed at its offset. The size must at
// least cover these fields, or the bounds check throws.
Bytes GeneralRecord(uint32_t perpetrator, uint32_t verb, std::initializer_list<std::pair<size_t, uint32_t>> words,
                    const void* pointer = nullptr, size_t size = sizeof(GeneralEventRecord)) {
  Bytes b(size);
  b.W(offsetof(GeneralEventRecord, Verb), verb).W(offsetof(GeneralEventRecord, Perpetrator), perpetrator);
  for (auto [offset, value] : words) b.W(offset, value);
  b.P(offsetof(GeneralEventRecord, Pointer), pointer);
  return b;
}

// ---- Types 1 to 21 --------------------------------------------------------------------------

struct Case {
  std::string Name;
  // The switches that are on for this case; RunCases turns the others off.
  std::vector<int*> Switches;
  uint32_t Type;
  // A function rather than a finished record, so the record is built when the case runs.
  std::function<Bytes()> Record;
  // The events in the order they must be submitted; an empty list demands that nothing is sent.
  std::vector<PostedEvent> Want;
  intptr_t Extra = 0;
};

// Runs the cases in order on one fixture. Only the switches are put back between them; the host's
// names and the transaction numbers carry over, so a case must not rely on those being fresh if an
// earlier one changes them.
void RunCases(const std::vector<Case>& cases, const std::vector<int*>& all) {
  for (const Case& c : cases) {
    for (int* s : all) *s = 0;
    for (int* s : c.Switches) *s = 1;
    std::vector<uint8_t> exact = c.Record().Exact();
    EXPECT_EQ(Deliver(c.Type, uint32_t(exact.size()), exact.empty() ? nullptr : exact.data(), c.Extra), 0);
    // Taken after each case, so that a surplus event is reported under the case that caused it and
    // not under the next.
    ExpectEvents(recordinghost::Take(), c.Want, c.Name);
  }
}

// Kept at namespace scope because the records only point to them. The expected events show how
// such a name is rewritten: "CN=alice.OU=Users.O=ORG.T=T1" becomes "CN=alice.Users.ORG", so the
// first part keeps its type, the later ones lose theirs and the T part goes.
const std::vector<uint8_t> kOldDN = Text16(u"CN=alice.OU=Users.O=ORG.T=T1");
const std::vector<uint8_t> kNewDN = Text16(u"CN=alicia.OU=Staff.O=ORG.T=T1");

TEST_F(Translation, EntryMoveAndPlainEvents) {
  PostedEvent created = Ev("Object", 0x0001);
  created.Originator = kAliceName;
  created.OriginatorType = 1;
  created.Target = kBobName;
  created.TargetType = 1;
  created.SubTarget = "User";
  PostedEvent renamed = Ev("Object", 0x0003);
  renamed.Originator = kAliceName;
  renamed.OriginatorType = 1;
  renamed.Target = "CN=alice.Users.ORG";
  renamed.TargetType = 1;
  renamed.SubTarget = "CN=alicia.Staff.ORG";
  // The cases tell three treatments of the perpetrator apart. Under P1 the server gives no
  // originator with type 0, and an unnamed perpetrator gives an empty one with type 1. Under P2
  // the server gives no originator but keeps type 1. Under P3 an unnamed perpetrator gives no
  // originator with type 0.
  std::vector<Case> cases = {
      {"create", {}, 1, [] { return EntryRecord(kAlice, 5, kBob, kUser); }, {created}},
      {"delete", {}, 2, [] { return EntryRecord(kAlice, 6, kBob, kUser); },
       {With(created, [](PostedEvent& e) { e.EventID = 0xB0002; })}},
      {"unused external reference", {}, 15, [] { return EntryRecord(kAlice, 6, kBob, kUser); },
       {With(created, [](PostedEvent& e) { e.EventID = 0xB000D; e.Component = "Misc"; })}},
      {"P1: the server", {}, 1, [] { return EntryRecord(kServer, 5, kBob, kUser); },
       {With(created, [](PostedEvent& e) { e.Originator.reset(); e.OriginatorType = 0; })}},
      {"P1: an unnamed perpetrator", {}, 1, [] { return EntryRecord(kUnnamed, 5, kBob, kUser); },
       {With(created, [](PostedEvent& e) { e.Originator = ""; })}},
      {"unnamed entry and class", {}, 1, [] { return EntryRecord(kAlice, 5, kUnnamed, kUnnamedSchema); },
       {With(created, [](PostedEvent& e) { e.Target = ""; e.SubTarget = ""; })}},
      {"verb 36 dropped", {&DSNoReplicatedEvents}, 1, [] { return EntryRecord(kAlice, 36, kBob, kUser); }, {}},
      {"verb 36 kept", {}, 1, [] { return EntryRecord(kAlice, 36, kBob, kUser); }, {created}},
      {"rename", {}, 3, [] { return MoveRecord(kAlice, 8, kOldDN.data(), kNewDN.data()); }, {renamed}},
      {"rename by the server: P2", {}, 3, [] { return MoveRecord(kServer, 8, kOldDN.data(), kNewDN.data()); },
       {With(renamed, [](PostedEvent& e) { e.Originator.reset(); })}},
      {"rename with a NULL DN", {}, 3, [] { return MoveRecord(kAlice, 8, nullptr, kNewDN.data()); },
       {With(renamed, [](PostedEvent& e) { e.Target = ""; })}},
      {"move source", {}, 4, [] { return MoveRecord(kAlice, 9, kOldDN.data(), kNewDN.data()); },
       {With(renamed, [](PostedEvent& e) { e.EventID = 0xB0004; })}},
      {"move source by an unnamed perpetrator: P3", {}, 4,
       [] { return MoveRecord(kUnnamed, 9, kOldDN.data(), kNewDN.data()); },
       {With(renamed, [](PostedEvent& e) { e.EventID = 0xB0004; e.Originator.reset(); e.OriginatorType = 0; })}},
      {"move destination", {}, 14, [] { return MoveRecord(kAlice, 9, kNewDN.data(), nullptr); },
       {With(renamed, [](PostedEvent& e) { e.EventID = 0xB0005; e.Target = "CN=alicia.Staff.ORG"; e.SubTarget.reset(); })}},
      {"move verb 35 dropped", {&DSNoReplicatedEvents}, 4,
       [] { return MoveRecord(kAlice, 35, kOldDN.data(), kNewDN.data()); }, {}},
      {"bindery context", {}, 9, [] { return Bytes(8); }, {Ev("Bindery", 0x000A)}},
      {"check equivalences", {}, 12, [] { return Bytes(0); }, {Ev("Misc", 0x0011)}},
      {"update equivalences", {}, 13, [] { return Bytes(4); }, {Ev("Misc", 0x0012)}},
      {"bindery object created", {&DSNoReplicatedEvents}, 10,
       [] {
         // The verb is 36 and DSNoReplicatedEvents is on, yet the event is expected: bindery
         // object events are not filtered by their verb.
         return std::move(Bytes(sizeof(BinderyObjectRecord))
                              .W(offsetof(BinderyObjectRecord, Verb), 36)
                              .W(offsetof(BinderyObjectRecord, ObjectID), 0x1234)
                              .Raw(offsetof(BinderyObjectRecord, Name), "PRINTQ"));
       },
       {With(Ev("Bindery", 0x000B), [](PostedEvent& e) { e.Target = "PRINTQ"; e.TargetType = 1; e.Value1 = 0x1234; })}},
      {"bindery object deleted, name up to the record's end", {}, 11,
       [] {
         // The record stops right behind the third letter, so there is no NUL to find and the name
         // has to end where the record does.
         return std::move(Bytes(offsetof(BinderyObjectRecord, Name) + 3)
                              .W(offsetof(BinderyObjectRecord, ObjectID), 7)
                              .Raw(offsetof(BinderyObjectRecord, Name), "ABC"));
       },
       {With(Ev("Bindery", 0x000C), [](PostedEvent& e) { e.Target = "ABC"; e.TargetType = 1; e.Value1 = 7; })}},
      {"ignored 16", {}, 16, [] { return EntryRecord(kAlice, 1, kBob, kUser); }, {}},
      {"ignored 20", {}, 20, [] { return Bytes(32); }, {}},
      {"ignored 43", {}, 43, [] { return Bytes(32); }, {}},
      {"ignored 158", {}, 158, [] { return GeneralRecord(kAlice, 1, {}); }, {}},
  };
  RunCases(cases, AllSwitches());
}

Bytes AddressRecord(uint32_t type, uint32_t length, const std::string& bytes) {
  // The length word is set apart from the bytes really present, so a case can claim 255 bytes and
  // supply 10.
  return std::move(Bytes(offsetof(NetAddressRecord, Address) + bytes.size())
                       .W(offsetof(NetAddressRecord, AddressType), type)
                       .W(offsetof(NetAddressRecord, AddressLength), length)
                       .Raw(offsetof(NetAddressRecord, Address), bytes));
}

Bytes ModuleRecord(uint32_t flags) {
  return std::move(Bytes(sizeof(ModuleStateRecord))
                       .W(offsetof(ModuleStateRecord, Flags), flags)
                       .Raw(offsetof(ModuleStateRecord, Name), "quilinst.so"));
}

TEST_F(Translation, ConnectionAndModuleStateEvents) {
  // The expected address travels as binary data. When there is none, the data must be absent and
  // not an empty string, while the MIME type is still set.
  auto connection = [](uint32_t number, uint32_t value1, const std::string& data) {
    PostedEvent e = Ev("Connection", number);
    e.Value1 = value1;
    e.MimeType = 0x7530;
    e.DataSize = uint32_t(data.size());
    if (!data.empty()) e.Data = data;
    return e;
  };
  auto module = [](uint32_t number) {
    PostedEvent e = Ev("Agent", number);
    e.Target = "quilinst.so";
    return e;
  };
  // The length is needed because the address contains zero bytes, at which a plain literal would
  // end.
  const std::string ten("\x0A\x00\x00\x01", 4);
  // For address type 2, value 1 is the OR of at most the first four bytes: 0A 00 00 01 gives 11,
  // and with a length of 2 only 0A and 00 count, giving 10. A length beyond the record is cut to
  // what is there, so 200 claimed with bytes 1 and 2 gives 3. In the module cases 0x0600 gives
  // event 0x0015 although it contains 0x0200, which alone leads to 0x0014.
  std::vector<Case> cases = {
      {"type 2 ORs the first four bytes", {&DSNoReplicatedEvents}, 17, [&] { return AddressRecord(2, 4, ten); },
       {connection(0x000F, 11, ten)}},
      {"type 1 gives 0", {}, 18, [&] { return AddressRecord(1, 4, ten); }, {connection(0x0013, 0, ten)}},
      {"cleared", {}, 19, [&] { return AddressRecord(2, 2, ten); }, {connection(0x0010, 10, ten.substr(0, 2))}},
      {"length 255 with 10 bytes", {}, 17, [] { return AddressRecord(2, 255, "0123456789"); },
       {connection(0x000F, '0' | '1' | '2' | '3', "0123456789")}},
      {"type 2 with 2 bytes ORs only those", {}, 17, [] { return AddressRecord(2, 200, "\x01\x02"); },
       {connection(0x000F, 3, "\x01\x02")}},
      {"no address", {}, 17, [] { return Bytes(6); }, {connection(0x000F, 0, "")}},
      {"0x0600", {}, 21, [] { return ModuleRecord(0x0600); }, {module(0x0015)}},
      {"0x8000", {}, 21, [] { return ModuleRecord(0x8000); }, {module(0x0015)}},
      {"0x0200", {}, 21, [] { return ModuleRecord(0x0201); }, {module(0x0014)}},
      {"0", {}, 21, [] { return ModuleRecord(0); }, {}},
      {"0x0001", {}, 21, [] { return ModuleRecord(0x0001); }, {}},
  };
  RunCases(cases, AllSwitches());
}

// ---- Value events ----------------------------------------------------------------------

TEST_F(Translation, ValueEvents) {
  const std::string hello = Value16(u"hello");
  // The event expected for a value of syntax 3: value 1 carries the syntax and text 1 the readable
  // form.
  auto general = [&](uint32_t number, const char* component) {
    PostedEvent e = Ev(component, number);
    e.Originator = kAliceName;
    e.OriginatorType = 1;
    e.Target = kBobName;
    e.TargetType = 1;
    e.SubTarget = "Description";
    e.Text1 = "hello";
    e.Value1 = 3;
    return e;
  };
  PostedEvent added = general(0x0006, "Attribute");
  // 382 units and the zero unit, and one byte more: 767 bytes, offered as text.
  std::string text767 = Value16(std::u16string(382, u'a')) + std::string(1, '\0');
  // 383 letters and the zero unit make 384 units, or 768 bytes, one more than the text above. The
  // pair marks the limit: 767 bytes still go out as text, 768 as raw data.
  std::string text768 = Value16(std::u16string(383, u'a'));
  std::string raw = std::string("\x01\x02\x03\x04\x05", 5);
  // What is expected when a value has no readable form: no text 1, but the bytes themselves as
  // data with their true size.
  auto rawEvent = [&](const std::string& data) {
    return With(added, [&](PostedEvent& e) {
      e.Text1.reset();
      e.Value1 = 9;
      e.DataSize = uint32_t(data.size());
      e.Data = data;
    });
  };
  // Types 5 and 6 each need their own switch, while 7 and 8 are sent without one. Verb 36 puts a 1
  // into value 2, and with DSNoReplicatedEvents on, verb 37 stops the event altogether.
  std::vector<Case> cases = {
      {"add value", {&DSAddValue}, 5, [&] { return ValueRecord(kAlice, 7, kBob, kDescription, 3, hello); }, {added}},
      {"add value without the switch", {}, 5, [&] { return ValueRecord(kAlice, 7, kBob, kDescription, 3, hello); }, {}},
      {"delete value", {&DSDeleteValue}, 6, [&] { return ValueRecord(kAlice, 7, kBob, kDescription, 3, hello); },
       {general(0x0007, "Attribute")}},
      {"delete value without the switch", {&DSAddValue}, 6,
       [&] { return ValueRecord(kAlice, 7, kBob, kDescription, 3, hello); }, {}},
      {"close stream", {}, 7, [&] { return ValueRecord(kAlice, 7, kBob, kDescription, 3, hello); },
       {general(0x0008, "Misc")}},
      {"delete attribute", {}, 8, [&] { return ValueRecord(kAlice, 7, kBob, kDescription, 3, hello); },
       {general(0x0009, "Attribute")}},
      {"by the server: P2", {}, 8, [&] { return ValueRecord(kServer, 7, kBob, kDescription, 3, hello); },
       {With(general(0x0009, "Attribute"), [](PostedEvent& e) { e.Originator.reset(); })}},
      {"verb 36 marked", {&DSAddValue}, 5, [&] { return ValueRecord(kAlice, 36, kBob, kDescription, 3, hello); },
       {With(added, [](PostedEvent& e) { e.Value2 = 1; })}},
      {"verb 37 dropped", {&DSAddValue, &DSNoReplicatedEvents}, 5,
       [&] { return ValueRecord(kAlice, 37, kBob, kDescription, 3, hello); }, {}},
      {"767 bytes readable", {&DSAddValue}, 5,
       [&] { return ValueRecord(kAlice, 7, kBob, kDescription, 3, text767); },
       {With(added, [](PostedEvent& e) { e.Text1 = std::string(382, 'a'); })}},
      {"768 bytes raw", {&DSAddValue}, 5, [&] { return ValueRecord(kAlice, 7, kBob, kDescription, 3, text768); },
       {With(added, [&](PostedEvent& e) {
         // Only the form of the value changes here; value 1 still carries syntax 3.
         e.Text1.reset();
         e.DataSize = 768;
         e.Data = text768;
       })}},
      {"no readable form", {&DSAddValue}, 5, [&] { return ValueRecord(kAlice, 7, kBob, kDescription, 9, raw); },
       {rawEvent(raw)}},
      {"a size word past the record", {&DSAddValue}, 5,
       [&] { return ValueRecord(kAlice, 7, kBob, kDescription, 9, raw, 100000); }, {rawEvent(raw)}},
      {"a record shorter than its fields", {}, 8, [] { return Bytes(10).W(0, kAlice); },
       {With(general(0x0009, "Attribute"), [](PostedEvent& e) {
         // Ten bytes hold the perpetrator but not the whole of the later fields. Those read as
         // zero, so the lookups of entry and attribute fail and leave empty texts. Text 1 is
         // cleared here and then set to the empty text below the list.
         e.Target = "";
         e.SubTarget = "";
         e.Value1 = 0;
         e.Text1.reset();
         e.Value1 = 0;
       })}},
  };
  // A record of 10 bytes has no syntax and no value: syntax 0 has no form, so the
  // empty raw value goes out... unless size 0 gives the empty text (it does).
  cases.back().Want[0].Text1 = "";
  RunCases(cases, AllSwitches());
}

// Some attributes, recognised by their schema name, lead to an event of their own in place of the
// general one. When the switch for that event is on, the general event does not appear even if
// DSAddValue is on too; when it is off, DSAddValue brings the general event back.
TEST_F(Translation, DerivedValueEvents) {
  auto derived = [](const char* component, uint32_t number) {
    PostedEvent e = Ev(component, number);
    e.Originator = kAliceName;
    e.OriginatorType = 1;
    e.Target = kGroupName;
    e.TargetType = 1;
    return e;
  };
  // The sub-target is the name of the entry whose number is the value. Removal gives the same
  // event under the next number, 0x0337.
  PostedEvent memberAdded = With(derived("Meta", 0x0336), [](PostedEvent& e) { e.SubTarget = kBobName; });
  const std::string bob = Word(kBob), yes = Word(1), no = Word(0);
  // Three words, 12 bytes, of which the first two name an entry and a schema item that SetUp has
  // registered.
  const std::string acl = Word(kBob) + Word(kDescription) + Word(0x02);
  // A value can also suppress an event completely. With only DSEnableLogin on, a "Login Disabled"
  // value of 1 gives nothing, although DSAddValue is on; the same goes for 0 with only
  // DSDisableLogin, and for "Locked By Intruder" with 0. So once an attribute's own rule applies,
  // there is no way back to the general event.
  std::vector<Case> cases = {
      {"member added", {&DSAddMember, &DSAddValue}, 5, [&] { return ValueRecord(kAlice, 7, kGroup, kMember, 1, bob); },
       {memberAdded}},
      {"member added, name in another case", {&DSAddMember}, 5,
       [&] { return ValueRecord(kAlice, 7, kGroup, kMemberUpper, 1, bob); }, {memberAdded}},
      {"member added by the server: P4 looks it up", {&DSAddMember}, 5,
       [&] { return ValueRecord(kServer, 7, kGroup, kMember, 1, bob); },
       {With(memberAdded, [](PostedEvent& e) { e.Originator.reset(); })}},
      {"member added, verb 36: no mark", {&DSAddMember}, 5,
       [&] { return ValueRecord(kAlice, 36, kGroup, kMember, 1, bob); }, {memberAdded}},
      {"member added, verb 36 dropped", {&DSAddMember, &DSNoReplicatedEvents}, 5,
       [&] { return ValueRecord(kAlice, 36, kGroup, kMember, 1, bob); }, {}},
      {"member of a short value: entry 0", {&DSAddMember}, 5,
       [&] { return ValueRecord(kAlice, 7, kGroup, kMember, 1, ""); },
       {With(memberAdded, [](PostedEvent& e) { e.SubTarget = ""; })}},
      {"member removed", {&DSDeleteMember}, 6, [&] { return ValueRecord(kAlice, 7, kGroup, kMember, 1, bob); },
       {With(memberAdded, [](PostedEvent& e) { e.EventID = 0xB0337; })}},
      {"member added without DSAddMember: general", {&DSAddValue}, 5,
       [&] { return ValueRecord(kAlice, 7, kGroup, kMember, 1, bob); },
       {With(Ev("Attribute", 0x0006), [](PostedEvent& e) {
         // With DSAddMember off the member is an ordinary value: the sub-target is the attribute's
         // name and the member's name moves to text 1 as the readable form of syntax 1.
         e.Originator = kAliceName;
         e.OriginatorType = 1;
         e.Target = kGroupName;
         e.TargetType = 1;
         e.SubTarget = "Member";
         e.Text1 = kBobName;
         e.Value1 = 1;
       })}},
      {"login disabled", {&DSDisableLogin, &DSEnableLogin}, 5,
       [&] { return ValueRecord(kAlice, 7, kGroup, kLoginDisabled, 7, yes); }, {derived("Meta", 0x0356)}},
      {"login enabled", {&DSEnableLogin}, 5, [&] { return ValueRecord(kAlice, 7, kGroup, kLoginDisabled, 7, no); },
       {derived("Meta", 0x0355)}},
      {"only DSEnableLogin, disabled: nothing", {&DSEnableLogin, &DSAddValue}, 5,
       [&] { return ValueRecord(kAlice, 7, kGroup, kLoginDisabled, 7, yes); }, {}},
      {"only DSDisableLogin, enabled: nothing", {&DSDisableLogin, &DSAddValue}, 5,
       [&] { return ValueRecord(kAlice, 7, kGroup, kLoginDisabled, 7, no); }, {}},
      {"password changed: no value", {&DSChgPass}, 5,
       [&] { return ValueRecord(kAlice, 7, kGroup, kPassword, 24, Word(123456)); }, {derived("Object", 0x0302)}},
      {"ACL added", {&DSChangeACL}, 5, [&] { return ValueRecord(kAlice, 7, kGroup, kACL, 17, acl); },
       {With(derived("Meta", 0x0354), [&](PostedEvent& e) {
         // Value 1 tells adding from removing, because both use event 0x0354; the removal below
         // leaves it at 0.
         e.Value1 = 1;
         char text[768];
         // The expected text comes from the module's own conversion, so the case checks that this
         // text is passed on, not how it reads. It is made while the list is built, which works
         // because SetUp has already registered the names.
         ASSERT_EQ(MakeValueReadable(17, acl.data(), uint32_t(acl.size()), text), 1);
         e.Text1 = text;
       })}},
      {"ACL removed", {&DSChangeACL}, 6, [&] { return ValueRecord(kAlice, 7, kGroup, kACL, 17, acl); },
       {With(derived("Meta", 0x0354), [&](PostedEvent& e) {
         char text[768];
         ASSERT_EQ(MakeValueReadable(17, acl.data(), uint32_t(acl.size()), text), 1);
         e.Text1 = text;
       })}},
      {"locked by intruder", {&DSDetectIntruder}, 5,
       [&] { return ValueRecord(kAlice, 7, kGroup, kLocked, 7, yes); },
       {With(derived("Meta", 0x0357), [](PostedEvent& e) { e.SubTarget = "Locked By Intruder"; })}},
      {"locked by intruder 0: nothing", {&DSDetectIntruder, &DSAddValue}, 5,
       [&] { return ValueRecord(kAlice, 7, kGroup, kLocked, 7, no); }, {}},
      {"login failed", {&DSLoginFailed}, 5, [&] { return ValueRecord(kServer, 7, kBob, kAttempts, 8, Word(3)); },
       {With(Ev("Meta", 0x0358), [](PostedEvent& e) { e.Originator = kBobName; e.OriginatorType = 1; })}},
      {"login failed of an unnamed account", {&DSLoginFailed}, 5,
       [&] { return ValueRecord(kServer, 7, kUnnamed, kAttempts, 8, Word(3)); },
       {With(Ev("Meta", 0x0358), [](PostedEvent& e) { e.Originator = ""; e.OriginatorType = 1; })}},
  };
  // In the last two cases the account whose value changed becomes the originator, and there is no
  // target: the record's perpetrator is the server, which did not try to log in itself. An account
  // without a name gives an empty originator of type 1.
  RunCases(cases, AllSwitches());
}

// ---- Debug events, dispatch and grouping ---------------------------------------------------

Bytes DebugRecord(uint32_t perpetrator) {
  return std::move(Bytes(sizeof(DebugEventRecord)).W(offsetof(DebugEventRecord, Perpetrator), perpetrator));
}

// Debug events name the perpetrator twice, as originator and as target, and ignore the verb. Their
// numbers do not follow from one formula but from three runs of types.
TEST_F(Translation, DebugEvents) {
  // The 37 debug types with their numbers, from the table.
  std::vector<std::pair<uint32_t, uint32_t>> types;
  // Types 26 to 42 take 0x0101 to 0x0111. Type 43 sends nothing and takes no number, so type 44
  // goes on with 0x0112, and type 52 ends that run at 0x011A.
  for (uint32_t t = 26; t <= 42; ++t) types.push_back({t, 0x0101 + t - 26});
  for (uint32_t t = 44; t <= 52; ++t) types.push_back({t, 0x0112 + t - 44});
  uint32_t late[] = {165, 166, 170, 175, 176, 177, 179, 183, 184, 186, 189};
  // The place in the list decides the number, not the type itself: 165 gets 0x011B and 189, the
  // eleventh, gets 0x0125.
  for (size_t i = 0; i < 11; ++i) types.push_back({late[i], 0x011B + uint32_t(i)});
  // 17 + 9 + 11 types.
  ASSERT_EQ(types.size(), 37u);
  for (auto [type, number] : types) {
    PostedEvent e = Ev("Debug", number);
    e.Severity = 8;
    e.Originator = kAliceName;
    e.OriginatorType = 1;
    e.Target = kAliceName;
    e.TargetType = 0;
    // Together with the verb 36 written at +4 below, this shows that the filter on replicated
    // events leaves debug events alone.
    DSNoReplicatedEvents = 1;
    ExpectEvents(Raise(type, DebugRecord(kAlice).W(4, 36)), {e}, "debug type " + std::to_string(type));
  }
  // For the server there is neither originator nor target, and text 1 is present but empty. Type
  // 45 is the second of its run, hence 0x0113.
  PostedEvent server = Ev("Debug", 0x0113);
  server.Severity = 8;
  server.Text1 = "";
  ExpectEvents(Raise(45, DebugRecord(kServer)), {server}, "the server");
  // A failed lookup looks different from the server: the target is an empty text and text 1 is
  // absent.
  PostedEvent unnamed = Ev("Debug", 0x0113);
  unnamed.Severity = 8;
  unnamed.Target = "";
  ExpectEvents(Raise(45, DebugRecord(kUnnamed)), {unnamed}, "unnamed");
  // Twelve bytes end before the whole perpetrator field, which then reads as 0, the number of the
  // server.
  ExpectEvents(Raise(45, Bytes(12)), {server}, "short record: perpetrator 0");
  for (uint32_t type : {22u, 23u, 24u, 25u, 43u}) ExpectEvents(Raise(type, DebugRecord(kAlice)), {}, "ignored");
}

// Sends each type from 0 to 255 through the dispatch and sorts it into one of four groups: no
// rule, a rule that stays silent, a rule whose event depends on more than this record gives, and a
// rule that must send something. A type that slips out of the dispatch turns up as the unhandled
// event.
TEST_F(Translation, DispatchOfEveryType) {
  PostedEvent unhandled;
  unhandled.Component = "Misc";
  // The upper half is 1 and not 0x000B, so this number cannot be confused with that of a
  // translated event.
  unhandled.EventID = 0x00010000;
  std::set<uint32_t> unhandledTypes = {0, 57, 58, 102, 182};
  for (uint32_t t = 190; t <= 212; ++t) unhandledTypes.insert(t);
  // Starts at 214 because 213 has a rule: it begins a transaction and sends nothing.
  for (uint32_t t = 214; t <= 255; ++t) unhandledTypes.insert(t);
  std::set<uint32_t> silent = {16, 20, 22, 23, 24, 25, 43, 158, 187, 213};
  // Types whose events need a switch or fields this record does not have.
  std::set<uint32_t> conditional = {5, 6, 21, 169, 173};
  for (uint32_t type = 0; type <= 255; ++type) {
    // Type 213 leaves a transaction open. Without this line the events of the later types would
    // carry its number as their grouping and differ from the expected one.
    TransactionID = 0;
    // A general record with every field named: every rule has something to read.
    Bytes record = GeneralRecord(kAlice, 1, {{24, 1}, {28, kBob}, {32, 0}, {36, 0}});
    std::vector<PostedEvent> got = Raise(type, record);
    if (unhandledTypes.count(type)) {
      ExpectEvents(got, {unhandled}, "type " + std::to_string(type));
    } else if (silent.count(type)) {
      ExpectEvents(got, {}, "type " + std::to_string(type));
    } else if (conditional.count(type)) {
      // An event may or may not come here; the one thing ruled out is that the type was treated as
      // unhandled.
      for (const PostedEvent& e : got) EXPECT_NE(e.EventID, 0x00010000u) << "type " << type;
    } else {
      // Checked before the loop, which would pass without looking at anything if no event had
      // come.
      EXPECT_FALSE(got.empty()) << "type " << type;
      for (const PostedEvent& e : got) EXPECT_NE(e.EventID, 0x00010000u) << "type " << type;
    }
  }
  TransactionID = 0;
  // A type far beyond the table must take the same way as an unknown small one.
  ExpectEvents(Raise(0xFFFFFFFFu, Bytes(4)), {unhandled}, "0xFFFFFFFF");
  // Shows that the unhandled event carries the current transaction number as well.
  TransactionID = 4;
  ExpectEvents(Raise(0, Bytes(0)), {With(unhandled, [](PostedEvent& e) { e.Grouping = 4; })}, "grouping");
}

// Follows the transaction number through two rounds. Type 213 takes the next number and makes it
// current, events sent after it carry that number as their grouping, and type 187 sets the current
// number back to 0. Starting from 1, the rounds use 1 and 2.
TEST_F(Translation, TransactionGrouping) {
  PostedEvent created = Ev("Object", 0x0001);
  created.Originator = kAliceName;
  created.OriginatorType = 1;
  created.Target = kBobName;
  created.TargetType = 1;
  created.SubTarget = "User";
  Bytes record = EntryRecord(kAlice, 5, kBob, kUser);
  ExpectEvents(Raise(1, record), {created}, "outside");
  ExpectEvents(Raise(213, Bytes(0)), {}, "begin");
  ExpectEvents(Raise(1, record), {With(created, [](PostedEvent& e) { e.Grouping = 1; })}, "first");
  ExpectEvents(Raise(2, record), {With(created, [](PostedEvent& e) { e.Grouping = 1; e.EventID = 0xB0002; })},
               "first again");
  ExpectEvents(Raise(187, Bytes(0)), {}, "end");
  ExpectEvents(Raise(1, record), {created}, "after");
  Raise(213, Bytes(0));
  ExpectEvents(Raise(1, record), {With(created, [](PostedEvent& e) { e.Grouping = 2; })}, "next");
  Raise(187, Bytes(0));
  // Two numbers were taken, 1 and 2, and ending a transaction gives none back.
  EXPECT_EQ(NextTransaction, 3);
}

TEST_F(Translation, TransactionNumbersAreTakenOnceEach) {
  // Eight threads begin transactions at once: each takes a number of its own.
  constexpr int kThreads = 8, kEach = 2000;
  // The threads do nothing but begin transactions, so they meet at the shared counter as often as
  // possible.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) Deliver(213, 0, nullptr, 0);
    });
  // The results may be read only once each thread has ended.
  for (std::thread& t : threads) t.join();
  // Eight times 2000 increments from 1 give 16001. If two threads read the same number, an
  // increment would be lost and the total would fall short.
  EXPECT_EQ(NextTransaction, 1 + kThreads * kEach);
  // Which thread stored its number last is open, so only the range from 1 to 16000 can be checked.
  EXPECT_GE(TransactionID, 1);
  EXPECT_LE(TransactionID, kThreads * kEach);
}

// ---- Connection state and modify lists -------------------------------------------------------

Bytes ConnRecord(uint32_t connection, uint32_t entry, uint32_t before, uint32_t after) {
  return std::move(Bytes(sizeof(ConnStateRecord))
                       .W(offsetof(ConnStateRecord, ConnectionNumber), connection)
                       .W(offsetof(ConnStateRecord, EntryID), entry)
                       .W(offsetof(ConnStateRecord, OldState), before)
                       .W(offsetof(ConnStateRecord, NewState), after));
}

// One record can give two events: the logout first, then the change of state. Each depends on its
// own switch, and the logout also on the states, as going from 5 to 3 counts and staying at 3 does
// not.
TEST_F(Translation, ConnectionState) {
  PostedEvent logout = Ev("Object", 0x0303);
  logout.Originator = kBobName;
  logout.OriginatorType = 1;
  logout.Target = kServerName;
  logout.TargetType = 1;
  logout.Text1 = "10.1.2.3";
  // Shares names and address with the logout, but its target has type 0, and value 1 and value 2
  // carry the old and the new state.
  PostedEvent state = With(logout, [](PostedEvent& e) {
    e.Component = "Agent";
    e.EventID = 0xB0347;
    e.TargetType = 0;
    e.Value1 = 5;
    e.Value2 = 3;
  });
  // A connection without an address gives an empty text 1, not an absent one, and an unnamed entry
  // an empty originator; neither keeps the event back.
  std::vector<Case> cases = {
      {"logout and state, verb test exempt", {&DSLogout, &DSChangeConnState, &DSNoReplicatedEvents}, 173,
       [] { return ConnRecord(kConnection, kBob, 5, 3).W(4, kBob); }, {logout, state}},
      {"only the logout", {&DSLogout}, 173, [] { return ConnRecord(kConnection, kBob, 5, 3); }, {logout}},
      {"not a logout", {&DSLogout}, 173, [] { return ConnRecord(kConnection, kBob, 3, 3); }, {}},
      {"state without address", {&DSChangeConnState}, 173, [] { return ConnRecord(kNoConnection, kUnnamed, 1, 2); },
       {With(state, [](PostedEvent& e) { e.Originator = ""; e.Text1 = ""; e.Value1 = 1; e.Value2 = 2; })}},
      {"neither switch", {}, 173, [] { return ConnRecord(kConnection, kBob, 5, 3); }, {}},
  };
  RunCases(cases, AllSwitches());
}

// A modification list as the host lays it out: a count, then items of a fixed size one behind the
// other. The items hold pointers to their values and the record holds a pointer to Block, so the
// values and this object must both outlive the delivery.
struct ModifyList {
  std::vector<uint8_t> Block;
  ModifyList(std::initializer_list<std::tuple<uint32_t, uint32_t, uint32_t, const void*>> items) {
    // Filled with zeros, so bytes of an item that no field covers have a known content.
    Block.assign(MODIFY_LIST_ITEMS_OFFSET + items.size() * MODIFY_LIST_ITEM_BYTES, 0);
    StoreLE32(Block.data() + offsetof(ModifyListRecord, Count), uint32_t(items.size()));
    size_t at = MODIFY_LIST_ITEMS_OFFSET;
    for (auto [attribute, modification, size, value] : items) {
      StoreLE32(Block.data() + at + offsetof(ModifyListItem, AttributeID), attribute);
      StoreLE32(Block.data() + at + offsetof(ModifyListItem, ModificationType), modification);
      StoreLE32(Block.data() + at + offsetof(ModifyListItem, ValueSize), size);
      // Copies the address of the value, not its bytes, and does so with memcpy because the item
      // is just a position in a byte block.
      memcpy(Block.data() + at + offsetof(ModifyListItem, Value), &value, sizeof value);
      at += MODIFY_LIST_ITEM_BYTES;
    }
  }
};

TEST_F(Translation, ModifyLists) {
  const std::string hello = Value16(u"hello");
  // Two sizes around the limit for data: 3072 bytes are passed on whole, while of 5000 only 3071
  // arrive.
  const std::string big(5000, 'x'), exact(3072, 'y');
  // The second item's attribute has no name, so no event is expected for it, yet the third must
  // still follow. The third is of type 1 and gives no data although it has a pointer and a size.
  ModifyList three({{kDescription, 0, uint32_t(hello.size()), hello.data()},
                    {kUnnamedSchema, 0, 4, hello.data()},
                    {kUser, 1, 4, hello.data()}});
  // Types 3 and 2 pass their data on. Type 5 has a null pointer in spite of its size of 12, and
  // type 6 has a real pointer; both must come out without data.
  ModifyList sizes({{kDescription, 3, 5000, big.data()}, {kDescription, 2, 3072, exact.data()},
                    {kDescription, 5, 12, nullptr}, {kDescription, 6, 5, big.data()}});
  PostedEvent item = Ev("Attribute", 0x0344);
  item.Originator = kAliceName;
  item.OriginatorType = 1;
  item.Target = kBobName;
  item.TargetType = 1;
  item.SubTarget = "Description";
  // What an added entry gives when there is no list: a single event whose sub-target is the fixed
  // word "Bindery".
  PostedEvent bindery = With(item, [](PostedEvent& e) { e.EventID = 0xB0343; e.SubTarget = "Bindery"; });
  // Value 1 carries the item's modification type. Data stays absent when there are no bytes, so
  // that it differs from an empty string.
  auto data = [](PostedEvent e, uint32_t modification, const std::string& bytes) {
    e.Value1 = modification;
    e.DataSize = uint32_t(bytes.size());
    if (!bytes.empty()) e.Data = bytes;
    return e;
  };
  // A record ending with a bindery name: length byte 3, "BOB", NUL.
  auto withName = [] {
    Bytes b = GeneralRecord(kAlice, 5, {{28, kBob}}, nullptr, sizeof(GeneralEventRecord) + 5);
    // The literal is split because B is a hex digit and would otherwise become part of the escape.
    // The explicit length keeps the NUL at the end.
    b.Raw(sizeof(GeneralEventRecord), std::string("\x03" "BOB\0", 5));
    return b;
  };
  // A null pointer means different things to the two types: for 169 there is nothing to report,
  // for 168 it is the bindery form, which is sent even without DSModifyEntry. Lists follow the
  // switch and give one event for each named item.
  std::vector<Case> cases = {
      {"three items, the second unnamed", {&DSModifyEntry}, 169,
       [&] { return GeneralRecord(kAlice, 7, {{28, kBob}}, three.Block.data()); },
       {data(item, 0, hello), With(data(item, 1, ""), [](PostedEvent& e) { e.SubTarget = "User"; })}},
      {"without DSModifyEntry", {}, 169, [&] { return GeneralRecord(kAlice, 7, {{28, kBob}}, three.Block.data()); }, {}},
      {"NULL list", {&DSModifyEntry}, 169, [] { return GeneralRecord(kAlice, 7, {{28, kBob}}, nullptr); }, {}},
      {"verb 36 dropped", {&DSModifyEntry, &DSNoReplicatedEvents}, 169,
       [&] { return GeneralRecord(kAlice, 36, {{28, kBob}}, three.Block.data()); }, {}},
      {"sizes: 5000 as 3071, 3072 whole, NULL value without data, type 6 without data", {&DSModifyEntry}, 169,
       [&] { return GeneralRecord(kAlice, 7, {{28, kBob}}, sizes.Block.data()); },
       {data(item, 3, big.substr(0, 3071)), data(item, 2, exact), data(item, 5, ""), data(item, 6, "")}},
      {"added entry: a list", {&DSModifyEntry}, 168,
       [&] { return GeneralRecord(kAlice, 5, {{28, kBob}}, three.Block.data()); },
       {With(data(item, 0, hello), [](PostedEvent& e) { e.EventID = 0xB0343; }),
        With(data(item, 1, ""), [](PostedEvent& e) { e.EventID = 0xB0343; e.SubTarget = "User"; })}},
      {"added entry: NULL is the bindery form, without DSModifyEntry", {}, 168,
       [] { return GeneralRecord(kAlice, 5, {{28, kBob}}, nullptr); }, {bindery}},
      {"added entry by the server: bindery form P2", {}, 168,
       [] { return GeneralRecord(kServer, 5, {{28, kBob}}, nullptr); },
       {With(bindery, [](PostedEvent& e) { e.Originator.reset(); })}},
  };
  RunCases(cases, AllSwitches());

  // The bindery name at the record's end: its pointer lies inside the record.
  Bytes named = withName();
  // The pointer has to aim into the very block that is delivered, so it is filled in after this
  // copy has been made; an address taken from the builder would lie in another buffer.
  std::vector<uint8_t> block = named.Exact();
  uint8_t* name = block.data() + sizeof(GeneralEventRecord);
  memcpy(block.data() + offsetof(GeneralEventRecord, Pointer), &name, sizeof name);
  // Delivered directly, because Raise would make a further copy and the pointer would no longer
  // lie inside the record. The last case left the switches off, and the bindery form is expected
  // all the same.
  EXPECT_EQ(Deliver(168, uint32_t(block.size()), block.data(), 0), 0);
  ExpectEvents(recordinghost::Take(), {bindery}, "bindery name");

}

// ---- General events -----------------------------------------------------------------------

// The general record of the row tests: the words at +24 to +36 name the entries
// 11 to 14 and the schema items 11 to 14, the pointer a UTF-16 text, the inline
// text from +48 is UTF-16 or 8-bit as the type reads it.
const std::vector<uint8_t> kPointerText = Text16(u"pointer text");
Bytes RowRecord(uint32_t type, uint32_t perpetrator, uint32_t verb) {
  // Each word names the entry and the schema item for its own offset: +28 holds 12, which is
  // "e28.ORG" as an entry and "s28" as a schema item. A rule that reads the wrong offset or the
  // wrong table thus shows in the event.
  Bytes b = GeneralRecord(perpetrator, verb, {{24, 11}, {28, 12}, {32, 13}, {36, 14}}, kPointerText.data());
  // Type 96 is the one row whose text inside the record is 8-bit.
  if (type == 96)
    b.Raw(offsetof(GeneralEventRecord, Inline), std::string("new.server\0", 11));
  else
    b.U16(offsetof(GeneralEventRecord, Inline), u"inline text");
  return b;
}

// Turns a term of the table into the text expected for it: E24 becomes "e24.ORG", S32 becomes
// "s32", and "-" becomes absent. A term that matches nothing stands for the empty text.
std::optional<std::string> RowTerm(const std::string& term) {
  if (term == "-") return std::nullopt;
  if (term == "RT") return "pointer text";
  if (term == "U48") return "inline text";
  if (term == "I48") return "new.server";
  if (term[0] == 'E') return "e" + term.substr(1) + ".ORG";
  if (term[0] == 'S') return "s" + term.substr(1);
  return std::string();
}

// Builds the expected event of one row for a record by alice. An originator other than P2 stays
// absent with type 0.
PostedEvent RowEvent(const GeneralCase& c) {
  PostedEvent e = Ev(c.Component.c_str(), c.Number);
  if (c.Originator == "P2") {
    e.Originator = kAliceName;
    e.OriginatorType = 1;
  }
  e.Target = RowTerm(c.Target);
  // The type follows from whether there is a target, not from its content, so an empty target
  // still has type 1.
  e.TargetType = e.Target ? 1 : 0;
  e.SubTarget = RowTerm(c.SubTarget);
  // Works out the word that RowRecord put at an offset: 32 gives 11 + (32 - 24) / 4, which is 13.
  // A column without an offset gives 0.
  auto word = [](const std::string& offset) { return offset == "-" ? 0u : 11u + (std::stoul(offset) - 24) / 4; };
  e.Value1 = word(c.Value1);
  e.Value2 = word(c.Value2);
  return e;
}

// Adds names for the numbers 11 to 14 to the common start, so that the words of RowRecord can be
// resolved.
class GeneralEvents : public Translation {
 protected:
  void SetUp() override {
    // Has to run before the names are added, because it clears the host's tables.
    Translation::SetUp();
    for (uint32_t id = 11; id <= 14; ++id) {
      // The name carries the offset at which RowRecord places the number: 11 becomes "e24.ORG" and
      // 14 becomes "e36.ORG".
      recordinghost::SetEntry(id, "e" + std::to_string(24 + 4 * (id - 11)) + ".ORG");
      recordinghost::SetSchema(id, "s" + std::to_string(24 + 4 * (id - 11)));
    }
  }
};

// Takes each row of both tables through the same checks: the plain event, the filter on verbs, the
// two perpetrators without a name, and a null pointer where the row uses the text behind it.
TEST_F(GeneralEvents, EveryRow) {
  std::vector<GeneralCase> rows = ParseRows(kGeneralRows, false);
  // These rows bring their own event numbers, as the formula does not reach beyond type 164.
  std::vector<GeneralCase> late = ParseRows(kLateRows, true);
  rows.insert(rows.end(), late.begin(), late.end());
  for (const GeneralCase& c : rows) {
    std::string name = "type " + std::to_string(c.Type);
    PostedEvent want = RowEvent(c);
    DSNoReplicatedEvents = 0;
    ExpectEvents(Raise(c.Type, RowRecord(c.Type, kAlice, 1)), {want}, name);
    // Unlike a value event, a general event gets no mark for verb 36, so the expected event is
    // unchanged.
    ExpectEvents(Raise(c.Type, RowRecord(c.Type, kAlice, 36)), {want}, name + " verb 36 kept");
    DSNoReplicatedEvents = 1;
    // The filter covers the verbs 35, 36 and 37; the next line tests 34 and 38, the neighbours on
    // both sides, which must pass.
    for (uint32_t verb : {35u, 36u, 37u}) ExpectEvents(Raise(c.Type, RowRecord(c.Type, kAlice, verb)), {}, name + " dropped");
    for (uint32_t verb : {34u, 38u}) ExpectEvents(Raise(c.Type, RowRecord(c.Type, kAlice, verb)), {want}, name + " verb");
    DSNoReplicatedEvents = 0;
    // P2: the server, and an unnamed perpetrator, give no originator with type 1.
    PostedEvent server = want;
    // Rows without an originator are the same whoever acts, so they are left as they are.
    if (c.Originator == "P2") server.Originator.reset();
    ExpectEvents(Raise(c.Type, RowRecord(c.Type, kServer, 1)), {server}, name + " by the server");
    ExpectEvents(Raise(c.Type, RowRecord(c.Type, kUnnamed, 1)), {server}, name + " unnamed perpetrator");
    // NULL at the pointer: the empty text in the record text's place.
    if (c.Target == "RT" || c.SubTarget == "RT") {
      // Built like the other records and then given a null pointer, so nothing else differs.
      Bytes null = RowRecord(c.Type, kAlice, 1).P(offsetof(GeneralEventRecord, Pointer), nullptr);
      PostedEvent empty = want;
      // The text is expected to be present and empty. The target's type therefore stays 1.
      if (c.Target == "RT") empty.Target = "";
      if (c.SubTarget == "RT") empty.SubTarget = "";
      ExpectEvents(Raise(c.Type, null), {empty}, name + " NULL pointer");
    }
  }
}

// Checks the table of the tests before trusting it as a measure, then compares the module's
// numbers with the formula. Together with twelve types that have rules of their own, the rows must
// cover 53 to 164 without gaps or repeats.
TEST_F(GeneralEvents, NumbersFollowTheFormulaAndAreUnique) {
  std::vector<GeneralCase> rows = ParseRows(kGeneralRows, false);
  std::set<uint32_t> types, numbers;
  for (const GeneralCase& c : rows) {
    // insert reports false for a type already seen, which points to the row that is listed twice.
    EXPECT_TRUE(types.insert(c.Type).second) << c.Type;
    numbers.insert(c.Number);
  }
  // With the special types, every type from 53 to 164 but 57, 58, 102 and 158.
  for (uint32_t t : {82u, 83u, 92u, 93u, 100u, 107u, 115u, 124u, 134u, 149u, 155u, 163u}) {
    EXPECT_TRUE(types.insert(t).second) << t;
    numbers.insert(GeneralNumber(t));
  }
  // From 53 to 164 there are 112 types, and four of them are left out.
  EXPECT_EQ(types.size(), 108u);
  // As many numbers as types means that no two types share one.
  EXPECT_EQ(numbers.size(), 108u);
  for (uint32_t t = 53; t <= 164; ++t)
    EXPECT_EQ(types.count(t), (t == 57 || t == 58 || t == 102 || t == 158) ? 0u : 1u) << t;
  // The edges of the formula's three ranges. After type 65 the offset changes from 52 to 51, so 65
  // gives 0x020D and 66 gives 0x020F, with 0x020E left unused. Type 100 starts again at 0x0301.
  EXPECT_EQ(GeneralNumber(53), 0x0201u);
  EXPECT_EQ(GeneralNumber(54), 0x0202u);
  EXPECT_EQ(GeneralNumber(65), 0x020Du);
  EXPECT_EQ(GeneralNumber(66), 0x020Fu);
  EXPECT_EQ(GeneralNumber(99), 0x0230u);
  EXPECT_EQ(GeneralNumber(100), 0x0301u);
  // The module gives each type the formula's number (the specials' first number).
  for (uint32_t t : types) {
    // The words are chosen for the types with several forms: 1 at +24 selects the first form of
    // type 124, and 0 at +32 the first form of type 149.
    Bytes record = GeneralRecord(kAlice, 1, {{24, 1}, {28, 12}, {32, 0}, {36, 14}});
    std::vector<PostedEvent> got = Raise(t, record);
    ASSERT_FALSE(got.empty()) << t;
    // Only the first event is compared; types 82 and 107 send two, both with the same number. For
    // 149 the given number agrees with the formula, since 149 - 99 is 50, or 0x32.
    EXPECT_EQ(got[0].EventID, 0x000B0000u | (t == 149 ? 0x0332u : GeneralNumber(t))) << t;
  }
}

// Covers the types whose events do not fit a table row: those that send two events, pick a number
// by a word of the record, take their grouping from it or treat missing texts in their own way.
TEST_F(GeneralEvents, SpecialTypes) {
  auto base = [](const char* component, uint32_t number) {
    PostedEvent e = Ev(component, number);
    e.Originator = kAliceName;
    e.OriginatorType = 1;
    return e;
  };
  // Read whole by type 115 as "xprop", but by type 155 from the second byte on as "prop".
  const std::vector<uint8_t> text8 = {'x', 'p', 'r', 'o', 'p', 0};
  // The second of the two events of type 82. The word at +28 is used twice, as the entry behind
  // the sub-target and as the bare number 12 in value 1, and the word at +32 becomes the grouping.
  PostedEvent moveStart = With(base("Object", 0x021F), [](PostedEvent& e) {
    e.Target = "e24.ORG";
    e.TargetType = 1;
    e.SubTarget = "e28.ORG";
    e.Value1 = 12;
    e.Grouping = 13;
  });
  // The first event of the pair carries the same facts in other fields: the two names as texts and
  // the originator as data. The data includes the closing NUL, so the 15 letters of alice's name
  // give a size of 16.
  PostedEvent moveStartFirst = With(moveStart, [](PostedEvent& e) {
    e.Originator.reset();
    e.OriginatorType = 0;
    e.Target.reset();
    e.TargetType = 0;
    e.SubTarget.reset();
    e.Text1 = "e24.ORG";
    e.Text2 = "e28.ORG";
    e.Data = std::string(kAliceName) + std::string(1, '\0');
    e.DataSize = uint32_t(strlen(kAliceName) + 1);
  });
  // Type 107 follows the same pattern but takes its values from +32 and +36, and the grouping
  // stays that of the open transaction, here 0.
  PostedEvent replicaType = With(moveStart, [](PostedEvent& e) {
    e.Component = "Replica";
    e.EventID = 0xB0308;
    e.Grouping = 0;
    e.Value1 = 13;
    e.Value2 = 14;
  });
  PostedEvent replicaTypeFirst = With(moveStartFirst, [](PostedEvent& e) {
    e.Component = "Replica";
    e.EventID = 0xB0308;
    e.Grouping = 0;
    e.Value1 = 13;
    e.Value2 = 14;
  });
  // The target is the server itself, and the account at +28 is the sub-target. Text 1 is the
  // address of the connection named at +12.
  PostedEvent login = With(base("Object", 0x0301), [](PostedEvent& e) {
    e.Target = kServerName;
    e.TargetType = 1;
    e.SubTarget = kBobName;
    e.Text1 = "10.1.2.3";
  });
  // Gives each record the verb 36. With DSNoReplicatedEvents off that changes nothing, and a case
  // that turns it on shows whether its type is filtered.
  auto rec = [&](uint32_t perpetrator, std::initializer_list<std::pair<size_t, uint32_t>> w,
                 const void* pointer = nullptr) {
    return GeneralRecord(perpetrator, 36, w, pointer);
  };
  // Missing texts differ by type: a null pointer leaves the sub-target absent for 115 and 155 but
  // empty for 149, and a failed attribute lookup leaves it absent for 134 but empty in the texts
  // of 93. For type 100 the words 1 and 0xFFFFFFFF and the extra argument 5 each arrive as 1,
  // while a 2 at +32 arrives as 0.
  std::vector<Case> cases = {
      {"82", {}, 82, [&] { return rec(kAlice, {{24, 11}, {28, 12}, {32, 13}}); }, {moveStartFirst, moveStart}},
      {"82 by the server", {}, 82, [&] { return rec(kServer, {{24, 11}, {28, 12}, {32, 13}}); },
       {With(moveStartFirst, [](PostedEvent& e) { e.Data.reset(); e.DataSize = 0; }),
        With(moveStart, [](PostedEvent& e) { e.Originator.reset(); })}},
      {"83 groups by +28", {}, 83, [&] { return rec(kAlice, {{24, 11}, {28, 12}}); },
       {With(base("Object", 0x0220), [](PostedEvent& e) {
         // Here the grouping comes from +28, one word earlier than for type 82, and there is just
         // one event.
         e.Target = "e24.ORG";
         e.TargetType = 1;
         e.SubTarget = "e28.ORG";
         e.Grouping = 12;
       })}},
      {"92 whatever the verb", {&DSNoReplicatedEvents}, 92, [&] { return rec(kAlice, {{24, 11}}); },
       {Ev("Partition", 0x0229)}},
      {"93 whatever the verb", {&DSNoReplicatedEvents}, 93, [&] { return rec(kAlice, {{0, 11}, {4, 12}}); },
       {With(Ev("Partition", 0x022A), [](PostedEvent& e) { e.Text1 = "e24.ORG"; e.Text2 = "s28"; })}},
      {"93 with failed lookups", {}, 93, [&] { return rec(kAlice, {{0, kUnnamed}, {4, kUnnamedSchema}}); },
       {With(Ev("Partition", 0x022A), [](PostedEvent& e) { e.Text1 = ""; e.Text2 = ""; })}},
      {"100", {}, 100, [&] { return rec(kAlice, {{12, kConnection}, {28, kBob}, {32, 1}, {36, 0xFFFFFFFF}}); },
       {With(login, [](PostedEvent& e) { e.Value1 = 1; e.Value2 = 1; e.Value3 = 1; })}, 5},
      {"100 without an address", {}, 100, [&] { return rec(kServer, {{12, kNoConnection}, {28, kBob}, {32, 2}}); },
       {With(login, [](PostedEvent& e) { e.Originator.reset(); e.Text1 = ""; })}},
      {"107", {}, 107, [&] { return rec(kAlice, {{24, 11}, {28, 12}, {32, 13}, {36, 14}}); },
       {replicaTypeFirst, replicaType}},
      {"115", {}, 115, [&] { return rec(kAlice, {{24, 11}}, text8.data()); },
       {With(base("Object", 0x0310), [](PostedEvent& e) { e.Target = "e24.ORG"; e.TargetType = 1; e.SubTarget = "xprop"; })}},
      {"115 NULL", {}, 115, [&] { return rec(kAlice, {{24, 11}}); },
       {With(base("Object", 0x0310), [](PostedEvent& e) { e.Target = "e24.ORG"; e.TargetType = 1; })}},
      {"155 skips a byte", {}, 155, [&] { return rec(kAlice, {{24, 11}, {32, 13}}, text8.data()); },
       {With(base("Bindery", 0x0338), [](PostedEvent& e) {
         // Apart from the skipped byte, the word at +32 goes out as value 1 without being looked
         // up.
         e.Target = "e24.ORG";
         e.TargetType = 1;
         e.SubTarget = "prop";
         e.Value1 = 13;
       })}},
      {"155 NULL", {}, 155, [&] { return rec(kAlice, {{24, 11}, {32, 13}}); },
       {With(base("Bindery", 0x0338), [](PostedEvent& e) { e.Target = "e24.ORG"; e.TargetType = 1; e.Value1 = 13; })}},
      {"124 with 1", {}, 124, [&] { return rec(kAlice, {{24, 1}, {28, 12}, {32, 13}, {36, 77}}); },
       {With(base("Object", 0x0319), [](PostedEvent& e) {
         // The word at +24 is no entry here but selects the form: 1 gives 0x0319 with the word at
         // +36 as value 1, and 2 gives 0x0352 without it.
         e.Target = "e28.ORG";
         e.TargetType = 1;
         e.SubTarget = "s32";
         e.Value1 = 77;
       })}},
      {"124 with 2", {}, 124, [&] { return rec(kAlice, {{24, 2}, {28, 12}, {32, 13}, {36, 77}}); },
       {With(base("Object", 0x0352), [](PostedEvent& e) { e.Target = "e28.ORG"; e.TargetType = 1; e.SubTarget = "s32"; })}},
      {"134", {}, 134, [&] { return rec(kAlice, {{24, 11}, {28, 12}}); },
       {With(base("Object", 0x0323), [](PostedEvent& e) { e.Target = "e24.ORG"; e.TargetType = 1; e.SubTarget = "s28"; })}},
      {"134 unnamed attribute: none", {}, 134, [&] { return rec(kAlice, {{24, 11}, {28, kUnnamedSchema}}); },
       {With(base("Object", 0x0323), [](PostedEvent& e) { e.Target = "e24.ORG"; e.TargetType = 1; })}},
      {"149 with 0", {}, 149, [&] { return rec(kAlice, {{24, 11}, {28, 12}, {32, 0}}, kPointerText.data()); },
       {With(base("Partition", 0x0332), [](PostedEvent& e) { e.Target = "e24.ORG"; e.TargetType = 1; e.SubTarget = "pointer text"; })}},
      {"149 with 5", {}, 149, [&] { return rec(kAlice, {{24, 11}, {28, 12}, {32, 5}}, kPointerText.data()); },
       {With(base("Partition", 0x0353), [](PostedEvent& e) { e.Target = "e28.ORG"; e.TargetType = 1; e.SubTarget = "pointer text"; })}},
      {"149 NULL", {}, 149, [&] { return rec(kAlice, {{24, 11}, {28, 12}, {32, 0}}); },
       {With(base("Partition", 0x0332), [](PostedEvent& e) { e.Target = "e24.ORG"; e.TargetType = 1; e.SubTarget = ""; })}},
      {"163", {}, 163, [&] { return rec(kAlice, {{24, 11}, {28, 12}}, kPointerText.data()); },
       {With(base("Agent", 0x0340), [](PostedEvent& e) { e.Target = ""; e.TargetType = 1; e.SubTarget = ""; })}},
      {"59 unnamed target", {}, 59, [&] { return rec(kAlice, {{24, kUnnamed}, {28, 12}}); },
       {With(base("Object", 0x0207), [](PostedEvent& e) { e.Target = ""; e.TargetType = 1; e.SubTarget = "e28.ORG"; })}},
  };
  for (uint32_t which : {1u, 2u, 3u, 4u, 5u, 0u}) {
    // The first four forms have consecutive numbers: 1 gives 0x034A and 4 gives 0x034D.
    PostedEvent e = With(base("Partition", 0x034A + which - 1), [](PostedEvent& e) {
      e.Target = "e28.ORG";
      e.TargetType = 1;
      e.SubTarget = "e32.ORG";
    });
    // The second form has no sub-target, although the record names an entry there.
    if (which == 2) e.SubTarget.reset();
    std::vector<PostedEvent> want;
    // For 5 and 0 the list stays empty: a word outside 1 to 4 sends nothing, not even the
    // unhandled event.
    if (which >= 1 && which <= 4) want.push_back(e);
    // The word is captured by value because the record is built later, in RunCases, when the loop
    // variable no longer exists.
    cases.push_back({"180 with " + std::to_string(which), {}, 180,
                     [&, which] { return rec(kAlice, {{24, which}, {28, 12}, {32, 13}}); }, want});
  }
  cases.push_back({"180 verb 36 dropped", {&DSNoReplicatedEvents}, 180,
                   [&] { return rec(kAlice, {{24, 1}, {28, 12}, {32, 13}}); }, {}});
  RunCases(cases, AllSwitches());
}

// ---- Bounds ----------------------------------------------------------------------------------

TEST_F(GeneralEvents, TextsAreCutAtWholeCharactersWithinTheirBuffers) {
  // 300 three-byte characters: 900 bytes, cut to 255 characters (765 bytes).
  std::u16string long16(300, u'\u20AC');
  // 255 times three bytes is 765, the longest form expected of the 300 characters.
  std::string cut3;
  for (int i = 0; i < 255; ++i) cut3 += "\xE2\x82\xAC";
  std::vector<uint8_t> pointerText = Text16(long16);
  // Behind the pointer (116: record text as target).
  PostedEvent defined = Ev("Schema", 0x0311);
  defined.Originator = kAliceName;
  defined.OriginatorType = 1;
  defined.Target = cut3;
  defined.TargetType = 1;
  ExpectEvents(Raise(116, GeneralRecord(kAlice, 1, {}, pointerText.data())), {defined}, "record text");
  // Inside the record (68: UTF-16 from +48), the record holding all 300.
  size_t inline16 = offsetof(GeneralEventRecord, Inline) + 2 * long16.size();
  // Two more bytes hold the zero unit, so the whole text fits the record and the cut is due to its
  // length alone.
  ExpectEvents(Raise(68, GeneralRecord(kAlice, 1, {}, nullptr, inline16 + 2).U16(offsetof(GeneralEventRecord, Inline), long16)),
               {With(defined, [](PostedEvent& e) { e.EventID = 0xB0211; })}, "inline UTF-16");
  // Without a zero unit up to the record's end, and a last odd byte.
  Bytes noZero = GeneralRecord(kAlice, 1, {}, nullptr, offsetof(GeneralEventRecord, Inline) + 7);
  // Seven bytes are three units and half of a fourth. The half cannot be read as a unit and must
  // not appear, which leaves "abc".
  noZero.Raw(offsetof(GeneralEventRecord, Inline), std::string("a\0b\0c\0d", 7));
  ExpectEvents(Raise(68, noZero), {With(defined, [](PostedEvent& e) { e.EventID = 0xB0211; e.Target = "abc"; })},
               "inline UTF-16 to the record's end");
  // 8-bit texts: 400 two-byte characters behind the pointer (115) and inside
  // the record (96), cut at 383 characters (766 bytes); 155 skips the first byte.
  std::string e2;
  for (int i = 0; i < 400; ++i) e2 += "\xC3\xA9";
  std::vector<uint8_t> text8(e2.begin(), e2.end());
  text8.push_back(0);
  // 383 characters of two bytes. One more byte would split a character, so the cut falls at the
  // even number.
  std::string cut2 = e2.substr(0, 766);
  PostedEvent restored = With(Ev("Object", 0x0310), [&](PostedEvent& e) {
    e.Originator = kAliceName;
    e.OriginatorType = 1;
    e.Target = "e24.ORG";
    e.TargetType = 1;
    e.SubTarget = cut2;
  });
  ExpectEvents(Raise(115, GeneralRecord(kAlice, 1, {{24, 11}}, text8.data())), {restored}, "8-bit behind the pointer");
  std::vector<uint8_t> skipped(text8);
  // The extra byte is the one type 155 skips, so the text that remains is cut at the same place as
  // for type 115.
  skipped.insert(skipped.begin(), 'x');
  ExpectEvents(Raise(155, GeneralRecord(kAlice, 1, {{24, 11}}, skipped.data())),
               {With(restored, [](PostedEvent& e) { e.Component = "Bindery"; e.EventID = 0xB0338; })}, "155");
  PostedEvent renamed = With(Ev("Partition", 0x022D), [&](PostedEvent& e) {
    e.Originator = kAliceName;
    e.OriginatorType = 1;
    e.Target = cut2;
    e.TargetType = 1;
  });
  // 800 bytes of text with no NUL after them: the reading has to stop both at the end of the
  // record and at the limit for the text.
  Bytes server8 = GeneralRecord(kAlice, 1, {}, nullptr, offsetof(GeneralEventRecord, Inline) + e2.size());
  server8.Raw(offsetof(GeneralEventRecord, Inline), e2);  // no NUL up to the end
  ExpectEvents(Raise(96, server8), {renamed}, "8-bit inside the record");
  Bytes short8 = GeneralRecord(kAlice, 1, {}, nullptr, offsetof(GeneralEventRecord, Inline) + 5);
  // The last byte begins a two-byte character whose second byte is missing. It is dropped, so that
  // the event holds valid UTF-8.
  short8.Raw(offsetof(GeneralEventRecord, Inline), "ab\xC3\xA9\xC3");  // ends inside a character
  ExpectEvents(Raise(96, short8), {With(renamed, [](PostedEvent& e) { e.Target = "ab\xC3\xA9"; })},
               "8-bit to the record's end");
  // The record ends with the fourth letter of the name, so here too its size has to end the text.
  Bytes module = Bytes(offsetof(ModuleStateRecord, Name) + 4).W(offsetof(ModuleStateRecord, Flags), 0x0200);
  module.Raw(offsetof(ModuleStateRecord, Name), "quil");
  ExpectEvents(Raise(21, module), {With(Ev("Agent", 0x0014), [](PostedEvent& e) { e.Target = "quil"; })},
               "module name to the record's end");
}

TEST_F(GeneralEvents, LongestNamesArriveWhole) {
  // Names of 255 units of three-byte characters: 765 bytes each.
  std::u16string name(255, u'\u20AC');
  std::string utf8;
  for (int i = 0; i < 255; ++i) utf8 += "\xE2\x82\xAC";
  // Replaces the names set before, also alice's, so originator, target and sub-target are at full
  // length in the same event. SetEntry16 takes the units as they are, without a way through UTF-8.
  for (uint32_t id : {kAlice, 11u, 12u}) recordinghost::SetEntry16(id, name);
  PostedEvent e = Ev("Object", 0x0207);
  e.Originator = utf8;
  e.OriginatorType = 1;
  e.Target = utf8;
  e.TargetType = 1;
  e.SubTarget = utf8;
  ExpectEvents(Raise(59, GeneralRecord(kAlice, 1, {{24, 11}, {28, 12}})), {e}, "59");
  // The first event of type 82 puts a long name into the data as well, where the closing NUL makes
  // it 766 bytes. The record has no word at +32, so the grouping is 0.
  PostedEvent first = Ev("Object", 0x021F);
  first.Text1 = utf8;
  first.Text2 = utf8;
  first.Data = utf8 + std::string(1, '\0');
  first.DataSize = 766;
  first.Value1 = 12;
  std::vector<PostedEvent> got = Raise(82, GeneralRecord(kAlice, 1, {{24, 11}, {28, 12}}));
  // Guards the access to the first event below.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], first) << Describe(got[0]);
}

TEST_F(Translation, RecordsShorterThanTheirFields) {
  // Each family with a record of 2 bytes: every field reads as absent, and the
  // events are those of a perpetrator 0 (the server) and entries 0 (unnamed).
  PostedEvent created = Ev("Object", 0x0001);
  // Entry events follow P1, so the missing perpetrator gives originator type 0; the rename below
  // follows P2 and keeps type 1.
  created.Target = "";
  created.TargetType = 1;
  created.SubTarget = "";
  ExpectEvents(Raise(1, Bytes(2)), {created}, "entry");
  PostedEvent renamed = Ev("Object", 0x0003);
  renamed.OriginatorType = 1;
  renamed.Target = "";
  renamed.TargetType = 1;
  renamed.SubTarget = "";
  ExpectEvents(Raise(3, Bytes(2)), {renamed}, "move");
  // With 40 bytes some fields are there but zero, and the event must be the same as when they are
  // missing.
  ExpectEvents(Raise(3, Bytes(40)),
               {renamed}, "move without its second pointer");
  PostedEvent bindery = Ev("Bindery", 0x000B);
  bindery.Target = "";
  bindery.TargetType = 1;
  ExpectEvents(Raise(10, Bytes(2)), {bindery}, "bindery");
  PostedEvent connection = Ev("Connection", 0x000F);
  // The MIME type is set even though no address follows.
  connection.MimeType = 0x7530;
  ExpectEvents(Raise(17, Bytes(2)), {connection}, "address");
  // Without the flags word the flags read as 0, for which no module event is sent.
  ExpectEvents(Raise(21, Bytes(2)), {}, "module state");
  PostedEvent debug = Ev("Debug", 0x0101);
  debug.Severity = 8;
  // The present but empty text is the mark of the server in debug events, to which a missing
  // perpetrator leads.
  debug.Text1 = "";
  ExpectEvents(Raise(26, Bytes(2)), {debug}, "debug");
  PostedEvent general = Ev("Object", 0x0207);
  general.OriginatorType = 1;
  general.Target = "";
  general.TargetType = 1;
  general.SubTarget = "";
  ExpectEvents(Raise(59, Bytes(2)), {general}, "general");
  // Turned on so that the missing pointer alone decides: type 168 must still fall back to the
  // bindery form, and type 169 must stay silent for lack of a list.
  DSModifyEntry = 1;
  PostedEvent added = With(general, [](PostedEvent& e) { e.Component = "Attribute"; e.EventID = 0xB0343; e.SubTarget = "Bindery"; });
  ExpectEvents(Raise(168, Bytes(2)), {added}, "added entry without its pointer: the bindery form");
  ExpectEvents(Raise(169, Bytes(2)), {}, "modify list without its pointer");
  // Both events are allowed, but the two states read as 0, which is no logout, so only the change
  // of state is expected.
  DSLogout = DSChangeConnState = 1;
  PostedEvent state = Ev("Agent", 0x0347);
  state.Originator = "";
  state.OriginatorType = 1;
  // The server's name comes from ServerDN and not from the record, so it is there even when the
  // record is too short for anything else.
  state.Target = kServerName;
  state.Text1 = "";
  ExpectEvents(Raise(173, Bytes(2)), {state}, "connection state");
  ExpectEvents(Raise(100, Bytes(2)),
               {With(Ev("Object", 0x0301), [](PostedEvent& e) {
                 // The absent perpetrator counts as the server under P2: no originator, but type
                 // 1. Account and address cannot be found and become empty texts.
                 e.OriginatorType = 1;
                 e.Target = kServerName;
                 e.TargetType = 1;
                 e.SubTarget = "";
                 e.Text1 = "";
               })},
               "login");
}

}  // namespace
