// dxbadmin as tests, the demo and administrators run it: create, dump and
// load round-trip a tree byte for byte, passwords never appear in clear, and
// a text the store refuses is reported with its line and leaves no store
// behind (the parser's own refusals are pinned down in textformat_test).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testsupport.h"

namespace dxbtest {
namespace {

// Each test runs dxbadmin as a separate program against store files in its own temporary folder
// and judges it by exit status, output, error text and the files left behind. Dump() is the main
// probe: two stores count as equal when their dumps are, and a refused command must leave the dump
// as it was. Status 1 is expected for a command that was understood but refused, 2 for a malformed
// command line. Some tests then open the same store through the DXB library in this process, to
// see that logins and rights really work.
class DxbadminTest : public ::testing::Test {
 protected:
  // The programs started later inherit this setting, so it has to be in place before the first
  // hash is made. The count is visible in the result: PasswordsAppearOnlyAsHashes looks for the
  // prefix "pbkdf2-sha256$1000$".
  void SetUp() override { setenv("TAUDIT_DXB_HASH_ITERATIONS", "1000", 1); }
  // The input becomes the program's standard input. Left empty, a command that wants a password
  // finds none there, which several tests rely on.
  ProgramResult Admin(const std::vector<std::string>& arguments, const std::string& input = "") {
    return RunProgram("dxbadmin", arguments, input);
  }
  std::string Dump(const std::string& store) {
    // EXPECT rather than ASSERT, because a googletest ASSERT can return only from a void function.
    // After a failed dump the test goes on with whatever was printed, so later comparisons may
    // fail as well.
    ProgramResult r = Admin({"--store", store, "dump"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    return r.Out;
  }
  // The names in a folder.
  static std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    // A folder that can't be opened gives an empty list rather than a failure. The entries "." and
    // ".." are included, so callers must filter by name.
    if (DIR* d = opendir(folder.c_str())) {
      while (dirent* e = readdir(d)) names.push_back(e->d_name);
      closedir(d);
    }
    return names;
  }
  // googletest builds a new fixture object for each test, so names such as a.db can be used again
  // in another test without meeting an old store.
  TempDir dir_;
};

// Everything the text can hold: schema beyond the base, an extension of a
// base class, values that need escapes, passwords from input, both kinds of
// grant.
const char* const kEverything = R"(format 1
tree "Tree-2"
server "\Tree-2\Acme\Sales\Server One"
administrator "\Tree-2\Acme\Root Admin"

attribute "X Text" text oid "1.3.6.1.4.1.99999.1" single-valued immediate public-read
attribute "X Names" name

class "X Box"
  superclass "Organizational Unit"
  oid "1.3.6.1.4.1.99999.2"
  container
  contained-by "Organization"
  contained-by "X Box"
  optional "X Text"
  optional "X Names"

add-optional "ZCP Server" "X Names"
add-optional "User" "X Text"

object "\Tree-2" class "Tree Root"
  value "Description" "the root"
object "\Tree-2\Acme" class "Organization"
  value "O" "Acme"
  value "Description" "caret ^^ quote ^" newline ^n return ^r tab ^t bell ^x07 delete ^x7F backslash \ utf-8 h)" "\xC3\xA9" R"("
  value "Description" ""
object "\Tree-2\Acme\Sales" class "Organizational Unit"
object "\Tree-2\Acme\Sales\Server One" class "ZCP Server"
  value "X Names" "\Tree-2\Acme\Box"
  value "X Names" "\Tree-2\Acme\Root Admin"
object "\Tree-2\Acme\Root Admin" class "User"
  password input
object "\Tree-2\Acme\Box" class "X Box"
  value "X Text" "boxed"
object "\Tree-2\Acme\Box\Inner" class "X Box"
object "\Tree-2\Acme\Reader" class "User"
  password input

grant "\Tree-2\Acme\Box" to "\Tree-2\Acme\Reader" object browse create delete password supervisor
grant "\Tree-2\Acme" to "\Tree-2\Acme\Reader" object browse
grant "\Tree-2\Acme\Box" to "\Tree-2\Acme\Reader" attribute all read
grant "\Tree-2\Acme\Box" to "\Tree-2\Acme\Reader" attribute "X Text" read write supervisor
)";

TEST_F(DxbadminTest, CreateDumpLoadRoundTripsByteForByte) {
  std::string a = dir_.File("a.db"), b = dir_.File("b.db"), c = dir_.File("c.db");
  ProgramResult made = Admin({"--store", a, "create", "T1", "ORG", "SRV1", "Admin"}, "admin-pw\n");
  ASSERT_EQ(made.Status, 0) << made.Err;
  EXPECT_EQ(made.Out, "created tree T1: server \\T1\\ORG\\SRV1, administrator \\T1\\ORG\\Admin\n");
  std::string first = Dump(a);
  // The load that follows gets no password input and still succeeds, because the dump carries the
  // finished hash with its salt. That is also what lets the second dump match the first byte for
  // byte.
  WriteFile(dir_.File("first.txt"), first);
  ProgramResult loaded = Admin({"--store", b, "load", dir_.File("first.txt")});
  ASSERT_EQ(loaded.Status, 0) << loaded.Err;
  std::string second = Dump(b);
  EXPECT_EQ(first, second);
  // The same through standard input and an output file.
  ASSERT_EQ(Admin({"--store", c, "load"}, second).Status, 0);
  // With a file argument the dump goes to that file. It is compared with the first dump, so store
  // c has passed through both ways of reading and both ways of writing.
  ASSERT_EQ(Admin({"--store", c, "dump", dir_.File("third.txt")}).Status, 0);
  EXPECT_EQ(ReadFile(dir_.File("third.txt")), first);
}

TEST_F(DxbadminTest, EveryKindOfRecordRoundTrips) {
  std::string a = dir_.File("a.db"), b = dir_.File("b.db");
  WriteFile(dir_.File("everything.txt"), kEverything);
  // Passwords are handed out one line at a time in the order of the "password input" records: Root
  // Admin takes the first line, Reader the second. The login as Reader further down depends on
  // this order.
  WriteFile(dir_.File("passwords"), "root-pw\r\nreader-pw\n");
  ProgramResult loaded = Admin({"--store", a, "load", dir_.File("everything.txt"), "--password-file",
                                dir_.File("passwords")});
  ASSERT_EQ(loaded.Status, 0) << loaded.Err;
  std::string first = Dump(a);
  // A round trip alone would not notice a record that is dropped by the first load, so the first
  // dump is searched for samples. The CN value of Reader is not in the source text; the load
  // derives it from the object's name. The two UTF-8 bytes after the h must come out unescaped,
  // while control characters keep their caret form.
  for (const char* kept : {"add-optional \"User\" \"X Text\"", "^^ quote ^\" newline ^n",
                           "^x07 delete ^x7F backslash \\ utf-8 h\xC3\xA9", "value \"Description\" \"\"",
                           "attribute \"X Text\" text oid \"1.3.6.1.4.1.99999.1\" single-valued immediate public-read",
                           "attribute all read", "object browse create delete password supervisor",
                           "value \"CN\" \"Reader\"", "  contained-by \"X Box\""})
    EXPECT_NE(first.find(kept), std::string::npos) << kept << "\n" << first;
  WriteFile(dir_.File("first.txt"), first);
  ASSERT_EQ(Admin({"--store", b, "load", dir_.File("first.txt")}).Status, 0);
  EXPECT_EQ(Dump(b), first);

  // The loaded tree works through the library: logins, rights, values.
  setenv("TAUDIT_DXB_STORE", b.c_str(), 1);
  // The store's path is set before the library is stopped and started again, so that DXBInit works
  // on b.db and not on a store used earlier in this process.
  DXBTerminate();
  ASSERT_EQ(DXBInit(), 1);
  DXBContext reader = DXBAuthenticate("TEST", "\\Tree-2\\Acme\\Reader", "reader-pw");
  ASSERT_NE(reader, nullptr) << "the password line ended in CR LF";
  // The value struct starts at Box, so the name "." in the read below means Box itself. Reader may
  // read there through the grants on Box, and "X Text" holds the single value "boxed".
  DXBValueStruct* l = DXBCreateValueStruct(reader, "\\Tree-2\\Acme\\Box");
  EXPECT_EQ(DXBRead(".", "X Text", l), 1);
  // Description does have values on Acme, but Reader holds just object browse there. The 0
  // therefore means a refusal, not an empty attribute, and LastError is what tells the two apart.
  EXPECT_EQ(DXBRead("\\Tree-2\\Acme", "Description", l), 0);
  EXPECT_EQ(l->LastError, DXB_ERR_NO_ACCESS);
  // The two are Sales and Box. Box\Inner is an X Box too but stands one level deeper, so it is not
  // counted.
  EXPECT_EQ(DXBEnumerateObjects("\\Tree-2\\Acme", "Organizational Unit", 0, l), 2)
      << "X Box derives from Organizational Unit";
  // The value struct was made from the login, so it goes before the login is released. The final
  // DXBTerminate leaves the library stopped for the next test, which sets its own store.
  DXBDestroyValueStruct(l);
  DXBRelease(reader);
  DXBTerminate();
}

TEST_F(DxbadminTest, PasswordsAppearOnlyAsHashes) {
  std::string a = dir_.File("a.db");
  ASSERT_EQ(Admin({"--store", a, "create", "T1", "ORG", "SRV1", "Admin"}, "Very-Secret-1\n").Status, 0);
  std::string dump = Dump(a);
  EXPECT_EQ(dump.find("Very-Secret-1"), std::string::npos);
  // The search for the clear password would also pass if the dump left the password out
  // altogether; finding the hash prefix shows that it was stored.
  EXPECT_NE(dump.find("password \"pbkdf2-sha256$1000$"), std::string::npos);
  // Data just written may still be in the log file beside the store, so both are searched as raw
  // bytes. The log may be gone once the program has ended, hence the check that the file exists.
  for (const char* file : {"a.db", "a.db-wal"})
    if (FileExists(dir_.File(file))) {
      EXPECT_EQ(ReadFile(dir_.File(file)).find("Very-Secret-1"), std::string::npos) << file;
    }
  // No option takes a password on the command line.
  ProgramResult r = Admin({"--store", dir_.File("b.db"), "create", "T1", "ORG", "SRV1", "Admin",
                           "--password", "x"});
  // An unknown option counts as a wrong command line, so the status is 2 rather than 1 and the
  // store is not begun.
  EXPECT_EQ(r.Status, 2);
  EXPECT_FALSE(FileExists(dir_.File("b.db")));
}

using namespace std::string_view_literals;

struct BadText {
  const char* Behaviour;
  // A string_view carries its length, so the row with a NUL byte keeps the text behind it. Taken
  // as a plain C string it would end at "a" and test something else.
  std::string_view Text;
  const char* Message;  // a part of the error message
};

const BadText kBadTextsAreRefused[] = {
    {"a text that does not parse", "format 1\nfrobnicate\n", "line 2: unknown keyword"},
    {"unknown class of an object",
     "format 1\ntree \"T\"\nserver \"\\T\\S\"\nadministrator \"\\T\\A\"\nobject \"\\T\\S\" class \"Nope\"\n",
     "line 5: object \"\\T\\S\": no such class"},
    {"attribute the class does not allow",
     "format 1\ntree \"T\"\nserver \"\\T\\S\"\nadministrator \"\\T\\S\"\nobject \"\\T\\S\" class \"ZCP Server\"\n"
     "  value \"OU\" \"x\"\n",
     "line 5: object \"\\T\\S\": attribute not allowed by the class"},
    {"a server that does not exist",
     "format 1\ntree \"T\"\nserver \"\\T\\S\"\nadministrator \"\\T\\S\"\n", "line 2: server \"\\T\\S\": no such object"},
    {"a malformed hash",
     "format 1\ntree \"T\"\nserver \"\\T\\S\"\nadministrator \"\\T\\S\"\nobject \"\\T\\S\" class \"ZCP Server\"\n"
     "  password \"pbkdf2-sha256$1000$short$short\"\n",
     "line 5: object \"\\T\\S\": not a password hash"},
    {"grant of unknown rights",
     "format 1\ntree \"T\"\nserver \"\\T\\S\"\nadministrator \"\\T\\S\"\ngrant \"\\T\" to \"\\T\" object fly\n",
     "line 5: object rights are"},
    {"a bad tree name", "format 1\ntree \"a\\b\"\nserver \"x\"\nadministrator \"x\"\n", "line 2: tree name"},
    // Its dump would write it as an escape that no load takes back.
    {"a NUL byte in a value",
     "format 1\ntree \"T\"\nserver \"\\T\\S\"\nadministrator \"\\T\\S\"\n"
     "object \"\\T\\S\" class \"ZCP Server\"\n  value \"Description\" \"a\0b\"\n"sv,
     "line 6: a NUL byte in a text"},
};

TEST_F(DxbadminTest, BadTextsAreRefusedWithTheirLine) {
  for (const BadText& c : kBadTextsAreRefused) {
    SCOPED_TRACE(c.Behaviour);
    // Every row uses the same store name. This works because a refused load leaves no file, which
    // the last check of the loop confirms before the next row starts.
    std::string store = dir_.File("bad.db");
    // Built from the view and not from its data pointer, so that the NUL byte reaches the program.
    ProgramResult r = Admin({"--store", store, "load"}, std::string(c.Text));
    EXPECT_EQ(r.Status, 1);
    EXPECT_NE(r.Err.find(c.Message), std::string::npos) << r.Err;
    EXPECT_FALSE(FileExists(store)) << "a failed load leaves no store";
  }
}

// A load killed while it builds (here: while it waits for a password) leaves
// no store under the store's name, so the next load of the text succeeds.
TEST_F(DxbadminTest, AKilledLoadLeavesNoStore) {
  WriteFile(dir_.File("everything.txt"), kEverything);
  const std::string store = dir_.File("a.db"), passwords = dir_.File("passwords");
  // A named pipe stands in for the password file: a program reading from it waits as long as
  // somebody could still write, which holds the load at a known point.
  ASSERT_EQ(mkfifo(passwords.c_str(), 0600), 0);
  // Opening for writing alone would block here until a reader came, and the load that reads has
  // not been started yet. Opening for both returns at once on Linux.
  int writer = open(passwords.c_str(), O_RDWR);  // keeps the pipe open, writes nothing
  ASSERT_GE(writer, 0);
  pid_t load = StartProgram("dxbadmin", {"--store", store, "load", dir_.File("everything.txt"), "--password-file", passwords},
                            dir_.File("load.out"));
  ASSERT_GT(load, 0);
  // True as soon as any name in the folder begins with "a.db", so it covers the store itself as
  // well as a working file named after it. It can't tell them apart; the check after the kill
  // looks at the store's exact name.
  auto building = [&] {
    for (const std::string& name : Entries(dir_.Path()))
      if (name.rfind("a.db", 0) == 0) return true;
    return false;
  };
  // Polls every 50 ms for at most 200 rounds, about 10 seconds, and stops early once a file
  // appears.
  for (int i = 0; i < 200 && !building(); ++i) usleep(50000);
  EXPECT_TRUE(building()) << "the load did not start building";
  // The file appears when building begins, so this gives the load time to get further, up to its
  // wait for a password.
  usleep(200000);
  // SIGKILL can't be caught, so the load gets no chance to clean up. The store's name must be free
  // because of how the load builds, not because of an exit handler.
  kill(load, SIGKILL);
  WaitProgram(load);
  close(writer);
  EXPECT_FALSE(FileExists(store));
  // Same store name as the killed load, so anything it left in the folder must not stand in the
  // way. The passwords now come from standard input, since the text is read from a file.
  ProgramResult again = Admin({"--store", store, "load", dir_.File("everything.txt")}, "admin-pw\nreader-pw\n");
  EXPECT_EQ(again.Status, 0) << again.Err;
  EXPECT_EQ(Dump(store).find("password input"), std::string::npos);
  EXPECT_TRUE(FileExists(store));
}

TEST_F(DxbadminTest, PasswordInputMustBeThere) {
  std::string text = std::string(kEverything);
  WriteFile(dir_.File("everything.txt"), text);
  // The text on standard input leaves no room there for passwords.
  ProgramResult r = Admin({"--store", dir_.File("a.db"), "load"}, text);
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find("need --password-file"), std::string::npos) << r.Err;
  // One password for two objects.
  r = Admin({"--store", dir_.File("a.db"), "load", dir_.File("everything.txt")}, "only-one\n");
  // Root Admin takes "only-one" and Reader finds nothing, so the failure comes after part of the
  // tree has been read. The missing a.db below shows that neither this load nor the one before
  // left a store.
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find("no password left in the input"), std::string::npos) << r.Err;
  EXPECT_FALSE(FileExists(dir_.File("a.db")));
}

