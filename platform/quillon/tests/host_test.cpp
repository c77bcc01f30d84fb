// The host alone, through quillonrun on a real directory store, with the
// recording module: the host records each operation raises, in order, with
// their fields at the header's offsets; refused operations raise nothing;
// queued and inline delivery; order, back-pressure and withdrawal under load.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quillon.h"
#include "taudit/testsupport.h"

namespace {

using namespace taudit_test;

// One line of the recording module.
struct Recorded {
  std::map<std::string, std::string> Fields;  // thread, type, size, record, dn, items, n24, ...
  // Decoded from the record field; empty if the line has none.
  std::vector<uint8_t> Bytes;

  uint32_t Type() const { return uint32_t(std::stoul(Fields.at("type"))); }
  // An offset beyond the recorded bytes reads as 0, so a check that expects 0 cannot tell a zero
  // word from a record that is too short.
  uint32_t Word(size_t offset) const { return HVXRecordWord(Bytes.data(), Bytes.size(), offset); }
  // A missing field and an empty one both read as "". Type uses at() instead, so a line without a
  // type throws and fails the test.
  std::string Field(const std::string& name) const {
    auto it = Fields.find(name);
    return it == Fields.end() ? "" : it->second;
  }
};

// stoul throws on a pair that does not start with a hex digit, so a damaged recording does not
// pass unnoticed as zero bytes.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Gives the hex form of a text value in a record: each character's byte followed by 00, then a NUL
// unit. "hi" becomes 680069000000. The high byte is fixed at 00, so the argument has to be ASCII.
std::string UTF16Hex(const std::string& ascii) {
  std::string out;
  char two[5];
  for (char c : ascii) {
    snprintf(two, sizeof two, "%02X00", unsigned(uint8_t(c)));
    out += two;
  }
  return out + "0000";
}

// Each line is one record with its fields parted by tabs. Only the first equals sign splits a
// field, so a value such as CN=alice.OU=Users stays whole; a piece without one is skipped.
std::vector<Recorded> ParseRecords(const std::string& text) {
  std::vector<Recorded> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    Recorded r;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '\t')) {
      size_t eq = field.find('=');
      if (eq != std::string::npos) r.Fields[field.substr(0, eq)] = field.substr(eq + 1);
    }
    r.Bytes = FromHex(r.Field("record"));
    out.push_back(std::move(r));
  }
  return out;
}

// Comparing this list checks the number of records and their order at once, which the checks that
// index into the records depend on.
std::vector<uint32_t> Types(const std::vector<Recorded>& records) {
  std::vector<uint32_t> types;
  for (const Recorded& r : records) types.push_back(r.Type());
  return types;
}

// A store made by dxbadmin with a few entries made through the host, and
// quillonrun runs on it.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeStore(); }

  // A new store (and no records) for each case.
  void MakeStore() {
    // The table test calls this again in the same directory, so the store, its side files and the
    // last case's records all have to go before a new store is made.
    for (const char* f : {"d.db", "d.db-wal", "d.db-shm", "rec.txt"}) unlink(dir_.File(f).c_str());
    WriteFile(dir_.File("admin.pw"), "admin-secret\n");
    WriteFile(dir_.File("alice.pw"), "alice-Secret-42\n");
    WriteFile(dir_.File("wrong.pw"), "not-her-password\n");
    ProgramResult made = RunProgram("dxbadmin", {"--store", dir_.File("d.db"), "create", "T1", "ORG", "SRV1", "Admin",
                                                 "--password-file", dir_.File("admin.pw")},
                                    "", {"TAUDIT_DXB_HASH_ITERATIONS=1000"});
    ASSERT_EQ(made.Status, 0) << made.Err;
    // These settings go to each later quillonrun run, which opens the store as the administrator
    // just created.
    environment_ = {"TAUDIT_DXB_STORE=" + dir_.File("d.db"), "TAUDIT_DXB_HASH_ITERATIONS=1000",
                    "TAUDIT_QUILLON_ADMIN=\\T1\\ORG\\Admin", "TAUDIT_QUILLON_PASSWORD_FILE=" + dir_.File("admin.pw")};
  }

  // The lines that make the test entries (no module loaded yet).
  std::vector<std::string> Entries() const {
    // The order matters: the session first, then the container before the user inside it, and the
    // user before her password. The session srv stays open for the lines a test appends.
    return {"server srv",
            "create srv ORG\\Users \"Organizational Unit\"",
            "create srv ORG\\Users\\alice User",
            "create srv ORG\\Group1 Group",
            "password srv ORG\\Users\\alice " + dir_.File("alice.pw")};
  }
  // Gives a script line that loads the recording module. Its arguments pair an event type, or all,
  // with a delivery mode; in the queued-delivery test, mode 0 runs in the operation's thread and
  // mode 1 on another.
  std::string Recorder(const std::string& args) const {
    return "load " + LibDir() + "/recorder.so out=" + dir_.File("rec.txt") + " " + args;
  }

  // Each call is a new process, so the host starts afresh while the store in dir_ keeps what
  // earlier runs did. Options go before the script's path, and the extra variables hold for this
  // run only.
  ProgramResult Run(const std::vector<std::string>& script, const std::vector<std::string>& options = {},
                    const std::vector<std::string>& environment = {}) {
    std::string text;
    for (const std::string& line : script) text += line + "\n";
    WriteFile(dir_.File("script"), text);
    std::vector<std::string> args = options;
    args.push_back(dir_.File("script"));
    std::vector<std::string> env = environment_;
    env.insert(env.end(), environment.begin(), environment.end());
    return RunProgram("quillonrun", args, "", env);
  }

  std::vector<Recorded> Records() const {
    // No file means no records, so a run in which the recorder wrote nothing gives an empty list
    // and not a read error.
    return FileExists(dir_.File("rec.txt")) ? ParseRecords(ReadFile(dir_.File("rec.txt"))) : std::vector<Recorded>{};
  }

  TempDir dir_;
  std::vector<std::string> environment_;
};

