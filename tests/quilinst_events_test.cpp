// The directory instrumentation end to end: the host (quillonrun) runs
// directory operations on a real store and raises host events, quilinst.so
// translates them, libevpost submits them, and a real tessald on a loopback
// port stores them through the test channel. Each row gives the
// TAuditInstrumentation values, the host script and every field of the audit
// events the tables of the translation rules give; the records tessald
// stored are compared with them field by field, absent and empty texts told
// apart by the record's flags.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <map>
#include <optional>
#include <set>

#include "auditfields.h"
#include "general_rows.h"
#include "quillon.h"
#include "taudit/eventrecord.h"
#include "taudit/testenv.h"
#include "tessald_fixture.h"

namespace {

using Audit = AuditFields;

// The fields of one stored record.
Audit Decode(const TestDriverCall& call) {
  EventHeader h = call.Header();
  Audit e;
  uint32_t at = 0;
  // Reads the next piece of the payload and moves `at` past it. The offset advances even when the
  // flag is clear, so an absent text with a nonzero length would not shift the ones after it. A
  // clear flag gives nullopt, while a set flag with length 0 gives an empty string, and that is
  // the difference the tests compare.
  auto part = [&](uint32_t flag, uint32_t length) -> std::optional<std::string> {
    std::string text = call.PayloadText(at, length);
    at += length;
    if (flag != 0 && !(h.Flags & flag)) return std::nullopt;
    return text;
  };
  // The calls to `part` must stay in payload order, because each one starts where the last ended.
  // The component has no presence flag: passing 0 makes `part` return a value every time, so it
  // can be dereferenced directly.
  e.Component = *part(0, h.ComponentLength);
  e.Originator = part(EVF_ORIGINATOR, h.OriginatorLength);
  e.Target = part(EVF_TARGET, h.TargetLength);
  e.SubTarget = part(EVF_SUBTARGET, h.SubTargetLength);
  e.Text1 = part(EVF_TEXT1, h.Text1Length);
  e.Text2 = part(EVF_TEXT2, h.Text2Length);
  e.Text3 = part(EVF_TEXT3, h.Text3Length);
  e.EventID = h.EventID;
  e.Severity = h.Severity;
  e.Grouping = h.Grouping;
  e.OriginatorType = h.OriginatorType;
  e.TargetType = h.TargetType;
  e.Value1 = h.Value1;
  e.Value2 = h.Value2;
  e.Value3 = h.Value3;
  e.MimeType = h.MIMEType;
  e.DataSize = call.DataSize;
  // Data is taken from the call rather than from the text payload and is set only under its flag.
  // DataSize above is copied regardless, so an expected row has to agree on both the size and the
  // presence of data.
  if (h.Flags & EVF_DATA) e.Data = std::string(call.Data.begin(), call.Data.end());
  return e;
}

// Starts an expected event. The number goes into the low half of the ID, so Ev("Object", 0x0301)
// gives 0x000B0301; every other field stays as AuditFields initialises it until one of the helpers
// below sets it.
Audit Ev(const char* component, uint32_t number) {
  Audit e;
  e.Component = component;
  e.EventID = 0x000B0000 | number;
  return e;
}
// Like the other helpers here, this takes its row by value and returns the changed copy. Calls can
// therefore be nested, and one base row can serve several cases without being altered. Passing
// nullopt expects the text to be absent; passing "" expects it present but empty.
Audit Orig(Audit e, const std::optional<std::string>& originator, uint32_t type) {
  e.Originator = originator;
  e.OriginatorType = type;
  return e;
}
// Type 1 is the default because most targets are entries such as carol.ORG. Rows whose target is a
// module, a server in a connection state change or a debug subject pass 0 explicitly.
Audit Tgt(Audit e, const std::optional<std::string>& target, uint32_t type = 1) {
  e.Target = target;
  e.TargetType = type;
  return e;
}
Audit Sub(Audit e, const std::optional<std::string>& sub) {
  e.SubTarget = sub;
  return e;
}
Audit Group(Audit e, uint32_t grouping) {
  e.Grouping = grouping;
  return e;
}
Audit T1(Audit e, const std::optional<std::string>& text) {
  e.Text1 = text;
  return e;
}
// Sets all three values, so a call that leaves out v2 or v3 puts them back to 0. Values(e, 3)
// after Values(e, 5, 6) gives 3, 0, 0.
Audit Values(Audit e, uint32_t v1, uint32_t v2 = 0, uint32_t v3 = 0) {
  e.Value1 = v1;
  e.Value2 = v2;
  e.Value3 = v3;
  return e;
}
// Turns a row with data into one without it: the data must be absent, not merely empty, and the
// size 0. The MIME type is left as it was.
Audit With0Data(Audit e) {
  e.Data.reset();
  e.DataSize = 0;
  return e;
}
// Keeps DataSize in step with the data. The MIME type is overwritten on each call and falls back
// to 0, so a row based on one with a MIME type has to pass it again, as the connection cases do
// with 0x7530.
Audit WithData(Audit e, const std::string& data, uint32_t mime = 0) {
  e.Data = data;
  e.DataSize = uint32_t(data.size());
  e.MimeType = mime;
  return e;
}

// Replaces the file's whole content. The stream is closed when the function returns, so a program
// started afterwards reads the complete text.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The host's store: the tree, the server with TAuditInstrumentation, the
// administrator, and the users and group the scripts work on.
const char* const kStore = R"(format 1
tree "T1"
server "\T1\ORG\SRV1"
administrator "\T1\ORG\Admin"
attribute "TAuditInstrumentation" text
add-optional "ZCP Server" "TAuditInstrumentation"
object "\T1" class "Tree Root"
object "\T1\ORG" class "Organization"
  value "O" "ORG"
object "\T1\ORG\SRV1" class "ZCP Server"
  value "CN" "SRV1"
object "\T1\ORG\Admin" class "User"
  value "CN" "Admin"
  password input
object "\T1\ORG\Staff" class "Group"
  value "CN" "Staff"
object "\T1\ORG\carol" class "User"
  value "CN" "carol"
  password input
)";