TEST_F(DxbadminTest, CreateRefusesBadNamesAndAnExistingStore) {
  std::string a = dir_.File("a.db");
  ASSERT_EQ(Admin({"--store", a, "create", "T1", "ORG", "SRV1", "Admin"}, "pw\n").Status, 0);
  // Taken before the second create, to show that the refusal leaves the existing store's content
  // alone rather than merely returning an error.
  std::string before = Dump(a);
  ProgramResult again = Admin({"--store", a, "create", "T1", "ORG", "SRV1", "Admin"}, "pw\n");
  EXPECT_EQ(again.Status, 1);
  EXPECT_NE(again.Err.find("already exists"), std::string::npos) << again.Err;
  EXPECT_EQ(Dump(a), before);
  // A backslash separates the parts of a name and so can't be inside one. "Same" and "same" clash
  // because server and administrator stand under the same organization and names are compared
  // without regard to case. The last row has a tree name of exactly DXB_TREE_NAME_BYTES
  // characters, which is already too long.
  const std::vector<std::string> bad[] = {
      {"T\\1", "ORG", "SRV1", "Admin"}, {"T1", "OR\\G", "SRV1", "Admin"}, {"T1", "ORG", "", "Admin"},
      {"T1", "ORG", "Same", "same"},    {std::string(DXB_TREE_NAME_BYTES, 't'), "O", "S", "A"}};
  for (const auto& names : bad) {
    std::vector<std::string> args{"--store", dir_.File("b.db"), "create"};
    args.insert(args.end(), names.begin(), names.end());
    EXPECT_EQ(Admin(args, "pw\n").Status, 1) << names[0] << " " << names[1] << " " << names[2];
    EXPECT_FALSE(FileExists(dir_.File("b.db")));
  }
  EXPECT_EQ(Admin({"--store", dir_.File("b.db"), "create", "T1", "ORG", "SRV1", "Admin"}, "").Status, 1)
      << "no password given";
  // Input with an empty line differs from no input at all: here a password was given, but it is
  // empty, and the error has to say so.
  ProgramResult empty = Admin({"--store", dir_.File("b.db"), "create", "T1", "ORG", "SRV1", "Admin"}, "\n");
  EXPECT_EQ(empty.Status, 1);
  EXPECT_NE(empty.Err.find("needs a password that is not empty"), std::string::npos) << empty.Err;
  EXPECT_FALSE(FileExists(dir_.File("b.db")));
}