constexpr uint32_t B = HVX_BEGIN_NAMEBASE_TRANSACTION, E = HVX_END_NAMEBASE_TRANSACTION;

// Each case runs the common entries, its own before lines, the recorder's load and then its lines.
// What happens before the load is not recorded, but a session opened there is still closed at the
// end, and that logout is. Index 0 in a check is the first record after the recorder's own load,
// so r[1] is the first one behind a begin marker.
TEST_F(HostTest, OperationsRaiseTheirRecordsInOrder) {
  using Check = std::function<void(const std::vector<Recorded>&)>;
  struct Case {
    const char* what;
    std::vector<std::string> before;  // after the entries, before the recorder is loaded
    std::vector<std::string> lines;
    std::vector<uint32_t> types;
    Check check;
  } cases[] = {
      {"create",
       {},
       {"create srv ORG\\Users\\bob User CN=bob Description=hi"},
       {B, HVX_CREATE_ENTRY, HVX_ADD_ENTRY, E},
       [](auto& r) {
         EXPECT_EQ(r[1].Word(0), 0u);  // the server acting: perpetrator 0
         EXPECT_EQ(r[1].Word(4), HVX_VERB_ADD_ENTRY);
         // A field called n and a number holds the name found for the ID at that offset. This
         // checks the word at +8 without having to know the ID itself.
         EXPECT_EQ(r[1].Field("n8"), "bob.Users.ORG");
         EXPECT_EQ(r[1].Field("attr"), "User");
         EXPECT_EQ(r[2].Word(16), HVX_VERB_ADD_ENTRY);
         EXPECT_EQ(r[2].Field("n28"), "bob.Users.ORG");
         // Each item is attribute, modification type and value in hex. Type 0 is a value added;
         // the next case also shows type 2, a value taken away.
         EXPECT_EQ(r[2].Field("items"), "CN/0/" + UTF16Hex("bob") + ";Description/0/" + UTF16Hex("hi"));
       }},
      {"write a text",
       {"write srv ORG\\Users\\alice Description old"},
       {"write srv ORG\\Users\\alice Description new"},
       {B, HVX_MODIFY_ENTRY, HVX_DELETE_VALUE, HVX_ADD_VALUE, E},
       [](auto& r) {
         // Replacing a value gives one modify record with two items, the old value removed before
         // the new one is added. The two value events that follow keep that order.
         EXPECT_EQ(r[1].Field("items"),
                   "Description/2/" + UTF16Hex("old") + ";Description/0/" + UTF16Hex("new"));
         EXPECT_EQ(r[3].Field("n8"), "alice.Users.ORG");
         EXPECT_EQ(r[3].Field("attr"), "Description");
         EXPECT_EQ(r[3].Word(16), HVX_SYNTAX_CI_STRING);
         EXPECT_EQ(r[3].Word(32), 8u);  // "new" and its NUL in UTF-16
       }},
      {"add a member",
       {},
       {"add srv ORG\\Group1 Member ORG\\Users\\alice"},
       {B, HVX_MODIFY_ENTRY, HVX_ADD_VALUE, HVX_ADD_MEMBER, E},
       [](auto& r) {
         EXPECT_EQ(r[2].Word(16), HVX_SYNTAX_DIST_NAME);
         EXPECT_EQ(r[2].Word(32), 4u);
         EXPECT_EQ(r[3].Field("n24"), "Group1.ORG");
         EXPECT_EQ(r[3].Field("n32"), "alice.Users.ORG");
         // The value is the member's entry ID, the word at +32 of the member record.
         EXPECT_EQ(r[2].Word(36), r[3].Word(32));
       }},
      {"remove the last member",
       {"add srv ORG\\Group1 Member ORG\\Users\\alice"},
       {"remove srv ORG\\Group1 Member ORG\\Users\\alice"},
       {B, HVX_MODIFY_ENTRY, HVX_DELETE_VALUE, HVX_DELETE_ATTRIBUTE, HVX_DELETE_MEMBER, E},
       [](auto& r) { EXPECT_EQ(r[4].Field("n32"), "alice.Users.ORG"); }},
      {"change a password",
       {},
       {"password srv ORG\\Users\\alice " + std::string("@wrongpw")},
       {B, HVX_CHGPASS, HVX_ADD_VALUE, E},
       [](auto& r) {
         EXPECT_EQ(r[1].Field("n28"), "alice.Users.ORG");
         // The value event for a password change carries a time, not the password. Its exact
         // second is unknown to the test, so only a lower bound is checked, which a word left at
         // zero would fail.
         EXPECT_EQ(r[2].Field("attr"), "kpwmPassword");
         EXPECT_EQ(r[2].Word(16), HVX_SYNTAX_TIME);
         EXPECT_GT(r[2].Word(36), 1700000000u);  // the time of the change
       }},
      {"log in",
       {},
       {"login a ORG\\Users\\alice @alicepw 192.168.0.1:443"},
       // The end of the script logs the session out.
       {HVX_LOGIN, HVX_CHANGE_CONN_STATE, HVX_CHANGE_CONN_STATE},
       [](auto& r) {
         EXPECT_EQ(r[0].Field("extra"), "1");
         EXPECT_EQ(r[0].Field("n20"), "alice.Users.ORG");
         EXPECT_EQ(r[0].Field("n28"), "alice.Users.ORG");
         // The number is given out at run time, so the login's record and the state change are
         // checked against each other.
         EXPECT_EQ(r[0].Word(12), r[1].Word(0));  // the connection number
         EXPECT_EQ(r[0].Field("address"), "9:01BBC0A80001");  // port 443, then 192.168.0.1
         EXPECT_EQ(r[1].Field("address"), "9:01BBC0A80001");
         // The word at +8 is the state before the change and the one at +12 the state after it.
         // The connected bit is in both; logged out gives way to authenticated.
         EXPECT_EQ(r[1].Word(8), HVX_CONN_CONNECTED | HVX_CONN_LOGGED_OUT);
         EXPECT_EQ(r[1].Word(12), HVX_CONN_CONNECTED | HVX_CONN_AUTHENTICATED);
       }},
      {"log in from a raw address",
       {},
       {"login a ORG\\Users\\alice @alicepw raw:0:80FF00", "logout a"},
       {HVX_LOGIN, HVX_CHANGE_CONN_STATE, HVX_CHANGE_CONN_STATE},
       [](auto& r) {
         EXPECT_EQ(r[0].Field("address"), "0:80FF00");
         EXPECT_EQ(r[2].Field("address"), "0:80FF00");  // still there for the logout's record
       }},
      {"log out",
       {"login a ORG\\Users\\alice @alicepw"},
       {"logout a"},
       {HVX_CHANGE_CONN_STATE},
       [](auto& r) {
         EXPECT_EQ(r[0].Field("n4"), "alice.Users.ORG");
         // A logout turns the pair round: the logged-out bit is clear in the old state and set in
         // the new one.
         EXPECT_EQ(r[0].Word(8) & HVX_CONN_LOGGED_OUT, 0u);
         EXPECT_NE(r[0].Word(12) & HVX_CONN_LOGGED_OUT, 0u);
       }},
      {"a wrong password",
       {},
       {"!login a ORG\\Users\\alice @wrongpw"},
       {HVX_ADD_VALUE},
       [](auto& r) {
         // A refused login is an exception to the rule that refusals raise nothing: it records the
         // account's count of wrong attempts, here the first, and has no markers around it.
         EXPECT_EQ(r[0].Field("attr"), "Login Intruder Attempts");
         EXPECT_EQ(r[0].Word(16), HVX_SYNTAX_INTEGER);
         EXPECT_EQ(r[0].Word(36), 1u);
       }},
      {"read",
       {"write srv ORG\\Users\\alice Description x"},
       {"read srv ORG\\Users\\alice Description"},
       {HVX_READ_ATTR},
       [](auto& r) {
         EXPECT_EQ(r[0].Field("n24"), "alice.Users.ORG");
         EXPECT_EQ(r[0].Field("n28"), "Description");
       }},
      {"delete a subtree",
       {},
       {"delete srv ORG\\Users subtree"},
       {B, HVX_DELETE_SUBTREE, HVX_DELETE_ENTRY, HVX_DELETE_ENTRY, E},
       [](auto& r) {
         EXPECT_EQ(r[1].Field("n24"), "Users.ORG");
         // The number of entries deleted, container included: alice and Users.
         EXPECT_EQ(r[1].Word(28), 2u);
         // A deleted entry's ID still names it, deepest first.
         EXPECT_EQ(r[2].Field("n8"), "alice.Users.ORG");
         EXPECT_EQ(r[3].Field("n8"), "Users.ORG");
         EXPECT_EQ(r[3].Field("attr"), "Organizational Unit");
       }},
      {"a replicated write",
       {},
       {"replicated write srv ORG\\Users\\alice Description r"},
       {B, HVX_MODIFY_ENTRY, HVX_ADD_VALUE, E},
       [](auto& r) {
         // The same verb stands at different offsets in the two records, +16 in the modify record
         // and +4 in the value record.
         EXPECT_EQ(r[1].Word(16), HVX_VERB_REPLICATED);
         EXPECT_EQ(r[2].Word(4), HVX_VERB_REPLICATED);
       }},
      {"an event as the script gives it",
       {},
       {"event 17 size=60 w+0=2 w+4=4 x+8=0A000001", "event 101 e+28=ORG\\Users\\alice t+40=text p+20=x"},
       {HVX_REMOTE_SERVER_DOWN, HVX_CHGPASS},
       [](auto& r) {
         EXPECT_EQ(r[0].Field("size"), "60");
         EXPECT_EQ(r[0].Word(0), 2u);
         // The bytes 0A 00 00 01 lie in the record as written, so read as a little-endian word
         // they come out as 0x0100000A.
         EXPECT_EQ(r[0].Word(8), 0x0100000Au);
         // The script gave the entry by name and the host wrote its ID; looking that ID up again
         // must lead back to the same entry.
         EXPECT_EQ(r[1].Field("n28"), "alice.Users.ORG");
         EXPECT_EQ(r[1].Field("text"), "text");
       }},
      {"rename",
       {},
       {"rename srv ORG\\Users\\alice alicia", "add srv ORG\\Users\\alicia Description x"},
       {B, HVX_RENAME_ENTRY, HVX_MODIFY_RDN, E, B, HVX_MODIFY_ENTRY, HVX_ADD_VALUE, E},
       [](auto& r) {
         // dn is the name before the rename and dn2 the one after it, both written from the entry
         // up to the tree.
         EXPECT_EQ(r[1].Field("dn"), "CN=alice.OU=Users.O=ORG.T=T1");
         EXPECT_EQ(r[1].Field("dn2"), "CN=alicia.OU=Users.O=ORG.T=T1");
         EXPECT_EQ(r[1].Word(4), HVX_VERB_MODIFY_RDN);
         // This name is looked up by ID, so it is already the new one, although the record belongs
         // to the rename itself.
         EXPECT_EQ(r[2].Field("n28"), "alicia.Users.ORG");
         EXPECT_EQ(r[2].Field("text"), "alicia");
         // The ID stays with the entry.
         EXPECT_EQ(r[1].Word(8), r[6].Word(8));
       }},
      {"move a container",
       {"create srv ORG\\Dept \"Organizational Unit\"", "add srv ORG\\Group1 Member ORG\\Users\\alice"},
       {"move srv ORG\\Users ORG\\Dept", "add srv ORG\\Dept\\Users\\alice Description x"},
       {B, HVX_MOVE_SOURCE_ENTRY, HVX_MOVE_DEST_ENTRY, HVX_MOVE_SUBTREE, E, B, HVX_MODIFY_ENTRY, HVX_ADD_VALUE, E},
       [](auto& r) {
         EXPECT_EQ(r[1].Field("dn"), "OU=Users.O=ORG.T=T1");
         EXPECT_EQ(r[1].Field("dn2"), "OU=Users.OU=Dept.O=ORG.T=T1");
         EXPECT_EQ(r[2].Field("dn"), "OU=Users.OU=Dept.O=ORG.T=T1");
         // Only the source record carries both names. The destination record has just the new one,
         // so its second name is empty.
         EXPECT_EQ(r[2].Field("dn2"), "");
         // The subtree record names the moved container at +24 and its new parent at +28, again
         // looked up after the move.
         EXPECT_EQ(r[3].Field("n24"), "Users.Dept.ORG");
         EXPECT_EQ(r[3].Field("n28"), "Dept.ORG");
         // The entries below follow.
         EXPECT_EQ(r[7].Field("n8"), "alice.Users.Dept.ORG");
       }},
      {"a name longer than the lookup's buffer is refused, not cut",
       {},
       {"create srv ORG\\Users\\" + std::string(246, 'x') + " User", "create srv ORG\\Users\\" + std::string(245, 'y') + " User"},
       {B, HVX_CREATE_ENTRY, HVX_ADD_ENTRY, E, B, HVX_CREATE_ENTRY, HVX_ADD_ENTRY, E},
       [](auto& r) {
         // The entry is still created and its record raised; only the lookup of its name comes
         // back empty.
         EXPECT_EQ(r[1].Field("n8"), "");  // 246 + ".Users.ORG" is 256 units and its NUL
         EXPECT_EQ(r[5].Field("n8"), std::string(245, 'y') + ".Users.ORG");  // 255 units: it fits
       }},
      {"a dotted name's full stop is escaped",
       {"create srv ORG\\Users\\a.b User"},
       {"rename srv ORG\\Users\\a.b c=d"},
       {B, HVX_RENAME_ENTRY, HVX_MODIFY_RDN, E},
       [](auto& r) {
         EXPECT_EQ(r[1].Field("dn"), "CN=a\\.b.OU=Users.O=ORG.T=T1");
         // The equals sign is escaped like the full stop, since in these names it parts the type
         // from the value. The doubled backslash is a single one in the name.
         EXPECT_EQ(r[1].Field("dn2"), "CN=c\\=d.OU=Users.O=ORG.T=T1");
         EXPECT_EQ(r[2].Field("n28"), "c\\=d.Users.ORG");
       }},
      {"grant object rights, then replace the grant",
       {},
       {"grant srv ORG\\Group1 ORG\\Users\\alice object browse delete",
        "grant srv ORG\\Group1 ORG\\Users\\alice object browse"},
       {B, HVX_ADD_VALUE, E, B, HVX_DELETE_VALUE, HVX_ADD_VALUE, E},
       [](auto& r) {
         EXPECT_EQ(r[1].Field("attr"), "ACL");
         EXPECT_EQ(r[1].Word(16), HVX_SYNTAX_OBJECT_ACL);
         // The length covers three words that start at +36: the trustee, what the rights apply to,
         // and the rights bits at +44.
         EXPECT_EQ(r[1].Word(32), 12u);
         EXPECT_EQ(r[1].Field("n8"), "Group1.ORG");
         EXPECT_EQ(r[1].Word(40), HVX_ACL_ENTRY_RIGHTS);
         // The store's single delete right appears as two event bits, delete and rename, while
         // browse stays one.
         EXPECT_EQ(r[1].Word(44), HVX_ENTRY_BROWSE | HVX_ENTRY_DELETE | HVX_ENTRY_RENAME);
         EXPECT_EQ(r[4].Word(44), HVX_ENTRY_BROWSE | HVX_ENTRY_DELETE | HVX_ENTRY_RENAME);  // the one replaced
         EXPECT_EQ(r[5].Word(44), HVX_ENTRY_BROWSE);
         EXPECT_EQ(r[5].Word(36), r[1].Word(36));  // the trustee
       }},
      {"grant attribute rights",
       {},
       {"grant srv ORG\\Group1 ORG\\Users\\alice attribute Description read",
        "grant srv ORG\\Group1 ORG\\Users\\alice attribute all write supervisor"},
       {B, HVX_ADD_VALUE, E, B, HVX_ADD_VALUE, E},
       [](auto& r) {
         // The schema ID is not known beforehand, so the check only places it below
         // HVX_ACL_PUBLIC. Rights on all attributes carry a fixed constant in the same word.
         EXPECT_LT(r[1].Word(40), HVX_ACL_PUBLIC);  // Description's schema ID
         EXPECT_EQ(r[1].Word(44), HVX_ATTR_COMPARE | HVX_ATTR_READ);
         // Rights on all attributes are a grant of their own beside the one on Description, so
         // this update adds a value without deleting one, unlike the repeated object grant above.
         EXPECT_EQ(r[4].Word(40), HVX_ACL_ALL_ATTRIBUTES_RIGHTS);
         EXPECT_EQ(r[4].Word(44), HVX_ATTR_WRITE | HVX_ATTR_SUPERVISOR);
       }},
      {"list, search, compare, verify and details",
       {"write srv ORG\\Users\\alice Description same"},
       {"list srv ORG\\Users", "search srv ORG subtree", "compare srv ORG\\Users\\alice Description same",
        "verify srv ORG\\Users\\alice @alicepw", "!verify srv ORG\\Users\\alice @wrongpw",
        "details srv ORG\\Group1"},
       {HVX_LIST_SUBORDINATES, HVX_SEARCH, HVX_COMPARE_ATTR_VALUE, HVX_VERIFY_PASS, HVX_READ_OBJ_INFO},
       [](auto& r) {
         EXPECT_EQ(r[0].Field("n28"), "Users.ORG");
         EXPECT_EQ(r[1].Field("n24"), "ORG");
         EXPECT_EQ(r[1].Word(28), 5u);  // SRV1, Admin, Users, alice, Group1
         EXPECT_EQ(r[1].Word(32), 2u);  // the subtree
         EXPECT_EQ(r[2].Field("n28"), "alice.Users.ORG");
         EXPECT_EQ(r[2].Field("text"), "Description");
         EXPECT_EQ(r[3].Field("n28"), "alice.Users.ORG");
         // Six lines give five records: the refused verify raises none, so the details record
         // follows directly on the good verify.
         EXPECT_EQ(r[4].Field("n28"), "Group1.ORG");
       }},
      {"schema changes",
       {},
       {"define-attribute srv Colour text", "define-class srv Shape container", "undefine-class srv Shape",
        "undefine-attribute srv Colour"},
       {B, HVX_DEFINE_ATTR_DEF, E, B, HVX_DEFINE_CLASS_DEF, E, B, HVX_REMOVE_CLASS_DEF, E, B, HVX_REMOVE_ATTR_DEF, E},
       [](auto& r) {
         // Each schema change is an update of three records, so the four names stand at 1, 4, 7
         // and 10.
         EXPECT_EQ(r[1].Field("text"), "Colour");
         EXPECT_EQ(r[4].Field("text"), "Shape");
         EXPECT_EQ(r[7].Field("text"), "Shape");
         EXPECT_EQ(r[10].Field("text"), "Colour");
       }},
      {"the root, the server and the administrator keep their names",
       {},
       {"!rename srv ORG\\SRV1 SRV2", "!rename srv ORG\\Admin Boss", "!rename srv ORG ORG2", "!move srv ORG\\SRV1 ORG\\Users"},
       {},
       [](auto&) {}},
      // Refused operations raise nothing.
      {"refused by the store's rights",
       {"login a ORG\\Users\\alice @alicepw"},
       {"!create a ORG\\Users\\carol User", "!write a ORG\\Group1 Description x", "!delete a ORG\\Group1"},
       {HVX_CHANGE_CONN_STATE},  // only the logout at the script's end
       [](auto&) {}},
      {"a wrong object name", {}, {"!write srv ORG\\Nobody Description x", "!read srv ORG\\Nobody CN"}, {},
       [](auto&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh store keeps one case's entries, grants and wrong login attempts out of the next.
    MakeStore();
    std::vector<std::string> script = Entries();
    script.insert(script.end(), c.before.begin(), c.before.end());
    script.push_back(Recorder("all:1"));
    script.insert(script.end(), c.lines.begin(), c.lines.end());
    for (std::string& line : script) {
      // Puts the password files' paths in place of the two marks, in the before lines as well as
      // the recorded ones. Only the first occurrence of each mark in a line is replaced. The marks
      // stand inside the lines, so none is left to be taken for an @N prefix.
      for (auto [key, file] : {std::pair<const char*, const char*>{"@alicepw", "alice.pw"}, {"@wrongpw", "wrong.pw"}}) {
        size_t at = line.find(key);
        if (at != std::string::npos) line.replace(at, strlen(key), dir_.File(file));
      }
    }
    // One delivery thread: the file holds the records in the order raised.
    ProgramResult run = Run(script, {}, {"TAUDIT_QUILLON_DELIVERY_THREADS=1"});
    EXPECT_EQ(run.Status, 0) << run.Out << run.Err;
    std::vector<Recorded> records = Records();
    // The recorder's load precedes all else in the file, so an empty list means that nothing was
    // recorded at all. Stopping here also keeps records[0] valid.
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].Type(), HVX_CHANGE_MODULE_STATE);  // the recorder's own load
    records.erase(records.begin());
    // Must be fatal: the checks index records by position and would read past the end of a shorter
    // list.
    ASSERT_EQ(Types(records), c.types);
    c.check(records);
  }
}

