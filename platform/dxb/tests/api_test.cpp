// The C interface against a real store: reads, writes, value order, names,
// enumeration, schema errors, passwords and rights, each through libdxb.so as
// tessald, tesscfg and the drivers call it.
#include <string.h>

#include <string>
#include <vector>

#include "testsupport.h"

namespace dxbtest {
namespace {

using Strings = std::vector<std::string>;

// ---- Reads and writes ------------------------------------------------------

TEST_F(DirectoryTest, ReadGivesTheValuesInTheirWrittenOrder) {
  // The fixture's two values come back in an order that sorting would reverse: "Secure:" sorts
  // before "ServerPort:300", because 'c' comes before 'r'. A store that sorted its values would
  // fail here.
  DXBValueStruct* l = List(logger_);
  ASSERT_EQ(DXBRead(kLogger, "TAuditConfiguration", l), 2);
  EXPECT_EQ(Values(l), (Strings{"ServerPort:300", "Secure:"}));
  EXPECT_EQ(l->LastError, DXB_OK);
}

// One row of the write table. Behaviour becomes the failure trace, and Written is both the list to
// write and the exact list a read must give back, in the same order.
struct WriteCase {
  const char* Behaviour;
  Strings Written;
};

// The rows run in sequence against the same attribute of the same object, so each write also has
// to remove what the row before it left. Row two holds "a" twice, which shows that duplicates are
// neither merged nor refused. The last row is the longest text that fits: DXB_VALUE_BYTES - 1
// characters and the terminating zero.
const WriteCase kWritesReplaceEveryValue[] = {
    {"one value", {"ServerPort:289"}},
    {"order kept, not sorted", {"z", "a", "m", "a"}},
    {"empty values kept", {"", "x", ""}},
    {"bytes kept", {"line\nbreak\ttab \"quote\" ^caret\\backslash", "\xC3\xA9t\xC3\xA9"}},
    {"a long value", {std::string(DXB_VALUE_BYTES - 1, 'v')}},
};

// The administrator writes through one list and the logging server reads through another. The
// compared values therefore come out of the store and are not leftovers in the writer's list.
TEST_F(DirectoryTest, WritesReplaceEveryValue) {
  DXBValueStruct* w = List(admin_);
  DXBValueStruct* r = List(logger_);
  for (const WriteCase& c : kWritesReplaceEveryValue) {
    SCOPED_TRACE(c.Behaviour);
    SetValues(w, c.Written);
    // A write returns 1 for success, however many values the list holds, while a read returns the
    // number of values. For {"z", "a", "m", "a"} the write gives 1 and the read below gives 4.
    ASSERT_EQ(DXBWrite(kLogger, "TAuditConfiguration", w), 1) << w->LastError;
    EXPECT_EQ(DXBRead(kLogger, "TAuditConfiguration", r), int(c.Written.size()));
    EXPECT_EQ(Values(r), c.Written);
  }
  // An empty list removes the values: a read finds none, and says why.
  DXBFreeValues(w);
  ASSERT_EQ(DXBWrite(kLogger, "TAuditConfiguration", w), 1);
  // A read returns 0 both when it finds nothing and when it fails, so callers have to look at
  // LastError to tell an attribute without values from a refusal or a bad name.
  EXPECT_EQ(DXBRead(kLogger, "TAuditConfiguration", r), 0);
  EXPECT_EQ(r->Count, 0u);
  EXPECT_EQ(r->LastError, DXB_ERR_NO_SUCH_VALUE);
}

TEST_F(DirectoryTest, ReadEmptiesTheListEvenWhenItFindsNothing) {
  DXBValueStruct* l = List(logger_);
  // The value put in by hand makes the list non-empty before the read. Without it, a read that
  // forgot to clear the list would still show a count of 0.
  ASSERT_EQ(DXBAddValue("stale", l), 1);
  EXPECT_EQ(DXBRead(kLogger, "TAuditDisabled", l), 0);
  EXPECT_EQ(l->Count, 0u);
  // Two reads on one list: the second gives only its own values.
  ASSERT_EQ(DXBRead(kLogger, "TAuditConfiguration", l), 2);
  // The first read left two values and this one finds one. A read that appended would leave three
  // in the list, and the comparison below would fail.
  ASSERT_EQ(DXBRead(kFileChannel, "TAuditDriverName", l), 1);
  EXPECT_EQ(Values(l), (Strings{"chvfile"}));
}

TEST_F(DirectoryTest, CallersMayChangeValueBytesInPlace) {
  // The log-schema table parses values in place.
  DXBValueStruct* l = List(logger_);
  ASSERT_EQ(DXBRead(kLogger, "TAuditConfiguration", l), 2);
  // "Server" is six characters long, so index 6 is the 'P' of "ServerPort:300". A zero there cuts
  // the text to "Server", as a parser that splits a value in place would do.
  l->Values[0][6] = '\0';
  EXPECT_STREQ(l->Values[0], "Server");
  // Reading again brings back the full text, so the edit touched only the list's own memory and
  // not the stored value.
  ASSERT_EQ(DXBRead(kLogger, "TAuditConfiguration", l), 2);
  EXPECT_STREQ(l->Values[0], "ServerPort:300");
}

// A refused value returns 0 and leaves the list as it was, which the count of 0 after two refusals
// confirms. The limit includes the terminating zero: DXB_VALUE_BYTES - 1 characters are accepted
// in the write table, and one more is refused here.
TEST_F(DirectoryTest, AddValueRefusesWhatItCannotHold) {
  DXBValueStruct* l = List(logger_);
  EXPECT_EQ(DXBAddValue(nullptr, l), 0);
  EXPECT_EQ(l->LastError, DXB_ERR_INVALID_REQUEST);
  EXPECT_EQ(DXBAddValue(std::string(DXB_VALUE_BYTES, 'v').c_str(), l), 0);
  EXPECT_EQ(l->Count, 0u);
  // Without a list there is nowhere to put an error code, so the return value is the only sign of
  // failure. The call must still return and not follow the null pointer.
  EXPECT_EQ(DXBAddValue(nullptr, nullptr), 0);
}

TEST_F(DirectoryTest, NamesAndAttributesIgnoreLetterCase) {
  DXBValueStruct* l = List(logger_);
  // The object name and the attribute name are both given in another letter case, and the two
  // values are still found. Lookup has to fold case in each component of the name as well as in
  // the schema.
  EXPECT_EQ(DXBRead("\\t1\\LOGGING SERVICES\\srv1 logging server", "tauditconfiguration", l), 2);
  char cls[DXB_CLASS_NAME_BYTES], full[DXB_NAME_BYTES];
  // The null argument is an output that the caller does not want. The full name comes back in its
  // stored spelling and not as it was typed, so callers can use it as the canonical form.
  ASSERT_EQ(DXBGetObjectDetails("\\t1\\logging services", cls, nullptr, full, l), 1);
  EXPECT_STREQ(cls, "TAuditServices");
  EXPECT_STREQ(full, kServices);
}

// ---- Names -------------------------------------------------------------------

struct NameCase {
  // Used as the trace text, so a failing row can be told apart from the others in the same loop.
  const char* Behaviour;
  const char* Context;  // the list's context, or NULL for the root
  // NULL stands for the overlong name, which the test builds at run time because its length
  // depends on DXB_NAME_BYTES.
  const char* Name;
  const char* Resolved;  // the object found, or NULL
  // Checked for rows that resolve too, where it is DXB_OK, so a successful lookup must also leave
  // the list without an error.
  int Error;
};

// A leading backslash makes a name absolute, and its first component must then be the tree. Other
// names are appended to the context, or to the root without one: "ORG\SRV1" gives \T1\ORG\SRV1,
// and "SRV1" gives the same object under the context \T1\ORG. A malformed name, a foreign tree and
// a missing object report three different codes.
const NameCase kNamesResolve[] = {
    {"absolute", nullptr, "\\T1\\ORG\\SRV1", kServer, DXB_OK},
    {"relative to the root", nullptr, "ORG\\SRV1", kServer, DXB_OK},
    {"relative to the context", "\\T1\\ORG", "SRV1", kServer, DXB_OK},
    {"a relative context", "ORG", "SRV1", kServer, DXB_OK},
    {"dot is the context", "\\T1\\ORG", ".", "\\T1\\ORG", DXB_OK},
    {"dot without context is the root", nullptr, ".", "\\T1", DXB_OK},
    {"the root", nullptr, "\\T1", "\\T1", DXB_OK},
    {"the root with a trailing backslash", nullptr, "\\T1\\", "\\T1", DXB_OK},
    {"stored spelling comes back", nullptr, "\\t1\\org\\srv1", kServer, DXB_OK},
    {"absolute ignores the context", "\\T1\\ORG", "\\T1\\Logging Services", kServices, DXB_OK},
    {"no such object", nullptr, "ORG\\Nobody", nullptr, DXB_ERR_NO_SUCH_ENTRY},
    {"another tree", nullptr, "\\T2\\ORG", nullptr, DXB_ERR_DIFFERENT_TREE},
    {"empty component", nullptr, "ORG\\\\SRV1", nullptr, DXB_ERR_ILLEGAL_NAME},
    {"empty name", nullptr, "", nullptr, DXB_ERR_ILLEGAL_NAME},
    {"dot dot", "\\T1\\ORG", "..", nullptr, DXB_ERR_ILLEGAL_NAME},
    {"control character", nullptr, "ORG\\SR\x01V1", nullptr, DXB_ERR_ILLEGAL_NAME},
    {"a lone backslash", nullptr, "\\", nullptr, DXB_ERR_ILLEGAL_NAME},
    {"too long", nullptr, nullptr, nullptr, DXB_ERR_ILLEGAL_NAME},
};

TEST_F(DirectoryTest, NamesResolveAgainstTheListContext) {
  std::string tooLong = "\\T1\\" + std::string(DXB_NAME_BYTES, 'n');
  for (const NameCase& c : kNamesResolve) {
    SCOPED_TRACE(c.Behaviour);
    // Each row takes a new list because the context is given when the list is made. The context
    // may itself be relative, as in the row that uses "ORG".
    DXBValueStruct* l = List(anonymous_, c.Context);
    const char* name = c.Name ? c.Name : tooLong.c_str();
    char full[DXB_NAME_BYTES] = "";
    int found = DXBGetObjectDetails(name, nullptr, nullptr, full, l);
    EXPECT_EQ(found, c.Resolved ? 1 : 0);
    EXPECT_EQ(l->LastError, c.Error);
    // DXBIsObject must agree with DXBGetObjectDetails on the same name, so the two calls cannot
    // drift apart in how they resolve it.
    EXPECT_EQ(DXBIsObject(name, l), c.Resolved ? 1 : 0);
    if (c.Resolved) {
      EXPECT_STREQ(full, c.Resolved);
    }
  }
}

// Setting a context resolves the new name against the current one, and a failure leaves the
// current one in place. The steps build on each other: root to Logging Services, then down to
// Channels, then a failed step that must not move it.
TEST_F(DirectoryTest, SetValueStructContextNeedsAnExistingObject) {
  DXBValueStruct* l = List(admin_);
  ASSERT_EQ(DXBSetValueStructContext("logging services", l), 1);
  EXPECT_STREQ(l->NameContext, kServices);
  ASSERT_EQ(DXBSetValueStructContext("Channels", l), 1);  // relative to the current one
  EXPECT_STREQ(l->NameContext, kChannels);
  EXPECT_EQ(DXBSetValueStructContext("Nowhere", l), 0);
  EXPECT_EQ(l->LastError, DXB_ERR_NO_SUCH_ENTRY);
  EXPECT_STREQ(l->NameContext, kChannels);
  // Shared lists take the context along.
  DXBValueStruct* shared = DXBShareContext(l);
  ASSERT_NE(shared, nullptr);
  // "File" exists only below Channels, so finding it by this short name proves that the shared
  // list took over the context and did not start at the root.
  EXPECT_EQ(DXBIsObject("File", shared), 1);
  // A list from DXBShareContext is destroyed here by the test itself, separately from the list it
  // was made from.
  DXBDestroyValueStruct(shared);
  // A null name takes the context away again, and later relative names start at the root.
  // NameContext is then null, not the root's name.
  ASSERT_EQ(DXBSetValueStructContext(nullptr, l), 1);
  EXPECT_EQ(l->NameContext, nullptr);
}

TEST_F(DirectoryTest, NameValuesAreStoredAbsolute) {
  // tesscfg writes "." and names relative to the list's context.
  DXBValueStruct* l = List(admin_, kLogger);
  // Two of these values are good and one holds a ".." component. A single bad value fails the
  // whole write, with a syntax error and not the illegal-name code that a bad object name gives.
  SetValues(l, {"\\T1\\Logging Services\\Channels", ".", "..\\x"});
  EXPECT_EQ(DXBWriteDN(".", "TAuditChannelContainers", l), 0);
  EXPECT_EQ(l->LastError, DXB_ERR_SYNTAX_VIOLATION);
  // The three forms are an absolute name in another case, the context itself, and a name below the
  // context. The last becomes kLogger\Channels\File, an object that the enumeration table does not
  // list, so a stored name need not belong to an existing object.
  SetValues(l, {"\\t1\\Logging Services\\Channels", ".", "Channels\\File"});
  ASSERT_EQ(DXBWriteDN(".", "TAuditChannelContainers", l), 1) << l->LastError;
  ASSERT_EQ(DXBReadDN(kLogger, "TAuditChannelContainers", l), 3);
  EXPECT_EQ(Values(l), (Strings{"\\T1\\Logging Services\\Channels", kLogger,
                                std::string(kLogger) + "\\Channels\\File"}));
  // Plain DXBRead of a name-syntax attribute gives the same names (tessald
  // reads the container lists this way), and so do the typed writes.
  DXBValueStruct* r = List(logger_);
  EXPECT_EQ(DXBRead(kLogger, "TAuditChannelContainers", r), 3);
  SetValues(l, {"Channels"});
  ASSERT_EQ(DXBWriteTyped(".", "TAuditChannelContainers", DXB_TYPED_TEXT, l), 1);
  // The reading list has no context of its own. It still gets kLogger\Channels, so the name was
  // made absolute when it was written and not when it was read.
  EXPECT_EQ(DXBRead(kLogger, "TAuditChannelContainers", r), 1);
  EXPECT_EQ(Values(r), (Strings{std::string(kLogger) + "\\Channels"}));
  // The server object's link, written relative in the fixture.
  EXPECT_EQ(DXBReadDN(kServer, "TAuditLoggingServer", r), 1);
  EXPECT_EQ(Values(r), (Strings{kLogger}));
}

// The tree buffer is required, while the server buffer and the list are optional. Without a list
// the call still succeeds, and a null tree buffer is refused as an invalid request.
TEST_F(DirectoryTest, GetServerInfoGivesTheServerAndTheTree) {
  char server[DXB_SERVER_NAME_BYTES], tree[DXB_TREE_NAME_BYTES];
  ASSERT_EQ(DXBGetServerInfo(server, tree, nullptr), 1);
  EXPECT_STREQ(server, kServer);
  EXPECT_STREQ(tree, "T1");
  DXBValueStruct* l = List(anonymous_);
  ASSERT_EQ(DXBGetServerInfo(nullptr, tree, l), 1);
  EXPECT_STREQ(tree, "T1");
  EXPECT_EQ(DXBGetServerInfo(server, nullptr, l), 0);
  EXPECT_EQ(l->LastError, DXB_ERR_INVALID_REQUEST);
}

// ---- Enumeration ---------------------------------------------------------

struct EnumerationCase {
  // One table serves both ways to enumerate. Names is expected from both, while Classes is
  // compared only in the one-by-one walk, which reports the class of each object.
  const char* Behaviour;
  const char* Container;
  const char* Class;
  unsigned Flags;
  // Full names in the order the objects are listed. An empty list covers both "nothing there" and
  // "failed", and Error tells the two apart.
  Strings Names;
  Strings Classes;
  int Error;
};

// A class filter matches through the superclass chain and not by the start of the name:
// TAuditChannel finds the TAuditFile object but not the TAuditChannelContainer above it. Without
// DXB_ENUM_SUBTREE the same filter finds nothing, because the file channel stands two levels below
// the services container.
const EnumerationCase kEnumerationsList[] = {
    {"any class, creation order", kServices, nullptr, 0,
     {kLogger, kChannels}, {"TAuditServer", "TAuditChannelContainer"}, DXB_OK},
    {"one class", kServices, "TAuditChannelContainer", 0, {kChannels}, {"TAuditChannelContainer"}, DXB_OK},
    {"class in another case", kServices, "tauditserver", 0, {kLogger}, {"TAuditServer"}, DXB_OK},
    {"only the children", kServices, "TAuditChannel", 0, {}, {}, DXB_OK},
    {"the subtree, subclasses included", kServices, "TAuditChannel", DXB_ENUM_SUBTREE,
     {kFileChannel}, {"TAuditFile"}, DXB_OK},
    {"the whole subtree", kServices, nullptr, DXB_ENUM_SUBTREE,
     {kLogger, kChannels, kFileChannel}, {"TAuditServer", "TAuditChannelContainer", "TAuditFile"}, DXB_OK},
    {"relative container", "Logging Services\\Channels", nullptr, 0, {kFileChannel}, {"TAuditFile"}, DXB_OK},
    {"a leaf has no objects", kFileChannel, nullptr, 0, {}, {}, DXB_OK},
    {"unknown class", kServices, "NoSuchClass", 0, {}, {}, DXB_ERR_NO_SUCH_CLASS},
    {"no such container", "\\T1\\Nowhere", nullptr, 0, {}, {}, DXB_ERR_NO_SUCH_ENTRY},
};

TEST_F(DirectoryTest, EnumerateObjectsListsTheContainer) {
  // The list is shared by all rows, so a row that finds nothing or fails must also clear the names
  // of the row before it. The last two rows rely on this rule for failures.
  DXBValueStruct* l = List(logger_);
  for (const EnumerationCase& c : kEnumerationsList) {
    SCOPED_TRACE(c.Behaviour);
    EXPECT_EQ(DXBEnumerateObjects(c.Container, c.Class, c.Flags, l), int(c.Names.size()));
    EXPECT_EQ(Values(l), c.Names);
    EXPECT_EQ(l->LastError, c.Error);
  }
}

TEST_F(DirectoryTest, EnumerateObjectsExWalksOneByOne) {
  DXBValueStruct* l = List(logger_);
  for (const EnumerationCase& c : kEnumerationsList) {
    SCOPED_TRACE(c.Behaviour);
    // A new enumeration for each row starts the walk from the beginning, whatever position the
    // previous row ended in.
    DXBEnumStruct* e = DXBCreateEnumStruct(l);
    ASSERT_NE(e, nullptr);
    Strings names, classes;
    char cls[DXB_CLASS_NAME_BYTES];
    // The walk returns null at its end and also on an error, so the loop cannot tell the two
    // apart. LastError is checked straight after it, before another call can overwrite it.
    while (const char* name = DXBEnumerateObjectsEx(c.Container, c.Class, c.Flags, cls, e, l)) {
      names.emplace_back(name);
      classes.emplace_back(cls);
      // The longest expected result has three names. The bound turns a walk that does not end into
      // a test failure instead of a hang.
      ASSERT_LE(names.size(), 10u);
    }
    EXPECT_EQ(l->LastError, c.Error);
    EXPECT_EQ(names, c.Names);
    EXPECT_EQ(classes, c.Classes);
    // After the last object the walk stays at its end.
    EXPECT_EQ(DXBEnumerateObjectsEx(c.Container, c.Class, c.Flags, nullptr, e, l), nullptr);
    EXPECT_EQ(DXBDestroyEnumStruct(e, l), 1);
  }
}

// The position is kept in the enumeration struct, together with the arguments that started it.
// Repeating the same arguments continues the walk, and changing them begins another, even after
// the first has reached its end.
TEST_F(DirectoryTest, EnumerationWalksASnapshotAndRestartsForNewArguments) {
  DXBValueStruct* l = List(admin_);
  DXBEnumStruct* e = DXBCreateEnumStruct(l);
  ASSERT_STREQ(DXBEnumerateObjectsEx(kServices, nullptr, 0, nullptr, e, l), kLogger);
  // An object made during the walk does not change it.
  ASSERT_EQ(DXBCreateObject("\\T1\\Logging Services\\Late", "TAuditChannelContainer", nullptr,
                            nullptr, l), 1);
  // After kLogger comes kChannels and then the end, although the container now holds a third
  // object. A walk that read the store live would return "Late" as well.
  EXPECT_STREQ(DXBEnumerateObjectsEx(kServices, nullptr, 0, nullptr, e, l), kChannels);
  EXPECT_EQ(DXBEnumerateObjectsEx(kServices, nullptr, 0, nullptr, e, l), nullptr);
  // Another container starts a new walk.
  EXPECT_STREQ(DXBEnumerateObjectsEx(kChannels, nullptr, 0, nullptr, e, l), kFileChannel);
  // An enumeration belongs to its list's context.
  DXBValueStruct* foreign = List(logger_);
  // The enumeration was created for the administrator's list, and this list belongs to another
  // login. The code for an invalid iteration keeps this apart from an ordinary end of the walk.
  EXPECT_EQ(DXBEnumerateObjectsEx(kServices, nullptr, 0, nullptr, e, foreign), nullptr);
  EXPECT_EQ(foreign->LastError, DXB_ERR_INVALID_ITERATION);
  DXBDestroyEnumStruct(e, l);
}

// ---- Schema and structure --------------------------------------------------

TEST_F(DirectoryTest, DuplicateDefinitionsReportTheirCodes) {
  DXBValueStruct* l = List(admin_);
  SharedList super(l, {"Top"}), naming(l, {"CN"});

  EXPECT_EQ(DXBDefineAttribute("TAuditDisabled", "2.16.840.1.417302.1.347.4.99", 'S', 0, 1, 0, l), 0);
  EXPECT_EQ(l->LastError, DXB_ERR_ATTRIBUTE_ALREADY_EXISTS);
  // The name is new, so only the identifier can be the cause of this refusal.
  EXPECT_EQ(DXBDefineAttribute("taudittest", "2.16.840.1.417302.1.347.4.77", 'S', 0, 1, 0, l), 0);
  EXPECT_EQ(l->LastError, DXB_ERR_ATTRIBUTE_ALREADY_EXISTS) << "the identifier is in use";
  EXPECT_EQ(DXBDefineClass("TAuditFile", "", 0, super, nullptr, naming, naming, nullptr, l), 0);
  EXPECT_EQ(l->LastError, DXB_ERR_CLASS_ALREADY_EXISTS);
  EXPECT_EQ(DXBDefineClass("tauditservices", "", 1, super, nullptr, naming, naming, nullptr, l), 0);
  EXPECT_EQ(l->LastError, DXB_ERR_CLASS_ALREADY_EXISTS) << "names ignore case";
  EXPECT_EQ(DXBAddAttribute("TAuditDisabled", "TAuditServer", l), 0);
  EXPECT_EQ(l->LastError, DXB_ERR_DUPLICATE_OPTIONAL);
  // The same call succeeds once and is then refused, which shows that the first one really changed
  // the class. The change must stay within this test, because the refusal table expects
  // TAuditServer not to allow TAuditDriverName.
  EXPECT_EQ(DXBAddAttribute("TAuditDriverName", "TAuditServer", l), 1);
  EXPECT_EQ(l->LastError, DXB_OK);
  EXPECT_EQ(DXBAddAttribute("TAuditDriverName", "TAuditServer", l), 0);
  EXPECT_EQ(l->LastError, DXB_ERR_DUPLICATE_OPTIONAL);
}

TEST_F(DirectoryTest, AClassIsUsableOnceDefined) {
  DXBValueStruct* l = List(admin_);
  // The lists for containment and naming are present but empty, while the superclass and the one
  // optional attribute are named. TAuditDriverName is not listed, yet the object below is created
  // with it, so it must come through TAuditChannel.
  SharedList super(l, {"TAuditChannel"}), within(l, {}), naming(l, {}), optional(l, {"TAuditSyslogTarget"});
  // The attribute has to be defined first, because a class that names an unknown attribute is
  // refused.
  ASSERT_EQ(DXBDefineAttribute("TAuditSyslogTarget", "2.16.840.1.417302.1.347.4.81", 'S', 0, 1, 0, l), 1);
  // Empty containment and naming: taken from the superclass.
  ASSERT_EQ(DXBDefineClass("TAuditSyslog", "2.16.840.1.417302.1.347.6.11", 0, super, within, naming,
                           nullptr, optional, l), 1) << l->LastError;
  // Entries pair up by position with the value list below. Each is a syntax letter followed by the
  // attribute name, and the letter may be in either case. Naming an attribute twice adds a second
  // value, so TAuditSyslogTarget ends up with "host1" and "host2" in that order.
  SharedList names(l, {"STAuditDriverName", "sTAuditSyslogTarget", "STAuditSyslogTarget"});
  SharedList values(l, {"chvsyslg", "host1", "host2"});
  ASSERT_EQ(DXBCreateObject("Logging Services\\Channels\\Syslog", "TAuditSyslog", names, values, l), 1)
      << l->LastError;
  EXPECT_EQ(DXBRead("\\T1\\Logging Services\\Channels\\Syslog", "TAuditSyslogTarget", l), 2);
  EXPECT_EQ(Values(l), (Strings{"host1", "host2"}));
  // No CN entry was passed to the create call. The single value "Syslog" is the last component of
  // the object's name.
  EXPECT_EQ(DXBRead("\\T1\\Logging Services\\Channels\\Syslog", "CN", l), 1);
  EXPECT_EQ(Values(l), (Strings{"Syslog"})) << "the naming value comes from the name";
}

// One call that must be refused and the code it must give. Keeping the call in the row lets
// refusals of different functions share one loop.
struct RefusalCase {
  const char* Behaviour;
  // A plain function pointer, so the lambdas in the table capture nothing and can reach the store
  // only through the list they are given.
  int (*Call)(DXBValueStruct* list);
  int Error;
};

// Each call is made by the administrator, who may do everything the schema
// allows: every refusal here is the schema's or the tree's.
const RefusalCase kStructureRefusals[] = {
    {"attribute the class does not allow",
     [](DXBValueStruct* l) { SetValues(l, {"x"}); return DXBWrite(kLogger, "TAuditDriverName", l); },
     DXB_ERR_ILLEGAL_ATTRIBUTE},
    {"undefined attribute",
     [](DXBValueStruct* l) { SetValues(l, {"x"}); return DXBWrite(kLogger, "NoSuchAttribute", l); },
     DXB_ERR_NO_SUCH_ATTRIBUTE},
    {"read of an undefined attribute", [](DXBValueStruct* l) { return DXBRead(kLogger, "TAuditAppSchemaXx", l); },
     DXB_ERR_NO_SUCH_ATTRIBUTE},
    {"write to a missing object",
     [](DXBValueStruct* l) { SetValues(l, {"x"}); return DXBWrite("\\T1\\Nowhere", "Description", l); },
     DXB_ERR_NO_SUCH_ENTRY},
    {"two values for a single-valued attribute",
     [](DXBValueStruct* l) { SetValues(l, {"a", "b"}); return DXBWrite(kLogger, "TAuditSNMPDescription", l); },
     DXB_ERR_SINGLE_VALUED},
    {"mandatory attribute emptied",
     [](DXBValueStruct* l) { DXBFreeValues(l); return DXBWrite(kLogger, "OU", l); }, DXB_ERR_MISSING_MANDATORY},
    {"create under a leaf",
     [](DXBValueStruct* l) { return DXBCreateObject("\\T1\\Logging Services\\Channels\\File\\X", "TAuditFile", nullptr, nullptr, l); },
     DXB_ERR_ENTRY_NOT_CONTAINER},
    {"create where the class may not stand",
     [](DXBValueStruct* l) { return DXBCreateObject("\\T1\\ORG\\Stray", "TAuditFile", nullptr, nullptr, l); },
     DXB_ERR_ILLEGAL_CONTAINMENT},
    {"create an object of the root's class",
     [](DXBValueStruct* l) { return DXBCreateObject("\\T1\\ORG\\Root2", "Tree Root", nullptr, nullptr, l); },
     DXB_ERR_ILLEGAL_CONTAINMENT},
    {"create an existing object",
     [](DXBValueStruct* l) { return DXBCreateObject(kChannels, "TAuditChannelContainer", nullptr, nullptr, l); },
     DXB_ERR_ENTRY_ALREADY_EXISTS},
    {"create without a parent",
     [](DXBValueStruct* l) { return DXBCreateObject("\\T1\\No\\Child", "Organizational Unit", nullptr, nullptr, l); },
     DXB_ERR_NO_SUCH_PARENT},
    {"create of an unknown class",
     [](DXBValueStruct* l) { return DXBCreateObject("\\T1\\ORG\\X", "NoSuchClass", nullptr, nullptr, l); },
     DXB_ERR_NO_SUCH_CLASS},
    {"attribute names and values of different counts",
     [](DXBValueStruct* l) {
       // The temporary list lives until the end of the full expression, so it outlasts the call
       // that uses it. One name against no values is a count mismatch, which is refused.
       return DXBCreateObject("\\T1\\ORG\\X", "Organizational Unit", SharedList(l, {"SDescription"}),
                              nullptr, l);
     },
     DXB_ERR_INVALID_REQUEST},
    {"attribute entry without its syntax letter ('C' is none)",
     [](DXBValueStruct* l) {
       return DXBCreateObject("\\T1\\ORG\\X", "Organizational Unit", SharedList(l, {"CN"}),
                              SharedList(l, {"x"}), l);
     },
     DXB_ERR_INVALID_REQUEST},
    {"delete a container that holds objects",
     [](DXBValueStruct* l) { return DXBDeleteObject(kChannels, 0, l); }, DXB_ERR_ENTRY_NOT_LEAF},
    {"delete the root", [](DXBValueStruct* l) { return DXBDeleteObject("\\T1", 1, l); }, DXB_ERR_NO_ACCESS},
    {"delete what holds the administrator",
     [](DXBValueStruct* l) { return DXBDeleteObject("\\T1\\ORG", 1, l); }, DXB_ERR_NO_ACCESS},
    {"delete the server object", [](DXBValueStruct* l) { return DXBDeleteObject(kServer, 0, l); }, DXB_ERR_NO_ACCESS},
    {"undefine a class with objects", [](DXBValueStruct* l) { return DXBUndefineClass("TAuditFile", l); },
     DXB_ERR_SCHEMA_IN_USE},
    {"undefine a superclass", [](DXBValueStruct* l) { return DXBUndefineClass("TAuditChannel", l); },
     DXB_ERR_SCHEMA_IN_USE},
    {"undefine a base class", [](DXBValueStruct* l) { return DXBUndefineClass("ZCP Server", l); },
     DXB_ERR_SCHEMA_NONREMOVABLE},
    {"undefine an attribute with values",
     [](DXBValueStruct* l) { return DXBUndefineAttribute("TAuditLoggingServer", l); }, DXB_ERR_SCHEMA_IN_USE},
    {"undefine a base attribute", [](DXBValueStruct* l) { return DXBUndefineAttribute("CN", l); },
     DXB_ERR_SCHEMA_NONREMOVABLE},
    {"class with an unknown superclass",
     [](DXBValueStruct* l) {
       return DXBDefineClass("TAuditX", "", 0, SharedList(l, {"NoSuchClass"}), nullptr, nullptr,
                             nullptr, nullptr, l);
     },
     DXB_ERR_NO_SUCH_CLASS},
    {"class with an unknown attribute",
     [](DXBValueStruct* l) {
       // The other lists are null, which leaves the unknown attribute as the reason for the
       // refusal.
       return DXBDefineClass("TAuditX", "", 0, nullptr, nullptr, nullptr, nullptr,
                             SharedList(l, {"NoSuchAttribute"}), l);
     },
     DXB_ERR_NO_SUCH_ATTRIBUTE},
    {"attribute of an unknown syntax",
     [](DXBValueStruct* l) { return DXBDefineAttribute("TAuditX", "", 'Q', 0, 0, 0, l); }, DXB_ERR_INVALID_REQUEST},
    {"malformed object identifier",
     [](DXBValueStruct* l) { return DXBDefineAttribute("TAuditX", "1..2", 'S', 0, 0, 0, l); }, DXB_ERR_INVALID_REQUEST},
};

TEST_F(DirectoryTest, TheSchemaAndTheTreeRefuseWhatTheyDoNotAllow) {
  for (const RefusalCase& c : kStructureRefusals) {
    SCOPED_TRACE(c.Behaviour);
    // A new list for each row keeps values and error codes from one refusal out of the next.
    DXBValueStruct* l = List(admin_);
    EXPECT_EQ(c.Call(l), 0);
    EXPECT_EQ(l->LastError, c.Error);
  }
  // Nothing refused was written.
  DXBValueStruct* l = List(admin_);
  // Spot checks on three of the refused calls: the misplaced object does not exist, the mandatory
  // OU still has its one value, and the server object was not deleted.
  EXPECT_EQ(DXBIsObject("\\T1\\ORG\\Stray", l), 0);
  EXPECT_EQ(DXBRead(kLogger, "OU", l), 1);
  EXPECT_EQ(DXBIsObject(kServer, l), 1);
}

// Runs as one sequence in which each step needs the state left by the one before. Classes and
// attributes in use cannot be undefined, so the objects have to go first, then the classes, then
// the attributes.
TEST_F(DirectoryTest, DeletingWithSubordinatesTakesTheSubtreeAndItsGrants) {
  DXBValueStruct* l = List(admin_);
  // The second argument, 1, asks for the subordinates to go too. With 0 a container that holds
  // objects is refused, as the refusal table shows.
  ASSERT_EQ(DXBDeleteObject(kServices, 1, l), 1) << l->LastError;
  for (const char* gone : {kServices, kLogger, kChannels, kFileChannel}) EXPECT_EQ(DXBIsObject(gone, l), 0);
  EXPECT_EQ(DXBIsObject(kPrivate, l), 1);
  // The logging server's login went with its object.
  EXPECT_EQ(DXBAuthenticate("TESSALD", kLogger, kLoggerPassword), nullptr);
  // Now the schema can go, in the order tesscfg removes it; a class that
  // another class may stand under stays until that class is gone.
  EXPECT_EQ(DXBUndefineClass("TAuditChannelContainer", l), 0);
  EXPECT_EQ(l->LastError, DXB_ERR_SCHEMA_IN_USE);
  // The order matters: TAuditFile goes before its superclass TAuditChannel, and TAuditChannel goes
  // before the container class it may stand under. Another order meets DXB_ERR_SCHEMA_IN_USE.
  EXPECT_EQ(DXBUndefineClass("TAuditFile", l), 1) << l->LastError;
  EXPECT_EQ(DXBUndefineClass("TAuditChannel", l), 1) << l->LastError;
  EXPECT_EQ(DXBUndefineClass("TAuditChannelContainer", l), 1) << l->LastError;
  EXPECT_EQ(DXBUndefineAttribute("TAuditDriverName", l), 1) << l->LastError;
  // An attribute still on a base class's optional list goes from it too.
  EXPECT_EQ(DXBUndefineAttribute("TAuditLoggingServer", l), 0) << "the server object holds it";
  SetValues(l, {});
  // Writing the empty list removes the last value, and only then can the attribute be undefined.
  ASSERT_EQ(DXBWrite(kServer, "TAuditLoggingServer", l), 1);
  EXPECT_EQ(DXBUndefineAttribute("TAuditLoggingServer", l), 1) << l->LastError;
}

// ---- Passwords ---------------------------------------------------------------

struct PasswordCase {
  const char* Behaviour;
  const char* Name;
  const char* Password;
  // The expected result of DXBVerifyPassword, and at the same time whether DXBAuthenticate must
  // return a context.
  int Right;
  int Error;
};

// A missing object reports its own code, while the other failures share one, whether the password
// is wrong, absent or belongs to another object. The object's name ignores letter case but the
// password does not: "logger-PW" is refused.
const PasswordCase kPasswordChecks[] = {
    {"right", kLogger, kLoggerPassword, 1, DXB_OK},
    {"name in another case", "\\t1\\logging services\\SRV1 LOGGING SERVER", kLoggerPassword, 1, DXB_OK},
    {"wrong", kLogger, "logger-PW", 0, DXB_ERR_FAILED_AUTHENTICATION},
    {"empty", kLogger, "", 0, DXB_ERR_FAILED_AUTHENTICATION},
    {"a prefix of it", kLogger, "logger", 0, DXB_ERR_FAILED_AUTHENTICATION},
    {"another object's", kLogger, kAdminPassword, 0, DXB_ERR_FAILED_AUTHENTICATION},
    {"none given", kLogger, nullptr, 0, DXB_ERR_FAILED_AUTHENTICATION},
    {"object without a password", kServer, "", 0, DXB_ERR_FAILED_AUTHENTICATION},
    {"no such object", "\\T1\\ORG\\Nobody", "x", 0, DXB_ERR_NO_SUCH_ENTRY},
};

TEST_F(DirectoryTest, VerifyPasswordAndAuthenticateAgree) {
  // tessald checks client passwords on its own logged-in context.
  DXBValueStruct* l = List(logger_);
  for (const PasswordCase& c : kPasswordChecks) {
    SCOPED_TRACE(c.Behaviour);
    EXPECT_EQ(DXBVerifyPassword(c.Name, c.Password, l), c.Right);
    EXPECT_EQ(l->LastError, c.Error);
    // The same name and password go through a real login, which must accept or refuse exactly as
    // the check above did and leave the same error code.
    DXBContext login = DXBAuthenticate("TESSALD", c.Name, c.Password);
    EXPECT_EQ(login != nullptr, c.Right == 1);
    // A failed login returns no context and takes no list, so its code is available only through
    // DXBGetLastError. It has to be read before DXBRelease is called.
    EXPECT_EQ(DXBGetLastError(), c.Error);
    // Releasing a null context returns 0 without harm, so the failed rows need no separate branch.
    DXBRelease(login);
  }
}

// The password of one object is changed step by step, so later checks depend on the earlier
// changes having worked. It goes from the fixture's to "new-pw", then "mine", then "x".
TEST_F(DirectoryTest, PasswordChanges) {
  DXBValueStruct* admin = List(admin_);
  // The administrator sets a password without the old one (tesscfg).
  ASSERT_EQ(DXBChangePasswordEx(kOther, nullptr, "new-pw", admin), 1) << admin->LastError;
  // The old password stops working as soon as the new one is set. Checking both shows that the
  // password was replaced and not added.
  EXPECT_EQ(DXBVerifyPassword(kOther, kOtherPassword, admin), 0);
  EXPECT_EQ(DXBVerifyPassword(kOther, "new-pw", admin), 1);
  // An object sets its own only with the old one.
  DXBContext self = Login(kOther, "new-pw");
  ASSERT_NE(self, nullptr);
  DXBValueStruct* own = List(self);
  // Leaving out the old password asks for a change by right, which this login lacks, hence no
  // access. Giving a wrong one asks for a change by proof, hence a failed authentication.
  EXPECT_EQ(DXBChangePasswordEx(kOther, nullptr, "mine", own), 0);
  EXPECT_EQ(own->LastError, DXB_ERR_NO_ACCESS);
  EXPECT_EQ(DXBChangePasswordEx(kOther, "wrong", "mine", own), 0);
  EXPECT_EQ(own->LastError, DXB_ERR_FAILED_AUTHENTICATION);
  EXPECT_EQ(DXBChangePasswordEx(kOther, "new-pw", "mine", own), 1);
  // The login made with "new-pw" is still usable after the change, because a context does not
  // depend on the password staying the same.
  EXPECT_EQ(DXBVerifyPassword(kOther, "mine", own), 1);
  // Nobody sets another's password without the right, even knowing it.
  DXBValueStruct* logger = List(logger_);
  EXPECT_EQ(DXBChangePasswordEx(kOther, nullptr, "x", logger), 0);
  EXPECT_EQ(logger->LastError, DXB_ERR_NO_ACCESS);
  // The old password given here is correct, yet the answer is no access. Proof by the old password
  // counts only for the object's own login.
  EXPECT_EQ(DXBChangePasswordEx(kOther, "mine", "x", logger), 0);
  EXPECT_EQ(logger->LastError, DXB_ERR_NO_ACCESS);
  // The Password right allows it.
  ASSERT_EQ(DXBGrantObjectRights(kOther, kLogger, 0, 0, 0, 1, 0, admin), 1);
  EXPECT_EQ(DXBChangePasswordEx(kOther, nullptr, "x", logger), 1);
  EXPECT_EQ(DXBVerifyPassword(kOther, "x", logger), 1);
  // Even the administrator cannot set a missing password. A null new password is an invalid
  // request, not a way to remove the old one.
  EXPECT_EQ(DXBChangePasswordEx(kOther, "x", nullptr, admin), 0);
  EXPECT_EQ(admin->LastError, DXB_ERR_INVALID_REQUEST);
}

// ---- Rights ------------------------------------------------------------------

enum class Who { Anonymous, Logger, Other, Admin };

// One call made by one actor. Allowed decides both the sign of the result and the error code,
// which must be DXB_OK or DXB_ERR_NO_ACCESS and nothing else.
struct RightsCase {
  const char* Behaviour;
  Who Actor;
  int (*Call)(DXBValueStruct* list);
  bool Allowed;
};

// This and the helpers after it fix all the arguments of one call, so the outcome depends only on
// the context behind the list. They return the API's own result, a count or 1, and 0 when refused.
// Later tests call them directly as well.
int ReadConfiguration(DXBValueStruct* l) { return DXBRead(kLogger, "TAuditConfiguration", l); }
int ReadIdentifier(DXBValueStruct* l) { return DXBRead(kLogger, "TAuditIdentifier", l); }
int ReadServerLink(DXBValueStruct* l) { return DXBReadDN(kServer, "TAuditLoggingServer", l); }
int ReadDriverName(DXBValueStruct* l) { return DXBRead(kFileChannel, "TAuditDriverName", l); }
int ReadPrivate(DXBValueStruct* l) { return DXBRead(kPrivate, "Description", l); }
// The helpers that list a container count as allowed only when they return more than 0, so the
// container must hold at least one object for the table to work.
int ListServices(DXBValueStruct* l) { return DXBEnumerateObjects(kServices, nullptr, 0, l); }
int ListChannels(DXBValueStruct* l) { return DXBEnumerateObjects(kChannels, nullptr, 0, l); }
int ListOrganization(DXBValueStruct* l) { return DXBEnumerateObjects("\\T1\\ORG", nullptr, 0, l); }
int WriteConfiguration(DXBValueStruct* l) {
  SetValues(l, {"ServerPort:1"});
  return DXBWrite(kLogger, "TAuditConfiguration", l);
}
int WriteDescription(DXBValueStruct* l) {
  SetValues(l, {"up"});
  return DXBWrite(kLogger, "TAuditSNMPDescription", l);
}
// Creates a second object beside the file channel, after which a full listing of Channels gives
// two. It can succeed only once in a test, because the name is then taken.
int CreateChannel(DXBValueStruct* l) {
  return DXBCreateObject("\\T1\\Logging Services\\Channels\\New", "TAuditFile", nullptr, nullptr, l);
}
int DeleteChannel(DXBValueStruct* l) { return DXBDeleteObject(kFileChannel, 0, l); }
// Gives the "other" object Browse on the services, so in the rights table it must come after the
// rows that expect this actor to be refused.
int GrantOnServices(DXBValueStruct* l) { return DXBGrantObjectRights(kServices, kOther, 1, 0, 0, 0, 0, l); }
int DefineAttribute(DXBValueStruct* l) { return DXBDefineAttribute("TAuditNew", "", 'S', 0, 1, 0, l); }
int CheckObject(DXBValueStruct* l) { return DXBIsObject(kFileChannel, l); }
int CheckPassword(DXBValueStruct* l) { return DXBVerifyPassword(kOther, kOtherPassword, l); }

// The logging server holds what tesscfg grants it: browse and read on
// "Logging Services" (so on everything below it) and write on its own
// description.
const RightsCase kRightsDecide[] = {
    {"anonymous reads an attribute readable before login", Who::Anonymous, ReadServerLink, true},
    {"anonymous reads the identifier that leads to the login", Who::Anonymous, ReadIdentifier, true},
    {"anonymous reads nothing else", Who::Anonymous, ReadConfiguration, false},
    {"anonymous resolves names", Who::Anonymous, CheckObject, true},
    {"anonymous checks passwords", Who::Anonymous, CheckPassword, true},
    {"anonymous lists nothing", Who::Anonymous, ListServices, false},
    {"anonymous writes nothing", Who::Anonymous, WriteDescription, false},
    {"granted read on its configuration", Who::Logger, ReadConfiguration, true},
    {"read inherited two levels down", Who::Logger, ReadDriverName, true},
    {"browse granted", Who::Logger, ListServices, true},
    {"browse inherited", Who::Logger, ListChannels, true},
    {"not granted: another container", Who::Logger, ListOrganization, false},
    {"not granted: another object's attribute", Who::Logger, ReadPrivate, false},
    {"read does not give write", Who::Logger, WriteConfiguration, false},
    {"write granted on one attribute", Who::Logger, WriteDescription, true},
    {"browse does not give create", Who::Logger, CreateChannel, false},
    {"browse does not give delete", Who::Logger, DeleteChannel, false},
    {"granting needs supervisor", Who::Logger, GrantOnServices, false},
    {"schema needs the administrator", Who::Logger, DefineAttribute, false},
    {"readable before login for everyone", Who::Other, ReadServerLink, true},
    {"nothing granted, nothing read", Who::Other, ReadConfiguration, false},
    {"nothing granted, nothing listed", Who::Other, ListServices, false},
    {"administrator reads", Who::Admin, ReadPrivate, true},
    {"administrator writes", Who::Admin, WriteConfiguration, true},
    {"administrator creates", Who::Admin, CreateChannel, true},
    {"administrator grants", Who::Admin, GrantOnServices, true},
    {"administrator defines schema", Who::Admin, DefineAttribute, true},
    {"administrator deletes", Who::Admin, DeleteChannel, true},
};

// All rows share one store, and the allowed calls change it. Row order therefore matters: the
// administrator's grant and deletion come after the rows that need them not to have happened, and
// the deletion of the file channel is last because other rows read it.
TEST_F(DirectoryTest, RightsDecideEveryCall) {
  for (const RightsCase& c : kRightsDecide) {
    SCOPED_TRACE(c.Behaviour);
    // Chosen here and not stored in the table, because the contexts are members of the running
    // fixture and do not exist when the table is built.
    DXBContext who = c.Actor == Who::Anonymous ? anonymous_
                     : c.Actor == Who::Logger  ? logger_
                     : c.Actor == Who::Other   ? other_
                                               : admin_;
    DXBValueStruct* l = List(who);
    int result = c.Call(l);
    EXPECT_EQ(result > 0, c.Allowed) << "result " << result << ", error " << l->LastError;
    // The exact code matters: a row meant to be refused must fail for want of rights, not because
    // of a wrong name or a schema rule.
    EXPECT_EQ(l->LastError, c.Allowed ? DXB_OK : DXB_ERR_NO_ACCESS);
  }
}

// A refused read must still empty the list, so that a caller who ignores the error does not take
// old values for new ones. A refused write must leave both stored values as they were.
TEST_F(DirectoryTest, RefusedReadsAndWritesLeaveNoTrace) {
  DXBValueStruct* l = List(logger_);
  ASSERT_EQ(DXBAddValue("stale", l), 1);
  EXPECT_EQ(ReadPrivate(l), 0);
  EXPECT_EQ(l->Count, 0u);
  EXPECT_EQ(WriteConfiguration(l), 0);
  // The check is made through the administrator's own list, since the logging server's list still
  // holds the value it tried to write.
  DXBValueStruct* a = List(admin_);
  EXPECT_EQ(DXBRead(kLogger, "TAuditConfiguration", a), 2);
  EXPECT_EQ(Values(a), (Strings{"ServerPort:300", "Secure:"}));
}

// Follows one trustee through a series of grants. Rights from different levels of the tree add up,
// while a second grant for the same object and trustee takes the place of the first.
TEST_F(DirectoryTest, GrantsAddUpReplaceAndGoAway) {
  DXBValueStruct* admin = List(admin_);
  DXBValueStruct* other = List(other_);
  // Create on the channel container, inherited by nothing else.
  ASSERT_EQ(DXBGrantObjectRights(kChannels, kOther, 0, 1, 0, 0, 0, admin), 1);
  EXPECT_EQ(CreateChannel(other), 1) << other->LastError;
  // The grant was made on Channels and this object would stand one level above it. Rights pass
  // down the tree and not up.
  EXPECT_EQ(DXBCreateObject("\\T1\\Logging Services\\Elsewhere", "TAuditChannelContainer", nullptr,
                            nullptr, other), 0);
  EXPECT_EQ(other->LastError, DXB_ERR_NO_ACCESS);
  // A grant on an ancestor adds to it: browse on the whole services tree.
  ASSERT_EQ(DXBGrantObjectRights(kServices, kOther, 1, 0, 0, 0, 0, admin), 1);
  // Two objects: the fixture's file channel and the one this trustee created a moment ago.
  EXPECT_EQ(ListChannels(other), 2);
  // A new grant for the same object and trustee replaces the old one.
  ASSERT_EQ(DXBGrantObjectRights(kServices, kOther, 0, 0, 1, 0, 0, admin), 1);
  EXPECT_EQ(ListChannels(other), 0);
  EXPECT_EQ(other->LastError, DXB_ERR_NO_ACCESS);
  // Attribute rights: one attribute, then all attributes, then removed.
  ASSERT_EQ(DXBGrantAttributeRights(kServices, "TAuditDriverName", kOther, 1, 0, 0, admin), 1);
  EXPECT_EQ(ReadDriverName(other), 1);
  EXPECT_EQ(ReadConfiguration(other), 0);
  // A null attribute stands for all attributes, so the configuration that was refused just before
  // can now be read.
  ASSERT_EQ(DXBGrantAttributeRights(kServices, nullptr, kOther, 1, 0, 0, admin), 1);
  EXPECT_EQ(ReadConfiguration(other), 2);
  // Flags that are all 0 take a grant away. Both the grant on all attributes and the one on the
  // named attribute are taken back before the read is expected to fail.
  ASSERT_EQ(DXBGrantAttributeRights(kServices, nullptr, kOther, 0, 0, 0, admin), 1);
  ASSERT_EQ(DXBGrantAttributeRights(kServices, "TAuditDriverName", kOther, 0, 0, 0, admin), 1);
  EXPECT_EQ(ReadDriverName(other), 0);
  EXPECT_EQ(other->LastError, DXB_ERR_NO_ACCESS);
  // Grants name existing objects and attributes.
  EXPECT_EQ(DXBGrantObjectRights(kServices, "\\T1\\ORG\\Nobody", 1, 0, 0, 0, 0, admin), 0);
  EXPECT_EQ(admin->LastError, DXB_ERR_NO_SUCH_ENTRY);
  EXPECT_EQ(DXBGrantAttributeRights(kServices, "NoSuchAttribute", kOther, 1, 0, 0, admin), 0);
  EXPECT_EQ(admin->LastError, DXB_ERR_NO_SUCH_ATTRIBUTE);
}

// Supervisor on one object is enough to read, write, create, delete and grant there without any
// other right, but it does not reach the schema.
TEST_F(DirectoryTest, SupervisorHoldsEveryRightBelowAndMayPassThemOn) {
  DXBValueStruct* admin = List(admin_);
  DXBValueStruct* other = List(other_);
  DXBValueStruct* logger = List(logger_);
  ASSERT_EQ(DXBGrantObjectRights(kPrivate, kOther, 0, 0, 0, 0, 1, admin), 1);
  EXPECT_EQ(ReadPrivate(other), 1);
  SetValues(other, {"changed"});
  EXPECT_EQ(DXBWrite(kPrivate, "Description", other), 1);
  EXPECT_EQ(DXBCreateObject("\\T1\\ORG\\Private\\Sub", "Organizational Unit", nullptr, nullptr, other), 1);
  // The trustee passes on a right that it received itself. The next line proves the grant took
  // effect: the logging server could not read this description before.
  EXPECT_EQ(DXBGrantAttributeRights(kPrivate, "Description", kLogger, 1, 0, 0, other), 1);
  EXPECT_EQ(ReadPrivate(logger), 1);
  EXPECT_EQ(DXBDeleteObject("\\T1\\ORG\\Private\\Sub", 0, other), 1);
  // Schema stays the administrator's.
  EXPECT_EQ(DefineAttribute(other), 0);
  EXPECT_EQ(other->LastError, DXB_ERR_NO_ACCESS);
  // Attribute supervisor passes on rights of that attribute only.
  ASSERT_EQ(DXBGrantAttributeRights(kServices, "TAuditDriverName", kOther, 0, 0, 1, admin), 1);
  EXPECT_EQ(DXBGrantAttributeRights(kChannels, "TAuditDriverName", kAdmin, 1, 0, 0, other), 1);
  EXPECT_EQ(DXBGrantAttributeRights(kChannels, "TAuditDisabled", kAdmin, 1, 0, 0, other), 0);
  EXPECT_EQ(other->LastError, DXB_ERR_NO_ACCESS);
}

// ---- Lists and contexts ------------------------------------------------------

TEST_F(DirectoryTest, AReleasedContextFailsItsListsWithoutHarm) {
  DXBContext c = DXBAuthenticate("TEST", kLogger, kLoggerPassword);
  ASSERT_NE(c, nullptr);
  DXBValueStruct* l = DXBCreateValueStruct(c, nullptr);
  ASSERT_EQ(ReadConfiguration(l), 2);
  EXPECT_EQ(DXBRelease(c), 1);
  EXPECT_EQ(ReadConfiguration(l), 0);
  EXPECT_EQ(l->LastError, DXB_ERR_INVALID_CONTEXT);
  EXPECT_EQ(DXBShareContext(l), nullptr);
  // Releasing the context does not destroy its lists. The list still has to be destroyed, and that
  // works without a context.
  EXPECT_EQ(DXBDestroyValueStruct(l), 1);
  EXPECT_EQ(DXBRelease(nullptr), 0);
}

TEST_F(DirectoryTest, AListWithoutContextHoldsValuesOnly) {
  DXBValueStruct* l = DXBCreateValueStruct(nullptr, nullptr);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(DXBAddValue("a", l), 1);
  EXPECT_EQ(ReadConfiguration(l), 0);
  EXPECT_EQ(l->LastError, DXB_ERR_INVALID_CONTEXT);
  // A name context must be resolved in a tree, which needs a connection. With no context the
  // creation fails, so no list is left with a name that was not checked.
  EXPECT_EQ(DXBCreateValueStruct(nullptr, "ORG"), nullptr);
  DXBDestroyValueStruct(l);
  // Destroying a null list counts as success, whereas releasing a null context returns 0.
  EXPECT_EQ(DXBDestroyValueStruct(nullptr), 1);
}

TEST_F(DirectoryTest, ApiVersionIsOne) {
  char text[DXB_VERSION_TEXT_BYTES];
  EXPECT_EQ(DXBGetAPIVersion(1, text, admin_), 1);  // tesscfg refuses 2 or more
  // The exact text is left open, and the test only requires that the buffer was filled with
  // something.
  EXPECT_GT(strlen(text), 0u);
}


// ---- Renaming and moving -----------------------------------------------------


TEST_F(DirectoryTest, RenameMovesTheSubtreeWithItsValuesGrantsAndReferences) {
  DXBValueStruct* l = List(admin_);
  const char* kMoved = "\\T1\\ORG\\Services";
  // A new last component and a new parent at once.
  ASSERT_EQ(DXBRenameObject(kServices, kMoved, l), 1) << l->LastError;
  EXPECT_EQ(DXBIsObject(kServices, l), 0);
  EXPECT_EQ(DXBIsObject(kLogger, l), 0);
  EXPECT_EQ(DXBIsObject("\\T1\\ORG\\Services\\Channels\\File", l), 1);
  // Values and passwords stay.
  const char* logger = "\\T1\\ORG\\Services\\Srv1 Logging Server";
  ASSERT_GT(DXBRead(logger, "TAuditIdentifier", l), 0) << l->LastError;
  EXPECT_EQ(Values(l), std::vector<std::string>{"0123456789abcdef0123456789abcdef"});
  // The login uses the new name with the old password, so the stored password does not depend on
  // where the object stands.
  DXBContext moved = Login(logger, kLoggerPassword);
  ASSERT_NE(moved, nullptr);
  // Name-syntax values naming a moved object follow, here and elsewhere.
  ASSERT_GT(DXBRead(logger, "TAuditChannel", l), 0);
  EXPECT_EQ(Values(l), std::vector<std::string>{"\\T1\\ORG\\Services\\Channels\\File"});
  // The server object stayed where it was, but its link names a moved object. References from
  // outside the subtree have to be rewritten too.
  ASSERT_GT(DXBRead(kServer, "TAuditLoggingServer", l), 0);
  EXPECT_EQ(Values(l), std::vector<std::string>{logger});
  // Grants stay: the logging server still browses its own services.
  DXBValueStruct* m = List(moved);
  // This works only if the grant followed both the container it was made on and the trustee it was
  // made to, since the two were renamed together.
  EXPECT_GT(DXBEnumerateObjects(kMoved, nullptr, 0, m), 0) << m->LastError;
  // A new last component only, relative to the list's context.
  ASSERT_EQ(DXBRenameObject("ORG\\Private", "ORG\\Secret", l), 1) << l->LastError;
  ASSERT_GT(DXBRead("\\T1\\ORG\\Secret", "Description", l), 0);
}

TEST_F(DirectoryTest, RenameRefusesWhatItMustNot) {
  DXBValueStruct* l = List(admin_);
  DXBValueStruct* o = List(other_);
  struct Case {
    const char* what;
    const char* object;
    const char* newName;
    // The list decides who makes the call: the administrator for all rows but the last, which uses
    // a login without rights on the object.
    DXBValueStruct* list;
    int error;
  } cases[] = {
      {"the tree root", "\\T1", "\\T1\\X", l, DXB_ERR_NO_ACCESS},
      {"the server object", kServer, "\\T1\\ORG\\SRV2", l, DXB_ERR_NO_ACCESS},
      {"the administrator", kAdmin, "\\T1\\ORG\\Boss", l, DXB_ERR_NO_ACCESS},
      {"what holds the administrator", "\\T1\\ORG", "\\T1\\ORG2", l, DXB_ERR_NO_ACCESS},
      {"a name in use", kPrivate, kOther, l, DXB_ERR_ENTRY_ALREADY_EXISTS},
      {"no such object", "\\T1\\ORG\\Nobody", "\\T1\\ORG\\Somebody", l, DXB_ERR_NO_SUCH_ENTRY},
      {"no such parent", kPrivate, "\\T1\\Nowhere\\Private", l, DXB_ERR_NO_SUCH_PARENT},
      {"a parent that holds nothing", kPrivate, "\\T1\\ORG\\Other\\Private", l, DXB_ERR_ENTRY_NOT_CONTAINER},
      {"a parent its class may not stand under", kChannels, "\\T1\\ORG\\Channels", l, DXB_ERR_ILLEGAL_CONTAINMENT},
      {"below itself", kServices, "\\T1\\Logging Services\\Channels\\Services", l, DXB_ERR_ILLEGAL_CONTAINMENT},
      {"without Delete on it", kPrivate, "\\T1\\ORG\\Public", o, DXB_ERR_NO_ACCESS},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DXBRenameObject(c.object, c.newName, c.list), 0) << c.what;
    EXPECT_EQ(c.list->LastError, c.error) << c.what;
  }
  // Most rows tried to move this object or others near it. It must still be found under its old
  // name after all the refusals.
  EXPECT_EQ(DXBIsObject(kPrivate, l), 1);
  // Delete on the object is not enough: Create on the new parent too.
  ASSERT_EQ(DXBGrantObjectRights(kPrivate, kOther, 0, 0, 1, 0, 0, l), 1);
  EXPECT_EQ(DXBRenameObject(kPrivate, "\\T1\\ORG\\Public", o), 0);
  EXPECT_EQ(o->LastError, DXB_ERR_NO_ACCESS);
  ASSERT_EQ(DXBGrantObjectRights("\\T1\\ORG", kOther, 0, 1, 0, 0, 0, l), 1);
  EXPECT_EQ(DXBRenameObject(kPrivate, "\\T1\\ORG\\Public", o), 1) << o->LastError;
}

}  // namespace
}  // namespace dxbtest