TEST_F(DxbadminTest, DumpOfAMissingStoreFails) {
  ProgramResult r = Admin({"--store", dir_.File("none.db"), "dump"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find("cannot open the store"), std::string::npos) << r.Err;
  // A dump must not create the store it fails to open.
  EXPECT_FALSE(FileExists(dir_.File("none.db")));
  // No command and an unknown command are both errors of the command line, hence 2 and not the 1
  // of the missing store.
  EXPECT_EQ(Admin({}).Status, 2);
  EXPECT_EQ(Admin({"unknown"}).Status, 2);
}

// write goes through a login as the administrator, so the schema and the
// password decide, and it replaces every value of the attribute.
TEST_F(DxbadminTest, WriteReplacesValuesAsTheAdministrator) {
  std::string store = dir_.File("w.db");
  ASSERT_EQ(Admin({"--store", store, "create", "T1", "ORG", "SRV1", "Admin"}, "pw\n").Status, 0);
  ProgramResult first = Admin({"--store", store, "write", "ORG", "Description", "one", "two"}, "pw\n");
  ASSERT_EQ(first.Status, 0) << first.Err;
  // The first write names the object relative to the tree, "ORG", and this one in full, "\T1\ORG".
  // Both mean the same object, so "three" must push out "one" and "two".
  ProgramResult second = Admin({"--store", store, "write", "\\T1\\ORG", "Description", "three"}, "pw\n");
  ASSERT_EQ(second.Status, 0) << second.Err;
  std::string text = Dump(store);
  EXPECT_NE(text.find("value \"Description\" \"three\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"one\""), std::string::npos) << text;

  // The input is the administrator's password line; the error is a part of the expected message.
  struct Refused {
    std::vector<std::string> arguments;
    std::string input, error;
  };
  const Refused kRefusedWrites[] = {
      {{"write", "ORG", "Description", "x"}, "wrong\n", "refused"},
      {{"write", "ORG", "No Such Attribute", "x"}, "pw\n", "no such attribute"},
      {{"write", "ORG\\Nobody", "Description", "x"}, "pw\n", "no such object"},
      {{"write", "ORG"}, "pw\n", "usage"},
  };
  for (const Refused& r : kRefusedWrites) {
    std::vector<std::string> arguments = {"--store", store};
    arguments.insert(arguments.end(), r.arguments.begin(), r.arguments.end());
    ProgramResult result = Admin(arguments, r.input);
    // Any status but 0 will do, because the rows mix refused writes with a wrong command line.
    EXPECT_NE(result.Status, 0) << r.error;
    EXPECT_NE(result.Err.find(r.error), std::string::npos) << result.Err;
  }
  // Compared once after all rows, so a failure here does not tell which of the writes changed the
  // store.
  EXPECT_EQ(Dump(store), text);
}

// ---- Administration through a login ----------------------------------------

// A tree with one class beyond the base schema that has a mandatory
// attribute besides its naming one.
const char* const kAdminTree = R"(format 1
tree "T1"
server "\T1\ORG\SRV1"
administrator "\T1\ORG\Admin"
attribute "X Rule" text
class "X Filter"
  contained-by "Organizational Unit"
  naming "CN"
  mandatory "CN"
  mandatory "X Rule"
  optional "Description"
object "\T1\ORG" class "Organization"
object "\T1\ORG\SRV1" class "ZCP Server"
object "\T1\ORG\Admin" class "User"
  password input
object "\T1\ORG\Filters" class "Organizational Unit"
)";