TEST_F(HostTest, PasswordsNeverReachARecord) {
  // Takes both passwords through the host while all event types are recorded. The password line
  // makes the text in wrong.pw the valid one, so the login with that file succeeds and the one
  // with alice.pw is refused.
  ProgramResult run = Run([&] {
    std::vector<std::string> s = Entries();
    s.push_back(Recorder("all:1"));
    s.push_back("password srv ORG\\Users\\alice " + dir_.File("wrong.pw"));
    s.push_back("login a ORG\\Users\\alice " + dir_.File("wrong.pw"));
    s.push_back("!login b ORG\\Users\\alice " + dir_.File("alice.pw"));
    return s;
  }());
  ASSERT_EQ(run.Status, 0) << run.Err;
  std::string recorded = ReadFile(dir_.File("rec.txt"));
  for (const std::string password : {"not-her-password", "alice-Secret-42"}) {
    // A password could show up in three forms: as plain text, as hex bytes, or as hex UTF-16 with
    // 00 after each byte. The letter a would be a, 61 or 6100. The hex digits are upper case to
    // match the recording.
    std::string hex, hex16;
    char two[3];
    for (char c : password) {
      snprintf(two, sizeof two, "%02X", unsigned(uint8_t(c)));
      hex += two;
      hex16 += std::string(two) + "00";
    }
    EXPECT_EQ(recorded.find(password), std::string::npos);
    EXPECT_EQ(recorded.find(hex), std::string::npos);
    EXPECT_EQ(recorded.find(hex16), std::string::npos);
    EXPECT_EQ(run.Out.find(password), std::string::npos);
    EXPECT_EQ(run.Err.find(password), std::string::npos);
  }
}