// One tessald serves all tests of the suite, and its records pile up across runs. Tests therefore
// note how many records exist before a run and look only at those that follow; a test that stops
// the server has to start its own.
class QuilinstEvents : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The suite owns the fixture through a raw static pointer, because it must outlive each single
    // test object; TearDownTestSuite deletes it.
    fixture_ = TessaldFixture::Start({}).release();
    ASSERT_NE(fixture_, nullptr);
    dir_ = fixture_->Dir() + "/host";
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    WriteFile(dir_ + "/pw", "host-secret-1\n");
    // Loading kStore takes one line for each `password input`, in the order of the objects: Admin,
    // then carol. Both lines hold the same text as /pw, which is why that one file serves to log
    // in as either of them.
    WriteFile(dir_ + "/pw2", "host-secret-1\nhost-secret-1\n");  // the store's two passwords
    // The certificate and key are written to files because the host's environment names them by
    // path.
    WriteFile(dir_ + "/cert.pem", ReadAll(fixture_->ClientCertificate("QuilInst")));
    WriteFile(dir_ + "/key.pem", ReadAll(fixture_->ClientKey("QuilInst")));
  }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }

  // Accepts either PEM text or the path of a file holding it. Text containing a BEGIN marker is
  // returned unchanged; anything else is opened as a file and read whole.
  static std::string ReadAll(const std::string& pathOrText) {
    if (pathOrText.find("-----BEGIN") != std::string::npos) return pathOrText;
    std::ifstream in(pathOrText, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Builds the environment of a host run: where libevpost finds the shared tessald, which store to
  // open, the administrator with its password file, and the certificate pair for the QuilInst
  // channel. ServerGoneAndBack filters this list by variable name, so a new entry that is tied to
  // the shared server must be filtered there as well.
  static std::vector<std::string> Environment(const std::string& store) {
    std::vector<std::string> env = fixture_->EvpostEnvironment();
    env.push_back("TAUDIT_DXB_STORE=" + store);
    env.push_back("TAUDIT_DXB_HASH_ITERATIONS=1000");
    env.push_back("TAUDIT_QUILLON_ADMIN=\\T1\\ORG\\Admin");
    env.push_back("TAUDIT_QUILLON_PASSWORD_FILE=" + dir_ + "/pw");
    env.push_back("TAUDIT_QUILINST_CERT=" + dir_ + "/cert.pem");
    env.push_back("TAUDIT_QUILINST_KEY=" + dir_ + "/key.pem");
    return env;
  }

  // A fresh host store configured with `values`; its path.
  static std::string MakeStore(const std::vector<std::string>& values) {
    // The counter gives each call a file of its own, store1.db, store2.db and so on. Every run
    // thus starts from the same tree, and scripts can create \T1\ORG\bob again without meeting the
    // one from an earlier run.
    std::string store = dir_ + "/store" + std::to_string(++stores_) + ".db";
    WriteFile(dir_ + "/store.txt", kStore);
    std::string bin = taudit_test::BinDir();
    std::string output;
    // These are EXPECTs because gtest's ASSERT macros return without a value and so cannot be used
    // in a function that returns a string. The tool's output is attached to the failure message.
    EXPECT_EQ(TessaldFixture::Run({bin + "/dxbadmin", "--store", store, "load", dir_ + "/store.txt", "--password-file",
                                   dir_ + "/pw2"},
                                  {"TAUDIT_DXB_HASH_ITERATIONS=1000"}, &output),
              0)
        << output;
    std::vector<std::string> write = {bin + "/dxbadmin", "--store", store, "write", "\\T1\\ORG\\SRV1",
                                      "TAuditInstrumentation"};
    // Each configured value becomes an argument of its own, which makes the attribute
    // multi-valued. The password file has to follow the values. It is the one-line /pw here, not
    // the two-line file the load needs.
    write.insert(write.end(), values.begin(), values.end());
    write.insert(write.end(), {"--password-file", dir_ + "/pw"});
    EXPECT_EQ(TessaldFixture::Run(write, {}, &output), 0) << output;
    return store;
  }

  // Runs the script through the host with quilinst loaded; the audit events
  // tessald stored for it.
  static std::vector<Audit> RunHost(const std::vector<std::string>& values, const std::string& script,
                                    size_t expected, const std::string& moduleArguments = "") {
    std::string store = MakeStore(values);
    // The host reports the module's load first: its event goes out before the script's.
    WriteFile(dir_ + "/script", "drain\n" + script);
    // Taken before the host starts, so that `before` is the index of this run's first record.
    // Reading it later could skip records that had already arrived.
    size_t before = fixture_->ClientEvents().size();
    std::string output;
    std::string module = taudit_test::LibDir() + "/quilinst.so" + moduleArguments;
    int status = TessaldFixture::Run({taudit_test::BinDir() + "/quillonrun", "-module", module, dir_ + "/script"},
                                     Environment(store), &output);
    EXPECT_EQ(status, 0) << output;
    // The result is not checked here: if too few records come, the list returned is short and
    // ExpectAudits names each missing event. When `expected` is 0 the count is already reached, so
    // the pause below is what gives an unwanted event time to show up.
    fixture_->WaitForClientEvents(before + expected, 20000);
    usleep(200 * 1000);  // anything beyond the expected events arrives too
    std::vector<TestDriverCall> calls = fixture_->ClientEvents();
    std::vector<Audit> out;
    for (size_t i = before; i < calls.size(); ++i) out.push_back(Decode(calls[i]));
    return out;
  }

  static TessaldFixture* fixture_;
  static std::string dir_;
  static int stores_;
};
TessaldFixture* QuilinstEvents::fixture_ = nullptr;
std::string QuilinstEvents::dir_;
int QuilinstEvents::stores_ = 0;

// Compares by position and walks to the end of the longer list, so missing and extra events are
// described one by one. The checks are non-fatal and report every difference, but one event lost
// in the middle also makes the later ones mismatch.
void ExpectAudits(const std::vector<Audit>& got, const std::vector<Audit>& want, const std::string& name) {
  EXPECT_EQ(got.size(), want.size()) << name;
  for (size_t i = 0; i < got.size() || i < want.size(); ++i) {
    if (i >= got.size()) {
      ADD_FAILURE() << name << " missing event " << i << ": " << Describe(want[i]);
      continue;
    }
    if (i >= want.size()) {
      ADD_FAILURE() << name << " extra event " << i << ": " << Describe(got[i]);
      continue;
    }
    EXPECT_EQ(got[i], want[i]) << name << " event " << i << "\n got  " << Describe(got[i]) << "\n want "
                               << Describe(want[i]);
  }
}

// A case with its own configuration, run against a store of its own. An empty Want is a real
// expectation: the script must produce no event at all.
struct Scenario {
  std::string Name;
  std::vector<std::string> Values;  // TAuditInstrumentation
  std::string Script;
  std::vector<Audit> Want;
};

// The form in which entry names appear in audit events: the tree is dropped and the order
// reversed, so \T1\ORG\Admin becomes Admin.ORG.
const char* const kAdmin = "Admin.ORG";

TEST_F(QuilinstEvents, EntryAndValueEventsOfHostOperations) {
  const std::string pw = dir_ + "/pw";
  // Base row for the create and delete cases. They change the grouping, the event ID or the
  // originator and keep the target and the class name in SubTarget.
  Audit created = Sub(Tgt(Orig(Ev("Object", 0x0001), kAdmin, 1), "bob.ORG"), "User");
  // Base row for the value cases, which add the value's text, value1 of 3 and the number of the
  // update. The removal events reuse it with another event ID.
  Audit value = Sub(Tgt(Orig(Ev("Attribute", 0x0006), kAdmin, 1), "bob.ORG"), "Description");
  // Grouping counts the updates of a run from 1, including those that give no event. In the value
  // case the create is update 1 though DSCreateEntry is off, so the add carries 2 and the remove
  // 3. That remove gives two events under the same number: 0x0007 with the value's text and 0x0009
  // with an empty one. The `drain` after an operation lets its events go out before the next one
  // starts.
  std::vector<Scenario> scenarios = {
      {"create and delete",
       {"DSCreateEntry", "DSDeleteEntry"},
       "login a \\T1\\ORG\\Admin " + pw + "\ncreate a \\T1\\ORG\\bob User CN=bob\ndrain\ndelete a \\T1\\ORG\\bob\ndrain\n",
       {Group(created, 1), Group([&] { Audit e = created; e.EventID = 0xB0002; return e; }(), 2)}},
      {"create by the server: P1 without originator",
       {"DSCreateEntry"},
       "server s\ncreate s \\T1\\ORG\\bob User CN=bob\ndrain\n",
       {Group(Orig(created, std::nullopt, 0), 1)}},
      {"values written, added and removed",
       {"DSAddValue", "DSDeleteValue", "DSDeleteAttribute"},
       "login a \\T1\\ORG\\Admin " + pw +
           "\ncreate a \\T1\\ORG\\bob User CN=bob\ndrain\nadd a \\T1\\ORG\\bob Description hello\ndrain\n"
           "remove a \\T1\\ORG\\bob Description hello\ndrain\n",
       {Group(Values(T1(value, "hello"), 3), 2),
        Group(Values(T1([&] { Audit e = value; e.EventID = 0xB0007; return e; }(), "hello"), 3), 3),
        Group(Values(T1([&] { Audit e = value; e.EventID = 0xB0009; return e; }(), ""), 3), 3)}},
      {"a replicated value: value2 1",
       {"DSAddValue"},
       "login a \\T1\\ORG\\Admin " + pw +
           "\ncreate a \\T1\\ORG\\bob User CN=bob\ndrain\nreplicated add a \\T1\\ORG\\bob Description hello\ndrain\n",
       {Group(Values(T1(value, "hello"), 3, 1), 2)}},
      {"a replicated value dropped",
       {"DSAddValue", "DSNoReplicatedEvents"},
       "login a \\T1\\ORG\\Admin " + pw +
           "\ncreate a \\T1\\ORG\\bob User CN=bob\ndrain\nreplicated add a \\T1\\ORG\\bob Description hello\ndrain\n",
       {}},
      {"DSAttribute alone gives no value events",
       {"DSAttribute"},
       "login a \\T1\\ORG\\Admin " + pw +
           "\ncreate a \\T1\\ORG\\bob User CN=bob\ndrain\nadd a \\T1\\ORG\\bob Description hello\ndrain\n",
       {}},
      {"read", {"DSReadAttr"}, "login a \\T1\\ORG\\Admin " + pw + "\nread a \\T1\\ORG\\carol CN\ndrain\n",
       {Sub(Tgt(Orig(Ev("Object", 0x0323), kAdmin, 1), "carol.ORG"), "CN")}},
  };
  for (const Scenario& s : scenarios) {
    std::vector<Audit> got = RunHost(s.Values, s.Script, s.Want.size());
    ExpectAudits(got, s.Want, s.Name);
  }
}

// Every row of the general-record types, raised through the script's event
// lines: the words at +24 to +36 name the store's entries (or carry numbers
// where the row sends them as values), the pointer a UTF-16 text, the inline
// text UTF-16 (8-bit for type 96).
TEST_F(QuilinstEvents, EveryGeneralRowThroughTheHost) {
  using namespace generalrows;
  std::vector<GeneralCase> rows = ParseRows(kGeneralRows, false);
  std::vector<GeneralCase> late = ParseRows(kLateRows, true);
  rows.insert(rows.end(), late.begin(), late.end());
  // Maps each word offset to the entry the script puts there and the name expected back. Four
  // different entries are used, so a translation that reads the wrong word gives a visibly wrong
  // name.
  const std::map<int, std::pair<std::string, std::string>> names = {
      {24, {"ORG\\carol", "carol.ORG"}}, {28, {"ORG\\Staff", "Staff.ORG"}},
      {32, {"ORG\\SRV1", "SRV1.ORG"}},   {36, {"ORG\\Admin", "Admin.ORG"}}};
  std::string script;
  // DSAgent subscribes the module state: the host reports quilinst's own load.
  std::vector<Audit> want = {Tgt(Ev("Agent", 0x0014), "quilinst.so", 0)};
  for (const GeneralCase& c : rows) {
    // A term such as "E24" stands for the entry named by the word at +24 and gives 24. Other terms
    // give 0, which is harmless in the sets below because the loop looks only at offsets 24 to 36.
    auto offsetOf = [](const std::string& term) { return term.size() == 3 && term[0] == 'E' ? std::stoi(term.substr(1)) : 0; };
    auto valueAt = [](const std::string& v) { return v == "-" ? 0 : std::stoi(v); };
    std::set<int> named = {offsetOf(c.Target), offsetOf(c.SubTarget)};
    std::set<int> valued = {valueAt(c.Value1), valueAt(c.Value2)};
    // Each line fills the header words and both kinds of text, whether or not its row uses them. A
    // row that picks the wrong source then yields a different string instead of passing by
    // accident.
    std::string line = "event " + std::to_string(c.Type) + " w+16=1 e+20=ORG\\Admin \"t+40=pointer text\"";
    line += c.Type == 96 ? " i+48=new.server" : " \"u+48=inline text\"";
    // A word that a row sends as a value is written as a number even if the row also names it as
    // an entry. The number is 4000 plus the offset, so +32 carries 4032, and a value taken from a
    // neighbouring word is noticed. Words the row does not use are left out.
    for (int offset : {24, 28, 32, 36}) {
      if (valued.count(offset)) line += " w+" + std::to_string(offset) + "=" + std::to_string(4000 + offset);
      else if (named.count(offset)) line += " e+" + std::to_string(offset) + "=" + names.at(offset).first;
    }
    script += line + "\ndrain\n";
    // Turns a term of the row table into the text expected in the event, mirroring what the line
    // above puts into the record. A dash expects an absent text. A term of an unknown kind gives
    // offset 0, for which `names.at` throws, so a bad row ends the test instead of being skipped.
    auto term = [&](const std::string& t) -> std::optional<std::string> {
      if (t == "-") return std::nullopt;
      if (t == "RT") return "pointer text";
      if (t == "U48") return "inline text";
      if (t == "I48") return "new.server";
      int offset = offsetOf(t);
      return valued.count(offset) ? "" : names.at(offset).second;  // a number names no entry
    };
    Audit e = Ev(c.Component.c_str(), c.Number);
    // P2 is the entry at +20, which each line sets to Admin. Rows with another originator term
    // expect no originator.
    if (c.Originator == "P2") e = Orig(e, kAdmin, 1);
    e.Target = term(c.Target);
    // The type follows the presence of the target, not its content: a target that is present but
    // empty still has type 1.
    e.TargetType = e.Target ? 1 : 0;
    e.SubTarget = term(c.SubTarget);
    // Must use the same formula as the script line: a row whose value comes from +36 expects 4036,
    // and a dash expects 0.
    auto value = [](const std::string& v) { return v == "-" ? 0u : uint32_t(4000 + std::stoi(v)); };
    e.Value1 = value(c.Value1);
    e.Value2 = value(c.Value2);
    want.push_back(e);
  }
  std::vector<std::string> values = {"DSObject", "DSReplica", "DSPartition", "DSSchema",
                                     "DSAgent",  "DSBindery", "DSMisc",      "DSAttribute"};
  // The same script runs twice, on two fresh stores, with and without DSInlineEvents. One `want`
  // list serves both, so the way of delivery must change neither the fields nor the order of the
  // events.
  ExpectAudits(RunHost(values, script, want.size()), want, "general rows, queued");
  values.push_back("DSInlineEvents");
  ExpectAudits(RunHost(values, script, want.size()), want, "general rows, inline");
}

// Unlike a Scenario, these cases share one configuration and one run: the lines are joined into a
// single script and the Want lists into a single sequence. An empty Want therefore shows up as an
// extra event if the line gives one.
struct LineCase {
  std::string Line;         // a script line (an event line, or an operation)
  std::vector<Audit> Want;  // the events it gives, in order
};

// The families besides the general rows, and the special types, raised
// through event lines in one run.
TEST_F(QuilinstEvents, OtherFamiliesAndSpecialTypesThroughTheHost) {
  const std::string admin = "e+20=ORG\\Admin";
  // Carries just the administrator as originator. The number 0 is a filler that `ev` replaces,
  // together with the component, in each row.
  Audit p2 = Orig(Ev("Object", 0), kAdmin, 1);
  auto ev = [](Audit base, const char* component, uint32_t number) {
    base.Component = component;
    base.EventID = 0x000B0000 | number;
    return base;
  };
  Audit created = Sub(Tgt(Orig(Ev("Object", 0x0001), kAdmin, 1), "carol.ORG"), "User");
  Audit value = Sub(Tgt(Orig(Ev("Attribute", 0x0006), kAdmin, 1), "carol.ORG"), "Description");
  Audit connection = Ev("Connection", 0x000F);
  connection.MimeType = 0x7530;
  // "hello" in little-endian UTF-16 with its terminator: six units of two bytes, hence w+32=12 in
  // the rows that use it. The expected text comes without the terminator.
  const std::string hello = "x+36=680065006C006C006F000000";
  // This and the next value test both sides of a length limit. Here 382 letters fill 764 of the
  // 767 declared bytes, the record size is 36 + 767 = 803, and the value is expected as text.
  std::string text767 = "x+36=";
  for (int i = 0; i < 382; ++i) text767 += "6100";
  std::string longA(382, 'a');
  // One byte longer: 1536 hex digits make 768 bytes of 0x11, and the record size is 36 + 768 =
  // 804. At this length the value is expected as data, with no text.
  std::string raw768 = std::string("x+36=") + std::string(2 * 768, '1');
  // Type 82 gives two events with the same ID, and this is the second, which names the entries as
  // target and subtarget. Grouping 77 is the word at +32. Value1 is a placeholder here, since
  // Staff's entry ID is known only after the run.
  Audit moveStart = Values(Sub(Tgt(ev(p2, "Object", 0x021F), "carol.ORG"), "Staff.ORG"), 0);
  moveStart.Grouping = 77;
  Audit moveStartFirst = moveStart;
  // The first event of the pair carries the two names as Text1 and Text2, with no originator,
  // target or subtarget. It is copied from the second after the grouping was set, so it keeps 77.
  moveStartFirst = Orig(Tgt(Sub(moveStartFirst, std::nullopt), std::nullopt, 0), std::nullopt, 0);
  moveStartFirst.Text1 = "carol.ORG";
  moveStartFirst.Text2 = "Staff.ORG";
  // The originator travels as data, including its terminator: "Admin.ORG" plus one zero byte makes
  // 10 bytes. The zero is appended as a string of its own because a C string literal would end at
  // it.
  moveStartFirst = WithData(moveStartFirst, std::string(kAdmin) + std::string(1, '\0'));
  // In the entry words, 0 and an unknown ID differ. With w+0=0, type 1 expects no originator and
  // type 0; with w+0=99999, type 15 expects an originator that is present but empty, with type 1.
  // The value 36 in the flag word makes DSNoReplicatedEvents drop types 2 and 59, while types 92
  // and 93 still give their event with it. One line can also give several events, as type 168 does
  // with one for each item of its m+40 list.
  std::vector<LineCase> cases = {
      {"event 1 size=20 e+0=ORG\\Admin w+4=5 e+8=ORG\\carol c+16=User", {created}},
      {"event 1 size=20 w+0=0 w+4=5 e+8=ORG\\carol c+16=User", {Orig(created, std::nullopt, 0)}},
      {"event 2 size=20 e+0=ORG\\Admin w+4=34 e+8=ORG\\carol c+16=User", {ev(created, "Object", 0x0002)}},
      {"event 2 size=20 e+0=ORG\\Admin w+4=36 e+8=ORG\\carol c+16=User", {}},  // DSNoReplicatedEvents
      {"event 15 size=20 w+0=99999 e+8=ORG\\carol c+16=User", {Orig(ev(created, "Misc", 0x000D), "", 1)}},
      {"event 3 size=48 e+0=ORG\\Admin \"t+32=CN=carol.O=ORG.T=T1\" \"t+40=CN=carla.O=ORG.T=T1\"",
       {Sub(Tgt(ev(p2, "Object", 0x0003), "CN=carol.ORG"), "CN=carla.ORG")}},
      {"event 3 size=48 e+0=ORG\\Admin \"t+40=CN=carla.O=ORG.T=T1\"",
       {Sub(Tgt(ev(p2, "Object", 0x0003), ""), "CN=carla.ORG")}},
      {"event 4 size=48 w+0=0 \"t+32=CN=carol.O=ORG.T=T1\" \"t+40=CN=carol.OU=X.O=ORG.T=T1\"",
       {Orig(Sub(Tgt(ev(p2, "Object", 0x0004), "CN=carol.ORG"), "CN=carol.X.ORG"), std::nullopt, 0)}},
      {"event 14 size=48 e+0=ORG\\Admin \"t+32=CN=carol.OU=X.O=ORG.T=T1\"",
       {Tgt(ev(p2, "Object", 0x0005), "CN=carol.X.ORG")}},
      {"event 5 size=48 e+0=ORG\\Admin e+8=ORG\\carol s+12=Description w+16=3 w+32=12 " + hello,
       {Values(T1(value, "hello"), 3)}},
      {"event 6 size=48 e+0=ORG\\Admin w+4=38 e+8=ORG\\carol s+12=Description w+16=3 w+32=12 " + hello,
       {Values(T1(ev(value, "Attribute", 0x0007), "hello"), 3)}},
      {"event 7 size=48 w+0=0 e+8=ORG\\carol s+12=Description w+16=3 w+32=12 " + hello,
       {Orig(Values(T1(ev(value, "Misc", 0x0008), "hello"), 3), std::nullopt, 1)}},
      {"event 8 size=803 e+0=ORG\\Admin e+8=ORG\\carol s+12=Description w+16=3 w+32=767 " + text767,
       {Values(T1(ev(value, "Attribute", 0x0009), longA), 3)}},
      {"event 8 size=804 e+0=ORG\\Admin e+8=ORG\\carol s+12=Description w+16=3 w+32=768 " + raw768,
       {Values(WithData(ev(value, "Attribute", 0x0009), std::string(768, '\x11')), 3)}},
      {"event 9 size=8", {Ev("Bindery", 0x000A)}},
      {"event 10 size=68 w+8=4660 i+20=PRINTQ", {Values(Tgt(Ev("Bindery", 0x000B), "PRINTQ"), 4660)}},
      {"event 11 size=68 w+8=7 i+20=PRINTQ", {Values(Tgt(Ev("Bindery", 0x000C), "PRINTQ"), 7)}},
      {"event 12 size=8", {Ev("Misc", 0x0011)}},
      {"event 13 size=8", {Ev("Misc", 0x0012)}},
      {"event 16 size=8", {}},
      {"event 17 size=60 w+0=2 w+4=4 x+8=0A000001", {Values(WithData(connection, std::string("\x0A\x00\x00\x01", 4), 0x7530), 11)}},
      {"event 18 size=60 w+0=1 w+4=4 x+8=0A000001",
       {WithData(ev(connection, "Connection", 0x0013), std::string("\x0A\x00\x00\x01", 4), 0x7530)}},
      {"event 19 size=60 w+0=2 w+4=2 x+8=0A03", {Values(WithData(ev(connection, "Connection", 0x0010), "\x0A\x03", 0x7530), 11)}},
      {"event 21 size=272 w+4=1536 i+16=other.so", {Tgt(Ev("Agent", 0x0015), "other.so", 0)}},
      {"event 21 size=272 w+4=512 i+16=other.so", {Tgt(Ev("Agent", 0x0014), "other.so", 0)}},
      {"event 21 size=272 w+4=0 i+16=other.so", {}},
      {"event 82 " + admin + " e+24=ORG\\carol e+28=ORG\\Staff w+32=77", {moveStartFirst, moveStart}},
      {"event 82 w+20=0 e+24=ORG\\carol e+28=ORG\\Staff w+32=77",
       {With0Data(moveStartFirst), Orig(moveStart, std::nullopt, 1)}},
      {"event 83 " + admin + " e+24=ORG\\carol e+28=ORG\\Staff", {[&] {
         Audit e = Sub(Tgt(ev(p2, "Object", 0x0220), "carol.ORG"), "Staff.ORG");
         e.Grouping = 0;  // the word at +28 is Staff's entry ID: checked below
         return e;
       }()}},
      {"event 92 w+16=36 " + admin, {Ev("Partition", 0x0229)}},
      {"event 93 w+16=36 e+0=ORG\\carol s+4=Description", {T1([] { Audit e = Ev("Partition", 0x022A); e.Text2 = "Description"; return e; }(), "carol.ORG")}},
      {"event 93 w+0=99999 w+4=99999", {T1([] { Audit e = Ev("Partition", 0x022A); e.Text2 = ""; return e; }(), "")}},
      {"event 100 w+12=99999 " + admin + " e+28=ORG\\carol w+32=1 w+36=0xFFFFFFFF extra=1",
       {Values(T1(Sub(Tgt(ev(p2, "Object", 0x0301), "SRV1.ORG"), "carol.ORG"), ""), 1, 1, 1)}},
      {"event 107 " + admin + " e+24=ORG\\carol e+28=ORG\\Staff w+32=5 w+36=6",
       {[&] { Audit e = moveStartFirst; e.Component = "Replica"; e.EventID = 0xB0308; e.Grouping = 0; return Values(e, 5, 6); }(),
        [&] { Audit e = moveStart; e.Component = "Replica"; e.EventID = 0xB0308; e.Grouping = 0; return Values(e, 5, 6); }()}},
      {"event 115 " + admin + " e+24=ORG\\carol p+40=restored", {Sub(Tgt(ev(p2, "Object", 0x0310), "carol.ORG"), "restored")}},
      {"event 115 " + admin + " e+24=ORG\\carol", {Tgt(ev(p2, "Object", 0x0310), "carol.ORG")}},
      {"event 155 " + admin + " e+24=ORG\\carol w+32=3 p+40=Xprop", {Values(Sub(Tgt(ev(p2, "Bindery", 0x0338), "carol.ORG"), "prop"), 3)}},
      {"event 124 " + admin + " w+24=1 e+28=ORG\\carol s+32=Description w+36=9",
       {Values(Sub(Tgt(ev(p2, "Object", 0x0319), "carol.ORG"), "Description"), 9)}},
      {"event 124 " + admin + " w+24=2 e+28=ORG\\carol s+32=Description w+36=9",
       {Sub(Tgt(ev(p2, "Object", 0x0352), "carol.ORG"), "Description")}},
      {"event 134 " + admin + " e+24=ORG\\carol s+28=Description", {Sub(Tgt(ev(p2, "Object", 0x0323), "carol.ORG"), "Description")}},
      {"event 134 " + admin + " e+24=ORG\\carol w+28=99999", {Tgt(ev(p2, "Object", 0x0323), "carol.ORG")}},
      {"event 149 " + admin + " e+24=ORG\\carol e+28=ORG\\Staff w+32=0 \"t+40=tree text\"",
       {Sub(Tgt(ev(p2, "Partition", 0x0332), "carol.ORG"), "tree text")}},
      {"event 149 " + admin + " e+24=ORG\\carol e+28=ORG\\Staff w+32=5",
       {Sub(Tgt(ev(p2, "Partition", 0x0353), "Staff.ORG"), "")}},
      {"event 163 " + admin + " e+24=ORG\\carol", {Sub(Tgt(ev(p2, "Agent", 0x0340), ""), "")}},
      {"event 59 " + admin + " w+24=99999 e+28=ORG\\Staff", {Sub(Tgt(ev(p2, "Object", 0x0207), ""), "Staff.ORG")}},
      {"event 59 w+16=36 " + admin + " e+24=ORG\\carol e+28=ORG\\Staff", {}},  // DSNoReplicatedEvents
      {"event 168 " + admin + " e+28=ORG\\carol b=BOB", {Sub(Tgt(ev(p2, "Attribute", 0x0343), "carol.ORG"), "Bindery")}},
      {"event 168 " + admin + " e+28=ORG\\carol m+40=Description/0/68006900;Telephone/1/;CN/3/6100",
       {Values(WithData(Sub(Tgt(ev(p2, "Attribute", 0x0343), "carol.ORG"), "Description"), std::string("h\0i\0", 4)), 0),
        Values(Sub(Tgt(ev(p2, "Attribute", 0x0343), "carol.ORG"), "Telephone"), 1),  // type 1: no data
        Values(WithData(Sub(Tgt(ev(p2, "Attribute", 0x0343), "carol.ORG"), "CN"), std::string("a\0", 2)), 3)}},
      {"event 169 " + admin + " e+28=ORG\\carol m+40=Description/2/6800", {Values(WithData(Sub(Tgt(ev(p2, "Attribute", 0x0344), "carol.ORG"), "Description"), std::string("h\0", 2)), 2)}},
      {"event 169 " + admin + " e+28=ORG\\carol", {}},
      {"event 173 size=16 w+0=99999 e+4=ORG\\carol w+8=5 w+12=3",
       {T1(Tgt(Orig(Ev("Object", 0x0303), "carol.ORG", 1), "SRV1.ORG"), ""),
        Values(T1(Tgt(Orig(Ev("Agent", 0x0347), "carol.ORG", 1), "SRV1.ORG", 0), ""), 5, 3)}},
      {"event 180 " + admin + " w+24=2 e+28=ORG\\carol e+32=ORG\\Staff", {Tgt(ev(p2, "Partition", 0x034B), "carol.ORG")}},
      {"event 180 " + admin + " w+24=4 e+28=ORG\\carol e+32=ORG\\Staff", {Sub(Tgt(ev(p2, "Partition", 0x034D), "carol.ORG"), "Staff.ORG")}},
      {"event 180 " + admin + " w+24=5 e+28=ORG\\carol e+32=ORG\\Staff", {}},
      {"event 158 " + admin, {}},
  };
  // The debug family: every type with its number.
  std::vector<std::pair<int, uint32_t>> debug;
  // The numbers run on without a gap although the types do not. Types 26 to 42 give 0x0101 to
  // 0x0111, 44 to 52 give 0x0112 to 0x011A, and the eleven later types continue from 0x011B for
  // 165 to 0x0125 for 189. A type inserted in the middle would renumber those after it.
  for (int t = 26; t <= 42; ++t) debug.push_back({t, 0x0101 + t - 26});
  for (int t = 44; t <= 52; ++t) debug.push_back({t, 0x0112 + t - 44});
  int late[] = {165, 166, 170, 175, 176, 177, 179, 183, 184, 186, 189};
  for (int i = 0; i < 11; ++i) debug.push_back({late[i], 0x011B + uint32_t(i)});
  for (auto [type, number] : debug) {
    // The one entry at +16 is expected both as originator, with type 1, and as target, with type
    // 0.
    Audit e = Tgt(Orig(Ev("Debug", number), kAdmin, 1), kAdmin, 0);
    e.Severity = 8;
    cases.push_back({"event " + std::to_string(type) + " size=32 e+16=ORG\\Admin", {e}});
  }
  // A zero word at +16 names nobody: no originator and no target, just an empty Text1.
  Audit serverDebug = T1(Ev("Debug", 0x0113), "");
  serverDebug.Severity = 8;
  cases.push_back({"event 45 size=32 w+16=0", {serverDebug}});
  // An unknown ID in the same word gives a target that is present but empty, and still no
  // originator or Text1.
  Audit unnamedDebug = Tgt(Ev("Debug", 0x0113), "", 0);
  unnamedDebug.Severity = 8;
  cases.push_back({"event 45 size=32 w+16=99999", {unnamedDebug}});
  // These types must give no event even though DSDebug is on. Type 43 is the gap between the two
  // ranges above.
  for (int type : {22, 23, 24, 25, 43}) cases.push_back({"event " + std::to_string(type) + " size=32 e+16=ORG\\Admin", {}});

  std::string script;
  std::vector<Audit> want = {Tgt(Ev("Agent", 0x0014), "quilinst.so", 0)};
  // The drain after each line keeps the events in script order, which the comparison by position
  // relies on.
  for (const LineCase& c : cases) {
    script += c.Line + "\ndrain\n";
    want.insert(want.end(), c.Want.begin(), c.Want.end());
  }
  std::vector<Audit> got = RunHost({"DSDebug", "DSObject", "DSReplica", "DSPartition", "DSAgent", "DSBindery", "DSMisc",
                                    "DSConnection", "DSAttribute", "DSAddValue", "DSDeleteValue", "DSModifyEntry",
                                    "DSLogout", "DSChangeConnState", "DSNoReplicatedEvents"},
                                   script, want.size());
  // 83 groups by the word at +28 and 82 sends it as value1: Staff's entry ID,
  // which the host chose.
  uint32_t staff = 0;
  // Finds the row for type 83 by its position in `want` and takes the entry ID from the stored
  // grouping. If earlier events are missing or extra, the position no longer fits and the
  // comparison below reports that too.
  for (size_t i = 0; i < got.size() && i < want.size(); ++i)
    if (want[i].EventID == 0xB0220) staff = got[i].Grouping;
  EXPECT_NE(staff, 0u);
  // The expected rows must be completed before the comparison. The ID comes from one record of
  // type 83 and is then required in all four events of the two type 82 lines, so the two
  // translations are checked against each other.
  for (Audit& e : want) {
    if (e.EventID == 0xB0220) e.Grouping = staff;
    if (e.EventID == 0xB021F) e.Value1 = staff;
  }
  ExpectAudits(got, want, "families");
}

TEST_F(QuilinstEvents, MembersPasswordsLoginsThroughTheHost) {
  const std::string pw = dir_ + "/pw";
  WriteFile(dir_ + "/wrong", "not-the-password\n");
  WriteFile(dir_ + "/fresh", "fresh-secret-2\n");
  const std::string login = "login a \\T1\\ORG\\Admin " + pw + "\n";
  // A membership change is expected twice, first under Meta and then under Object, with the same
  // fields and the same grouping, since both come from one update.
  Audit metaMember = Sub(Tgt(Orig(Ev("Meta", 0x0336), kAdmin, 1), "Staff.ORG"), "carol.ORG");
  Audit objectMember = Sub(Tgt(Orig(Ev("Object", 0x0336), kAdmin, 1), "Staff.ORG"), "carol.ORG");
  auto id = [](Audit e, uint32_t number) {
    e.EventID = 0x000B0000 | number;
    return e;
  };
  // The login takes no update number, so the first change of each script has grouping 1.
  // DSAddValue is on in the member case, yet adding the Member value must give no separate
  // Attribute event. For "Login Disabled", writing 1 gives 0x0356 and writing 0 gives 0x0355, in
  // script order rather than in the order of the switches.
  std::vector<Scenario> scenarios = {
      {"member added and removed",
       {"DSAddMember", "DSDeleteMember", "DSAddValue"},
       login + "add a \\T1\\ORG\\Staff Member \\T1\\ORG\\carol\ndrain\nremove a \\T1\\ORG\\Staff Member \\T1\\ORG\\carol\ndrain\n",
       {Group(metaMember, 1), Group(objectMember, 1), Group(id(metaMember, 0x0337), 2), Group(id(objectMember, 0x0337), 2)}},
      {"password changed: two events, no value",
       {"DSChgPass"},
       login + "password a \\T1\\ORG\\carol " + dir_ + "/fresh\ndrain\n",
       {Group(Tgt(Orig(Ev("Object", 0x0302), kAdmin, 1), "carol.ORG"), 1),
        Group(Tgt(Orig(Ev("Object", 0x0302), kAdmin, 1), "carol.ORG"), 1)}},
      {"login disabled and enabled",
       {"DSEnableLogin", "DSDisableLogin"},
       login + "write a \\T1\\ORG\\carol \"Login Disabled\" 1\ndrain\nwrite a \\T1\\ORG\\carol \"Login Disabled\" 0\ndrain\n",
       {Group(Tgt(Orig(Ev("Meta", 0x0356), kAdmin, 1), "carol.ORG"), 1),
        Group(Tgt(Orig(Ev("Meta", 0x0355), kAdmin, 1), "carol.ORG"), 2)}},
  };
  for (const Scenario& s : scenarios) ExpectAudits(RunHost(s.Values, s.Script, s.Want.size()), s.Want, s.Name);
}

TEST_F(QuilinstEvents, LoginsThroughTheHost) {
  const std::string pw = dir_ + "/pw";
  WriteFile(dir_ + "/wrong", "not-the-password\n");
  // The leading "!" marks a login that is meant to be refused: RunHost requires exit status 0, so
  // the refusals must not make the host fail.
  const std::string wrong = "!login c \\T1\\ORG\\carol " + dir_ + "/wrong\ndrain\n";
  Audit login = Values(T1(Sub(Tgt(Orig(Ev("Object", 0x0301), "carol.ORG", 1), "SRV1.ORG"), "carol.ORG"), "10.1.2.3"), 1, 0, 1);
  Audit state = Tgt(Orig(Ev("Agent", 0x0347), "carol.ORG", 1), "SRV1.ORG", 0);
  Audit logout = T1(Tgt(Orig(Ev("Object", 0x0303), "carol.ORG", 1), "SRV1.ORG"), "10.1.2.3");
  Audit failed = Orig(Ev("Meta", 0x0358), "carol.ORG", 1);
  // Login and logout each give their own event followed by a connection state change. In the state
  // event value1 is the state before and value2 the state after, so the logout expects the two
  // masks of the login the other way round.
  std::vector<Audit> want = {login, Values(T1(state, "10.1.2.3"), HVX_CONN_CONNECTED | HVX_CONN_LOGGED_OUT,
                                           HVX_CONN_CONNECTED | HVX_CONN_AUTHENTICATED),
                             logout, Values(T1(state, "10.1.2.3"), HVX_CONN_CONNECTED | HVX_CONN_AUTHENTICATED,
                                            HVX_CONN_CONNECTED | HVX_CONN_LOGGED_OUT)};
  std::string script = "login c \\T1\\ORG\\carol " + pw + " 10.1.2.3:443\ndrain\nlogout c\ndrain\n";
  // Each refused login gives one failure event. With the fifth the account is locked, so the lock
  // event is expected once, after the last failure; fewer rounds would not produce it.
  for (int i = 0; i < 5; ++i) {
    script += wrong;
    want.push_back(failed);
  }
  // Nobody is named as the originator of the lock, but the originator type is still 1. The account
  // is the target, and the attribute that was set is the subtarget.
  want.push_back(Sub(Tgt(Orig(Ev("Meta", 0x0357), std::nullopt, 1), "carol.ORG"), "Locked By Intruder"));
  std::vector<Audit> got = RunHost({"DSLogin", "DSLogout", "DSChangeConnState", "DSLoginFailed", "DSDetectIntruder"},
                                   script, want.size());
  ExpectAudits(got, want, "logins");
}

// What tessald stored of events [from, end): every text and the data, each
// part as its own string.
std::vector<std::string> StoredParts(const std::vector<TestDriverCall>& calls, size_t from) {
  // Collects the raw strings for the secret searches. Absent fields are skipped, and the component
  // is left out. Keeping the parts separate avoids a match that merely spans the border of two
  // fields.
  std::vector<std::string> parts;
  for (size_t i = from; i < calls.size(); ++i) {
    Audit e = Decode(calls[i]);
    for (const std::optional<std::string>& t : {e.Originator, e.Target, e.SubTarget, e.Text1, e.Text2, e.Text3, e.Data})
      if (t) parts.push_back(*t);
  }
  return parts;
}

// Searches each part for the secret as 8-bit text and as little-endian UTF-16, where "ab" becomes
// the bytes 61 00 62 00. Values can be sent as UTF-16 data, so a search for the plain bytes alone
// would miss them. The widening suits ASCII secrets.
void ExpectAbsent(const std::vector<std::string>& parts, const std::string& secret) {
  std::string wide;
  for (char c : secret) wide += std::string(1, c) + std::string(1, '\0');
  for (const std::string& part : parts) {
    EXPECT_EQ(part.find(secret), std::string::npos) << secret << " in \"" << part << "\"";
    EXPECT_EQ(part.find(wide), std::string::npos) << secret << " (UTF-16) in an event";
  }
}

// The ten categories, followed by the switches that add single kinds of events.
// DSNoReplicatedEvents must stay out of this list, because it removes events that the secret
// searches have to look through.
std::vector<std::string> EverythingOn() {
  std::vector<std::string> everything = {"DSAgent", "DSAttribute", "DSBindery", "DSConnection", "DSDebug", "DSMisc",
                                         "DSObject", "DSPartition", "DSReplica", "DSSchema"};
  for (const char* s : {"DSModifyEntry", "DSChangeACL", "DSEnableLogin", "DSDisableLogin", "DSDetectIntruder",
                        "DSAddMember", "DSDeleteMember", "DSChgPass", "DSLoginFailed", "DSLogout",
                        "DSChangeConnState", "DSAddValue", "DSDeleteValue"})
    everything.push_back(s);
  return everything;
}

// With every category and every switch on, a password set, changed and tried
// wrongly through the host leaves no trace of its bytes in what tessald stored.
TEST_F(QuilinstEvents, NoPasswordLeavesThroughAnEvent) {
  const std::string pw = dir_ + "/pw";
  const std::string secrets[] = {"first-Secret-77", "second-Secret-88", "wrong-Secret-99"};
  WriteFile(dir_ + "/s1", secrets[0] + "\n");
  WriteFile(dir_ + "/s2", secrets[1] + "\n");
  WriteFile(dir_ + "/s3", secrets[2] + "\n");
  // Takes each secret through a different path: the administrator sets the first, dave logs in
  // with it and then changes it to the second while giving the first as the old one, and the third
  // is tried as a wrong password.
  std::string script = "login a \\T1\\ORG\\Admin " + pw + "\ncreate a \\T1\\ORG\\dave User CN=dave\n" +
                       "password a \\T1\\ORG\\dave " + dir_ + "/s1\n" + "login d \\T1\\ORG\\dave " + dir_ + "/s1\n" +
                       "password d \\T1\\ORG\\dave " + dir_ + "/s2 " + dir_ + "/s1\n" + "!login e \\T1\\ORG\\dave " +
                       dir_ + "/s3\ndrain\n";
  // RunHost returns decoded events but not where they start, so the index is noted here as well
  // for reading the raw records afterwards.
  size_t before = fixture_->ClientEvents().size();
  // The exact events do not matter here, but a minimum does: without at least 10 of them the
  // search below could succeed just because nothing had been stored.
  std::vector<Audit> got = RunHost(EverythingOn(), script, 10);
  EXPECT_GE(got.size(), 10u);
  std::vector<std::string> parts = StoredParts(fixture_->ClientEvents(), before);
  for (const std::string& secret : secrets) ExpectAbsent(parts, secret);
}

// The same for a "Private Key" value: the host keeps key values out of its
// records (the plug-in sends values as the host gives them).
TEST_F(QuilinstEvents, NoPrivateKeyLeavesThroughAnEvent) {
  const std::string key = "PRIVATEKEYBYTES42";
  std::string script = "login a \\T1\\ORG\\Admin " + dir_ + "/pw\ncreate a \\T1\\ORG\\erin User CN=erin\n" +
                       "write a \\T1\\ORG\\erin \"Private Key\" " + key + "\ndrain\n";
  size_t before = fixture_->ClientEvents().size();
  // The returned events are not needed, since the search reads the stored records from `before`
  // on. The 3 is the number of records to wait for.
  RunHost(EverythingOn(), script, 3);
  ExpectAbsent(StoredParts(fixture_->ClientEvents(), before), key);
}

// Eight host threads run updates and reads: the events of one update share
// its number, no two updates share one, and the numbers only grow.
TEST_F(QuilinstEvents, GroupingUnderLoad) {
  constexpr int kThreads = 8, kRepeat = 25;
  // %t and %i must make the entry names differ for each thread and repetition. The maps below are
  // keyed by name and event ID, so a repeated name would merge two updates and look like one
  // update with two numbers.
  std::string script = "login a \\T1\\ORG\\Admin " + dir_ + "/pw\n"
                       "create a \\T1\\ORG\\g%t-%i User CN=g%t-%i\n"
                       "write a \\T1\\ORG\\g%t-%i Description one two\n"
                       "read a \\T1\\ORG\\carol CN\n"
                       "delete a \\T1\\ORG\\g%t-%i\n";
  // The numbering rules must hold for both ways of delivery. The host is started directly here
  // because RunHost has no way to pass a thread count or a repeat count.
  for (bool inlineDelivery : {false, true}) {
  SCOPED_TRACE(inlineDelivery ? "inline" : "queued");
  std::vector<std::string> values = {"DSCreateEntry", "DSDeleteEntry", "DSAddValue", "DSReadAttr"};
  if (inlineDelivery) values.push_back("DSInlineEvents");
  std::string store = MakeStore(values);
  WriteFile(dir_ + "/load.script", script);
  size_t before = fixture_->ClientEvents().size();
  std::string output;
  ASSERT_EQ(TessaldFixture::Run({taudit_test::BinDir() + "/quillonrun", "-threads", std::to_string(kThreads), "-repeat",
                                 std::to_string(kRepeat), "-module", taudit_test::LibDir() + "/quilinst.so",
                                 dir_ + "/load.script"},
                                Environment(store), &output),
            0)
      << output;
  // 8 threads times 25 repetitions times 5 events make 1000 for each way of delivery. The count is
  // then required exactly, because a lost or doubled event would make the checks on the numbers
  // meaningless.
  const size_t expected = kThreads * kRepeat * 5;  // create, two values, read, delete
  ASSERT_TRUE(fixture_->WaitForClientEvents(before + expected, 60000));
  std::vector<TestDriverCall> calls = fixture_->ClientEvents();
  ASSERT_EQ(calls.size(), before + expected);
  // The updates: (entry, kind) -> the numbers their events carry.
  std::map<std::pair<std::string, uint32_t>, std::set<uint32_t>> updates;
  // The reverse index. `updates` shows whether one update was split over several numbers; this one
  // shows whether two updates were given the same number.
  std::map<uint32_t, std::set<std::pair<std::string, uint32_t>>> byNumber;
  for (size_t i = before; i < calls.size(); ++i) {
    Audit e = Decode(calls[i]);
    if (e.EventID == 0xB0323) continue;  // a read: no transaction of its own
    ASSERT_TRUE(e.Target.has_value());
    ASSERT_NE(e.Grouping, 0u) << Describe(e);
    updates[{*e.Target, e.EventID}].insert(e.Grouping);
    byNumber[e.Grouping].insert({*e.Target, e.EventID});
  }
  // 200 rounds with a create, a write and a delete make 600 updates. The write gives two value
  // events with the same entry and ID, so they fall under one key, and the check below requires
  // them to carry a single number.
  EXPECT_EQ(updates.size(), size_t(kThreads * kRepeat * 3));
  for (const auto& [update, numbers] : updates) EXPECT_EQ(numbers.size(), 1u) << update.first << " " << update.second;
  for (const auto& [number, owners] : byNumber) EXPECT_EQ(owners.size(), 1u) << "number " << number;
  // In the order tessald stored them, the numbers of the updates only grow.
  uint32_t last = 0;
  for (size_t i = before; i < calls.size(); ++i) {
    Audit e = Decode(calls[i]);
    if (e.EventID == 0xB0323) continue;
    // Equal numbers are allowed because the two value events of a write share theirs; a smaller
    // number would mean that events of a later update were stored first.
    EXPECT_GE(e.Grouping, last) << Describe(e);
    last = e.Grouping;
  }
  }
}

// With tessald stopped the host goes on (each event costs libevpost one
// failed connect), nothing crashes, the module's shutdown ends, and once
// tessald listens again the next events arrive.
TEST_F(QuilinstEvents, ServerGoneAndBack) {
  // A separate server, so that killing it does not disturb the records or the connection of the
  // tests that share fixture_.
  std::unique_ptr<TessaldFixture> own = TessaldFixture::Start({});
  ASSERT_NE(own, nullptr);
  std::string store = MakeStore({"DSMoveSubtree"});
  auto line = [](const char* target) {
    return std::string("event 59 w+16=1 e+20=ORG\\Admin e+24=ORG\\") + target + " e+28=ORG\\Staff\ndrain\n";
  };
  // The sleeps line the script up with the kill and restart below. carol's event goes out while
  // the server runs, the three Admin events about 3 seconds later while it is down, and SRV1's
  // after 6 more seconds, when it is back. Changing one delay means checking the others.
  std::string script = "drain\n" + line("carol") + "sleep 3000\n" + line("Admin") + line("Admin") + line("Admin") +
                       "sleep 6000\n" + line("SRV1");
  WriteFile(dir_ + "/gone.script", script);
  // This test's own tessald, with its own CA and QuilInst pair.
  WriteFile(dir_ + "/gone-cert.pem", ReadAll(own->ClientCertificate("QuilInst")));
  WriteFile(dir_ + "/gone-key.pem", ReadAll(own->ClientKey("QuilInst")));
  // Starts from this server's settings and adds those of the shared environment, leaving out its
  // TAUDIT_LOG_ variables and its certificate pair. If they stayed in, the host could be pointed
  // at the shared tessald or present a certificate from the wrong CA.
  std::vector<std::string> env = own->EvpostEnvironment();
  for (const std::string& e : Environment(store)) {
    std::string key = e.substr(0, e.find('=') + 1);
    if (key.rfind("TAUDIT_LOG_", 0) != 0 && key != "TAUDIT_QUILINST_CERT=" && key != "TAUDIT_QUILINST_KEY=") env.push_back(e);
  }
  env.push_back("TAUDIT_QUILINST_CERT=" + dir_ + "/gone-cert.pem");
  env.push_back("TAUDIT_QUILINST_KEY=" + dir_ + "/gone-key.pem");
  int status = -1;
  std::string output;
  auto started = std::chrono::steady_clock::now();
  // The host runs in a thread of its own so that this one can stop and restart the server
  // meanwhile. `status` and `output` are written by that thread and must not be read before the
  // join.
  std::thread host([&] {
    status = TessaldFixture::Run({taudit_test::BinDir() + "/quillonrun", "-module",
                                  taudit_test::LibDir() + "/quilinst.so", dir_ + "/gone.script"},
                                 env, &output);
  });
  // The results are kept and asserted after the join. A failing ASSERT here would return while the
  // thread is still joinable, and destroying it in that state ends the whole test program.
  bool first = own->WaitForClientEvents(1, 20000);
  own->Kill();
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));  // the three events go while it is down
  bool restarted = own->StartProcess();
  host.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(first);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(status, 0) << output;
  // The script itself sleeps for 9 seconds; the rest of the limit is room for failed connects and
  // the module's shutdown, so a host that hangs on the missing server exceeds it.
  EXPECT_LT(seconds, 60.0);
  ASSERT_TRUE(own->WaitForClientEvents(2, 20000));
  std::vector<TestDriverCall> calls = own->ClientEvents();
  ASSERT_EQ(calls.size(), 2u);
  // Two records are expected in all: carol's from before the kill, which must survive the restart,
  // and SRV1's from after it. The three Admin events sent in between are lost and must not turn up
  // later.
  Audit e = Sub(Tgt(Orig(Ev("Object", 0x0207), kAdmin, 1), "carol.ORG"), "Staff.ORG");
  ExpectAudits({Decode(calls[0]), Decode(calls[1])}, {e, Tgt(e, "SRV1.ORG")}, "server gone");
}

}  // namespace