class DxbadminAdministration : public DxbadminTest {
 protected:
  void SetUp() override {
    // The base comes first because the load below hashes the administrator's password and must
    // find the iteration count set.
    DxbadminTest::SetUp();
    store_ = dir_.File("admin.db");
    WriteFile(dir_.File("tree.txt"), kAdminTree);
    ProgramResult r = Admin({"--store", store_, "load", dir_.File("tree.txt")}, "pw\n");
    // A fatal failure in SetUp makes googletest skip the test body, so the tests can take a loaded
    // store for granted.
    ASSERT_EQ(r.Status, 0) << r.Err;
  }
  // A command as the administrator (password "pw", then `more` input).
  ProgramResult As(std::vector<std::string> arguments, const std::string& more = "") {
    // The vector is taken by value so that the store option can be put in front without touching
    // the row of a table it came from.
    arguments.insert(arguments.begin(), {"--store", store_});
    // The login takes the first line and the command reads on from there. For passwd with
    // "bob-pw\n" the program sees "pw\nbob-pw\n": the administrator's password, then Bob's new
    // one.
    return Admin(arguments, "pw\n" + more);
  }
  std::string store_;
};

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

// A row of a command table. GoodCommandsChangeTheTree compares Output with the whole standard
// output, so an empty text there means that nothing may be printed; RefusedCommandsChangeNothing
// searches for it in the error output.
struct AdminCommand {
  std::vector<std::string> Arguments;
  std::string MoreInput;
  int Status;
  std::string Output;  // standard output of a good command, a part of the error of a bad one
};