TEST_F(HostTest, IntruderLimitLocksUntilUnlock) {
  std::vector<std::string> script = Entries();
  // Only type 5, HVX_ADD_VALUE, is recorded, so the recorder's load and the logins' own events are
  // absent and r[0] is the first wrong attempt.
  script.push_back(Recorder("5:1"));
  std::string wrong = "!login a ORG\\Users\\alice " + dir_.File("wrong.pw");
  std::string right = "login a ORG\\Users\\alice " + dir_.File("alice.pw");
  // With a limit of 2, the second wrong password locks the account, and then even the right one is
  // refused. After the unlock the same login line has to succeed.
  script.insert(script.end(), {wrong, wrong, "!" + right, "unlock ORG\\Users\\alice", right});
  ProgramResult run = Run(script, {}, {"TAUDIT_QUILLON_INTRUDER_LIMIT=2", "TAUDIT_QUILLON_DELIVERY_THREADS=1"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  std::vector<Recorded> r = Records();
  // The refused login of the locked account raised nothing.
  ASSERT_EQ(Types(r), (std::vector<uint32_t>{5, 5, 5, 5}));
  EXPECT_EQ(r[0].Field("attr"), "Login Intruder Attempts");
  EXPECT_EQ(r[0].Word(36), 1u);
  // The second failure raises two events, first the count of 2 and then the lock.
  EXPECT_EQ(r[1].Word(36), 2u);
  EXPECT_EQ(r[2].Field("attr"), "Locked By Intruder");
  EXPECT_EQ(r[2].Word(36), 1u);
  EXPECT_EQ(r[3].Field("attr"), "Locked By Intruder");  // the unlock
  EXPECT_EQ(r[3].Word(36), 0u);
}

TEST_F(HostTest, QueuedDeliveryOnHostThreadsInlineInTheOperationsThread) {
  std::vector<std::string> script = Entries();
  // The load and both markers are registered for inline delivery and the modify record, type 169,
  // for queued. The value event has no registration, which leaves four records.
  script.push_back(Recorder("21:0 " + std::to_string(B) + ":0 " + std::to_string(E) + ":0 169:1"));
  script.push_back("write srv ORG\\Users\\alice Description x");
  script.push_back("drain");
  ProgramResult run = Run(script);
  ASSERT_EQ(run.Status, 0) << run.Err;
  std::vector<Recorded> r = Records();
  ASSERT_EQ(r.size(), 4u);
  std::map<uint32_t, std::string> threads;
  // There is one record of each type, so the type serves as the key. The order in the file is not
  // checked, because an inline and a queued record may be written in either order.
  for (auto& x : r) threads[x.Type()] = x.Field("thread");
  EXPECT_EQ(threads[B], threads[E]);     // both inline, in the operation's thread
  EXPECT_NE(threads[169], threads[B]);   // queued: a delivery thread
  EXPECT_EQ(threads[21], threads[B]);    // the load ran in the script's thread too
}

// Per delivery thread, the records form whole operations in the order raised.
void ExpectWholeOperations(const std::vector<Recorded>& records, size_t operations) {
  // Records from different delivery threads mix in the file, so order is meaningful only within
  // one thread. The check therefore also fails if the events of one operation are spread over
  // several threads.
  std::map<std::string, std::vector<uint32_t>> byThread;
  for (auto& r : records)
    if (r.Type() != HVX_CHANGE_MODULE_STATE) byThread[r.Field("thread")].push_back(r.Type());
  size_t seen = 0;
  for (auto& [thread, types] : byThread) {
    // The loop has no step of its own: each pass consumes one operation, from its begin marker to
    // its end marker, and moves just past it.
    for (size_t i = 0; i < types.size();) {
      ASSERT_EQ(types[i], B) << thread << " at " << i;
      size_t end = i + 1;
      while (end < types.size() && types[end] != E) ++end;
      // Running off the list means that a begin marker has no end marker on the same thread.
      ASSERT_LT(end, types.size());
      ASSERT_EQ(end - i + 1, 4u) << "213 169 5 187";
      EXPECT_EQ(types[i + 1], HVX_MODIFY_ENTRY);
      i = end + 1;
      ++seen;
    }
  }
  // The scan above accepts any number of whole operations, so only this total shows one that was
  // lost completely.
  EXPECT_EQ(seen, operations);
}

TEST_F(HostTest, EightThreadsKeepEachOperationsOrderAndAFullQueueLosesNothing) {
  // The entries are made in a run of their own, without a recorder. Both cases then work on the
  // same store.
  ProgramResult made = Run(Entries());
  ASSERT_EQ(made.Status, 0) << made.Err;
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    std::string recorder;
  } cases[] = {
      {"the default queue", {}, "all:1"},
      {"a queue of one with a slow handler", {"TAUDIT_QUILLON_QUEUE=1", "TAUDIT_QUILLON_DELIVERY_THREADS=2"},
       "all:1 delay=2"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(dir_.File("rec.txt").c_str());
    // New values each case, so that every add adds one.
    std::vector<std::string> script = {"server srv",
                                       "add srv ORG\\Users\\alice Description c" + std::to_string(++n) + "-t%t-i%i"};
    // Recorder returns a script line; dropping its first five characters, "load ", leaves the path
    // and arguments that -module takes.
    std::string module = Recorder(c.recorder).substr(5);  // loaded once, before the threads start
    ProgramResult run = Run(script, {"-threads", "8", "-repeat", "10", "-module", module}, c.environment);
    ASSERT_EQ(run.Status, 0) << run.Err;
    // 8 threads times 10 iterations times 2 lines make 160 operations. Only the add lines raise
    // the four expected records, hence 80 whole operations below.
    EXPECT_NE(run.Out.find("160 operations done, 0 refused"), std::string::npos) << run.Out;
    ExpectWholeOperations(Records(), 80);
  }
}

TEST_F(HostTest, NoCallAfterWithdrawalOrUnload) {
  ProgramResult made = Run(Entries());
  ASSERT_EQ(made.Status, 0) << made.Err;
  std::vector<std::string> writes;
  // Twenty adds raise 80 records of four per operation, so many can still be waiting behind the
  // delayed handler when the unload comes.
  for (int i = 0; i < 20; ++i) writes.push_back("add srv ORG\\Users\\alice Description v" + std::to_string(i));
  // Unregistering while records are queued behind a slow handler.
  std::vector<std::string> script = {"server srv", Recorder("all:1 delay=5 late=" + dir_.File("late.txt"))};
  script.insert(script.end(), writes.begin(), writes.end());
  script.push_back("unload recorder.so");
  // The same lines run again after the unload. They must still succeed, now without the recorder
  // to receive their events.
  script.insert(script.end(), writes.begin(), writes.end());
  script.push_back("drain");
  ProgramResult run = Run(script);
  ASSERT_EQ(run.Status, 0) << run.Err;
  // The recorder is given this path for calls that come too late, so the file must not exist. It
  // is read for the message only if the check fails.
  EXPECT_FALSE(FileExists(dir_.File("late.txt"))) << ReadFile(dir_.File("late.txt"));

  // A module that leaves its registrations: the host withdraws them before it
  // closes the library, so the events after the unload reach no closed code.
  script = {"server srv", Recorder("all:1 leave")};
  script.insert(script.end(), writes.begin(), writes.end());
  script.push_back("unload recorder.so");
  script.insert(script.end(), writes.begin(), writes.end());
  run = Run(script);
  // There is no late file in this run; the exit status alone tells, since a process brought down
  // by a call into the closed library would not return 0.
  EXPECT_EQ(run.Status, 0) << run.Err;
}

TEST_F(HostTest, AContextReadsNothingBeforeItLoggedIn) {
  // No session or entry is made by the script. The recorder makes the attempt itself when it is
  // loaded, and writes its result in place of records.
  ProgramResult run = Run({Recorder("probe")});
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(ReadFile(dir_.File("rec.txt")), "probe=" + std::to_string(QUIL_ERR_NOT_LOGGED_IN) + "\n");
}

TEST_F(HostTest, UnloadAsksTheModuleFirstAndTheStopDoesNot) {
  // The module is told to refuse, so the unload line is expected to fail. The run must
  // nevertheless end with status 0, which shows that the stop goes ahead without the module's
  // consent.
  std::vector<std::string> script = {Recorder("21:0 refuse"), "!unload recorder.so"};
  ProgramResult run = Run(script);
  ASSERT_EQ(run.Status, 0) << run.Err;
  std::vector<Recorded> r = Records();
  ASSERT_EQ(r.size(), 1u);  // its own load; the refused unload raised nothing
  EXPECT_NE(r[0].Word(4) & HVX_MODULE_STATE_LOADED, 0u);
  // The module's name lies in the record itself from +16 and ends with a NUL. It is the file name
  // without its directory, the same form that the unload line uses.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r[0].Bytes.data() + 16)), "recorder.so");
}

}  // namespace