TEST_F(DxbadminAdministration, GoodCommandsChangeTheTree) {
  // The rows build on each other, so their order matters: Sub must exist before Bob, and Bob
  // before his password and grants. An argument is split at its first "=", so "X Rule=b=c" gives
  // the value "b=c" and "Description=" gives an empty value that is kept. Revoking "create" leaves
  // "browse" in place, while revoking an attribute without naming rights removes its grant
  // entirely. The show and list rows then print what the earlier rows made.
  const AdminCommand kGood[] = {
      {{"add", "ORG\\Filters\\F1", "X Filter", "X Rule=a", "X Rule=b=c", "Description="}, "", 0, ""},
      {{"add", "ORG\\Filters\\Sub", "Organizational Unit"}, "", 0, ""},
      {{"add", "\\T1\\ORG\\Filters\\Sub\\Bob", "User"}, "", 0, ""},
      {{"passwd", "ORG\\Filters\\Sub\\Bob"}, "bob-pw\n", 0, ""},
      {{"grant", "ORG\\Filters", "to", "ORG\\Filters\\Sub\\Bob", "object", "browse", "create"}, "", 0, ""},
      {{"grant", "ORG\\Filters", "to", "ORG\\Filters\\Sub\\Bob", "attribute", "X Rule", "read", "write"},
       "", 0, ""},
      {{"grant", "ORG\\Filters", "to", "ORG\\Filters\\Sub\\Bob", "attribute", "all", "read"}, "", 0, ""},
      {{"revoke", "ORG\\Filters", "from", "ORG\\Filters\\Sub\\Bob", "object", "create"}, "", 0, ""},
      {{"revoke", "ORG\\Filters", "from", "ORG\\Filters\\Sub\\Bob", "attribute", "X Rule"}, "", 0, ""},
      {{"show", "ORG\\Filters\\F1"},
       "",
       0,
       "object \"\\T1\\ORG\\Filters\\F1\" class \"X Filter\"\n  value \"CN\" \"F1\"\n"
       "  value \"Description\" \"\"\n  value \"X Rule\" \"a\"\n  value \"X Rule\" \"b=c\"\n"},
      {{"show", "ORG\\Filters\\Sub\\Bob"},
       "",
       0,
       "object \"\\T1\\ORG\\Filters\\Sub\\Bob\" class \"User\"\n  value \"CN\" \"Bob\"\n"
       "  # has a password\n"},
      {{"list", "ORG\\Filters"},
       "",
       0,
       "\\T1\\ORG\\Filters\\F1\tX Filter\n\\T1\\ORG\\Filters\\Sub\tOrganizational Unit\n"},
      {{"list"}, "", 0, "\\T1\\ORG\tOrganization\n"},
  };
  for (const AdminCommand& c : kGood) {
    SCOPED_TRACE(Joined(c.Arguments));
    ProgramResult r = As(c.Arguments, c.MoreInput);
    EXPECT_EQ(r.Status, c.Status) << r.Err;
    EXPECT_EQ(r.Out, c.Output);
  }
  std::string text = Dump(store_);
  EXPECT_EQ(text.find("bob-pw"), std::string::npos);
  for (const char* kept :
       {"grant \"\\T1\\ORG\\Filters\" to \"\\T1\\ORG\\Filters\\Sub\\Bob\" object browse\n",
        "grant \"\\T1\\ORG\\Filters\" to \"\\T1\\ORG\\Filters\\Sub\\Bob\" attribute all read\n"})
    EXPECT_NE(text.find(kept), std::string::npos) << kept << text;
  // The search includes the right's name because "X Rule" also occurs in the schema and among the
  // values, which must stay.
  EXPECT_EQ(text.find("attribute \"X Rule\" read"), std::string::npos) << text;

  // The new password works, and the rights left are the ones granted.
  setenv("TAUDIT_DXB_STORE", store_.c_str(), 1);
  DXBTerminate();
  ASSERT_EQ(DXBInit(), 1);
  DXBContext bob = DXBAuthenticate("TEST", "\\T1\\ORG\\Filters\\Sub\\Bob", "bob-pw");
  ASSERT_NE(bob, nullptr);
  DXBValueStruct* l = DXBCreateValueStruct(bob, nullptr);
  // Bob's own grant for X Rule was revoked, so he reads "a" and "b=c" through "attribute all
  // read". That grant was made on Filters and reaches F1 below it.
  EXPECT_EQ(DXBRead("\\T1\\ORG\\Filters\\F1", "X Rule", l), 2);
  // A null class asks for objects of all classes: F1 and Sub. Bob himself stands below Sub and is
  // not counted.
  EXPECT_EQ(DXBEnumerateObjects("\\T1\\ORG\\Filters", nullptr, 0, l), 2);
  DXBDestroyValueStruct(l);
  DXBRelease(bob);
  DXBTerminate();

  // Sub still holds Bob. Without --recursive an object that holds others is refused, as the "holds
  // objects" row of the next test shows.
  ProgramResult gone = As({"delete", "ORG\\Filters\\Sub", "--recursive"});
  EXPECT_EQ(gone.Status, 0) << gone.Err;
  EXPECT_EQ(As({"list", "ORG\\Filters"}).Out, "\\T1\\ORG\\Filters\\F1\tX Filter\n");
}

TEST_F(DxbadminAdministration, RefusedCommandsChangeNothing) {
  // F1 and Sub are there for the rows to collide with: "f1" must be refused as the same name as
  // F1, and Filters can't be deleted while it holds them.
  ASSERT_EQ(As({"add", "ORG\\Filters\\F1", "X Filter", "X Rule=a"}).Status, 0);
  ASSERT_EQ(As({"add", "ORG\\Filters\\Sub", "Organizational Unit"}).Status, 0);
  const std::string before = Dump(store_);
  // The rows for X Filter lean on the schema in kAdminTree: the class may stand in an
  // Organizational Unit, so ORG, an Organization, is refused as its parent, and X Rule is
  // mandatory besides the naming CN. Login Disabled is a known attribute that this class does not
  // allow, which gives another error than the unknown "No Such".
  const AdminCommand kRefused[] = {
      {{"add", "ORG\\Filters\\F2", "No Such Class"}, "", 1, "no such class"},
      {{"add", "ORG\\Filters\\F2", "X Filter"}, "", 1, "mandatory attribute missing"},
      {{"add", "ORG\\F2", "X Filter", "X Rule=a"}, "", 1, "the class may not stand there"},
      {{"add", "ORG\\Filters\\F2", "X Filter", "X Rule=a", "Login Disabled=1"}, "", 1,
       "attribute not allowed by the class"},
      {{"add", "ORG\\Filters\\F2", "X Filter", "No Such=1", "X Rule=a"}, "", 1, "no such attribute"},
      {{"add", "ORG\\Filters\\f1", "X Filter", "X Rule=a"}, "", 1, "already exists"},
      {{"add", "ORG\\Filters\\F2", "X Filter", "X Rule"}, "", 1, "ATTRIBUTE=VALUE"},
      {{"add", "ORG\\Nowhere\\F2", "X Filter", "X Rule=a"}, "", 1, "no such parent"},
      {{"add", "\\T2\\ORG\\F2", "X Filter", "X Rule=a"}, "", 1, "not a valid name"},
      {{"add", "ORG\\Filters\\F2"}, "", 2, "usage"},
      {{"delete", "ORG\\Filters"}, "", 1, "holds objects"},
      {{"delete", "ORG\\Admin"}, "", 1, "not allowed"},
      {{"delete", "ORG\\Filters\\Nobody"}, "", 1, "no such object"},
      {{"grant", "ORG\\Filters", "to", "ORG\\Nobody", "object", "browse"}, "", 1, "no such object"},
      {{"grant", "ORG\\Filters", "to", "ORG\\Filters\\F1", "object", "fly"}, "", 1, "object rights are"},
      {{"grant", "ORG\\Filters", "to", "ORG\\Filters\\F1", "attribute", "all", "browse"}, "", 1,
       "attribute rights are"},
      {{"grant", "ORG\\Filters", "to", "ORG\\Filters\\F1", "attribute", "Nope", "read"}, "", 1,
       "no such attribute"},
      {{"grant", "ORG\\Filters", "to", "ORG\\Filters\\F1", "object"}, "", 2, "usage"},
      {{"grant", "ORG\\Filters", "for", "ORG\\Filters\\F1", "object", "browse"}, "", 2, "usage"},
      {{"passwd", "ORG\\Filters\\F1"}, "", 1, "no new password"},
      {{"passwd", "ORG\\Filters\\F1"}, "\n", 1, "not empty"},
      {{"passwd", "ORG\\Nobody"}, "x\n", 1, "no such object"},
      {{"show", "ORG\\Nobody"}, "", 1, "no such object"},
      {{"list", "ORG\\Nobody"}, "", 1, "no such object"},
      {{"apply", dir_.File("none.txt")}, "", 1, "none.txt"},
  };
  for (const AdminCommand& c : kRefused) {
    SCOPED_TRACE(Joined(c.Arguments));
    ProgramResult r = As(c.Arguments, c.MoreInput);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_NE(r.Err.find(c.Output), std::string::npos) << r.Err;
    // Dumped after every row, so a change is pinned to the command that made it.
    EXPECT_EQ(Dump(store_), before);
  }
  // A wrong password, or none, is refused before anything is looked at.
  for (const char* input : {"wrong\n", ""}) {
    // As() would put the right password in front, so this calls Admin() directly.
    ProgramResult r = Admin({"--store", store_, "add", "ORG\\Filters\\F2", "X Filter", "X Rule=a"}, input);
    EXPECT_EQ(r.Status, 1);
    EXPECT_NE(r.Err.find(*input ? "refused" : "no password"), std::string::npos) << r.Err;
  }
  EXPECT_EQ(Dump(store_), before);
}

// A text of changes applies as a whole or not at all, and can be applied
// again.
TEST_F(DxbadminAdministration, ApplyChangesTheStoreInOneTransaction) {
  const std::string changes = R"(format 1
# filters kept in a file
object "ORG\Filters\F1" class "X Filter"
  value "X Rule" "one"
  value "X Rule" "two"
object "ORG\Filters\Box" class "Organizational Unit"
object "ORG\Filters\Box\Carol" class "User"
  password input
grant "ORG\Filters" to "ORG\Filters\Box\Carol" attribute "X Rule" read
)";
  WriteFile(dir_.File("changes.txt"), changes);
  ProgramResult r = As({"apply", dir_.File("changes.txt")}, "carol-pw\n");
  ASSERT_EQ(r.Status, 0) << r.Err;
  // Holds F1 with two values, so a second apply that added values instead of replacing them would
  // show up in the comparison below.
  std::string once = Dump(store_);
  // Again: the same tree (but for Carol's new salt).
  r = As({"apply", dir_.File("changes.txt")}, "carol-pw\n");
  ASSERT_EQ(r.Status, 0) << r.Err;
  // Cuts each hash from its prefix up to the closing quote, which turns a password line into one
  // with empty quotes. Every round removes the prefix it found, so the search comes to an end.
  // Without this the dumps would differ, since setting the same password again makes a new salt.
  auto withoutHashes = [](std::string text) {
    for (size_t at; (at = text.find("pbkdf2-sha256$")) != std::string::npos;)
      text.erase(at, text.find('"', at) - at);
    return text;
  };
  EXPECT_EQ(withoutHashes(Dump(store_)), withoutHashes(once));

  // Values of an existing object are replaced attribute by attribute.
  WriteFile(dir_.File("more.txt"),
            "format 1\ntree \"T1\"\nobject \"ORG\\Filters\\F1\" class \"X Filter\"\n"
            "  value \"X Rule\" \"three\"\n");
  // The text names the tree it is meant for, which is accepted because the store holds T1. It has
  // no password record, so the administrator's password is all the input needed.
  ASSERT_EQ(As({"apply", dir_.File("more.txt")}).Status, 0);
  std::string after = Dump(store_);
  EXPECT_NE(after.find("value \"X Rule\" \"three\""), std::string::npos) << after;
  EXPECT_EQ(after.find("\"two\""), std::string::npos) << after;

  const struct {
    const char* Behaviour;
    std::string Text, Input, Error;
  } kRefusedTexts[] = {
      {"a later record refused",
       "format 1\nobject \"ORG\\Filters\\F9\" class \"X Filter\"\n  value \"X Rule\" \"x\"\n"
       "object \"ORG\\Filters\\F1\" class \"User\"\n",
       "", "line 4: object \"ORG\\Filters\\F1\": the object has another class"},
      {"a grant refused",
       "format 1\nobject \"ORG\\Filters\\F9\" class \"X Filter\"\n  value \"X Rule\" \"x\"\n"
       "grant \"ORG\\Filters\" to \"ORG\\Nobody\" object browse\n",
       "", "line 4: grant on \"ORG\\Filters\" to \"ORG\\Nobody\": no such object"},
      {"a missing mandatory value", "format 1\n\nobject \"ORG\\Filters\\F9\" class \"X Filter\"\n", "",
       "line 3: object \"ORG\\Filters\\F9\": mandatory attribute missing"},
      {"schema", "format 1\nobject \"ORG\\Filters\\F9\" class \"X Filter\"\nattribute \"Y\" text\n", "",
       "line 3: schema records are not applied"},
      {"another tree", "format 1\ntree \"T2\"\n", "", "line 2: the store holds the tree T1, not T2"},
      {"another administrator", "format 1\nadministrator \"ORG\\SRV1\"\n", "", "the text names ORG\\SRV1"},
      {"a password missing from the input",
       "format 1\nobject \"ORG\\Filters\\Dave\" class \"User\"\n  password input\n", "",
       "line 2: object \"ORG\\Filters\\Dave\": no password left in the input"},
      {"a text that does not parse", "format 1\nobject \"x\"\n", "", "line 2: \"object\" takes"},
  };
  for (const auto& c : kRefusedTexts) {
    SCOPED_TRACE(c.Behaviour);
    WriteFile(dir_.File("bad.txt"), c.Text);
    ProgramResult refused = As({"apply", dir_.File("bad.txt")}, c.Input);
    EXPECT_EQ(refused.Status, 1);
    EXPECT_NE(refused.Err.find(c.Error), std::string::npos) << refused.Err;
    // The whole dump is compared, so an F9 left over from a half applied text would fail here, in
    // the row that caused it.
    EXPECT_EQ(Dump(store_), after);
  }
}

}  // namespace
}  // namespace dxbtest
