// The real chvora.so, loaded through dlopen as tessald loads it, on a real
// directory store and a real PostgreSQL server of this test program: the
// rows it stores, the table steps, failures and reconnects, the login
// settings, and one channel entered from two threads at once.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "taudit/driverabi.h"
#include "taudit/osl.h"
#include "taudit/pgcluster.h"
#include "taudit/scrambled.h"
#include "taudit/testenv.h"
#include "testevent.h"
#include "teststore.h"

using taudit_test::PgCluster;
using taudit_test::PgRow;
using taudit_test::SharedPgCluster;

namespace {

constexpr const char* kColumns =
    "sourceip, clienttimestamp, clientms, servertimestamp, sessionid, component, eventid, severity, grouping, "
    "originator, originatortype, target, targettype, subtarget, text1, text2, text3, value1, value2, value3, "
    "mimetype, datasize, encode(data, 'hex'), signature";

// Standard output of the calls in its scope (the driver's console lines).
class Console {
 public:
  Console() {
    fflush(stdout);
    saved_ = dup(1);
    int fd = open(file_.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
  }
  ~Console() { Stop(); }
  std::string Stop() {
    if (saved_ >= 0) {
      fflush(stdout);
      dup2(saved_, 1);
      close(saved_);
      saved_ = -1;
    }
    return taudit_test::ReadFile(file_.File("out"));
  }

 private:
  taudit_test::TempDir file_;
  int saved_ = -1;
};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) s += digits[b >> 4], s += digits[b & 15];
  return s;
}

std::string Base64(const std::vector<uint8_t>& bytes) {
  std::vector<char> out(B64EncodedLength(bytes.size()) + 1);
  B64Encode(bytes.data(), out.data(), int(bytes.size()));
  return out.data();
}

class Chvora : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster_.Ready());
    root_ = MakeScratchFolder("chvora-module");
    setenv("TAUDIT_DRIVER_SHUTDOWN_PAUSE_MS", "0", 1);
    unsetenv("TAUDIT_ORA_DEFAULT_USER");
    unsetenv("TAUDIT_ORA_DEFAULT_PASSWORD");
    store_ = std::make_unique<TestStore>(taudit_test::BinDir() + "/dxbadmin", root_);
    ASSERT_TRUE(store_->Ready());
    db_ = cluster_.NewDatabase();
    user_ = "u_" + db_;
    // The user owns the database and so may create tables in it.
    std::string quoted;
    for (char c : password_) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    cluster_.Query("postgres", "CREATE ROLE " + user_ + " LOGIN PASSWORD '" + quoted + "'; ALTER DATABASE " +
                                   db_ + " OWNER TO " + user_);
    library_ = dlopen((taudit_test::LibDir() + "/chvora.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    init_ = reinterpret_cast<DriverInitEntry>(dlsym(library_, "CHVORAInit"));
    process_ = reinterpret_cast<DriverProcessEventEntry>(dlsym(library_, "CHVORAProcessEvent"));
    shutdown_ = reinterpret_cast<DriverShutdownEntry>(dlsym(library_, "CHVORAShutdown"));
    ASSERT_TRUE(init_ && process_ && shutdown_);
  }
  void TearDown() override {
    for (void* h : open_) shutdown_(h);
    if (library_) dlclose(library_);
    store_.reset();
    RemoveScratchFolder(root_);
  }

  using Attributes = std::vector<std::pair<std::string, std::string>>;
  // The attributes of a channel of user_ on db_ (table "log").
  Attributes Login() {
    char stored[SCRAMBLED_FIELD_BYTES];
    DoBase64(user_.c_str(), password_.c_str(), stored, sizeof stored);
    return {{"TAuditSQLUser", user_},
            {"TAuditSQLPassword", stored},
            {"TAuditSQLDatabase", cluster_.TcpConnect(db_)}};
  }
  // Inits a channel object with these attributes; the handle it stored
  // (shut down at the end of the test), its result, its output and error text.
  void* Init(const Attributes& attributes, int* result, std::string* output = nullptr,
             std::string* error = nullptr) {
    const std::string dn = TestStore::Name("ora" + std::to_string(++channels_));
    store_->Set(dn, "TAuditFile", "TAuditDisabled", {"0"});
    for (auto& [attribute, value] : attributes) store_->Set(dn, "TAuditFile", attribute, {value});
    DriverInitBlock block;
    memset(&block, 0, DRIVER_ZEROED_BYTES);
    block.Directory = store_->Context();
    OSLCopyText(block.ChannelDN, dn);
    block.ApplicationDNs = &noApplications_;
    Console console;
    *result = init_(&block);
    std::string out = console.Stop();
    if (output) *output = out;
    if (error) *error = block.ErrorText;
    if (*result == 1) {
      EXPECT_EQ(block.Capabilities & DRIVER_CAP_MAX_DATA_SIZE, DRIVER_CAP_MAX_DATA_SIZE);
      EXPECT_EQ(block.MaxDataSize, 2147483647u);
    }
    if (block.DriverHandle) open_.push_back(block.DriverHandle);
    return block.DriverHandle;
  }
  void* Open(const Attributes& attributes, std::string* output = nullptr) {
    int result = 0;
    std::string error;
    void* h = Init(attributes, &result, output, &error);
    EXPECT_EQ(result, 1) << error;
    return result == 1 ? h : nullptr;
  }
  void Close(void* h) {
    open_.erase(std::remove(open_.begin(), open_.end(), h), open_.end());
    EXPECT_EQ(shutdown_(h), 1);
  }
  int Process(TestEvent& event, void* h, std::string* output = nullptr) {
    Console console;
    int r = process_(event.Build(), h);
    std::string out = console.Stop();
    if (output) *output = out;
    return r;
  }
  std::vector<PgRow> Rows(const std::string& table = "log") {
    return cluster_.Query(db_, std::string("SELECT ") + kColumns + " FROM " + table + " ORDER BY clientms");
  }
  int Connections() {
    return std::stoi(cluster_.Value(db_, "SELECT count(*) FROM pg_stat_activity WHERE usename = '" + user_ + "'"));
  }

  PgCluster& cluster_ = SharedPgCluster();
  std::string root_, db_, user_, password_ = "pw-'quoted' \"and\" blank";
  std::unique_ptr<TestStore> store_;
  DXBValueStruct noApplications_{};
  void* library_ = nullptr;
  DriverInitEntry init_ = nullptr;
  DriverProcessEventEntry process_ = nullptr;
  DriverShutdownEntry shutdown_ = nullptr;
  std::vector<void*> open_;
  int channels_ = 0;
};

TestEvent Numbered(uint32_t n) {
  TestEvent e;
  e.component = "Test\\Component";
  e.header.ClientMS = n;
  e.header.ClientTimestamp = 1040119876;
  e.header.EventID = 0x000F0001;
  e.header.Severity = 7;
  e.serverTimestamp = 1040119877;
  e.sourceIP = 0x7F000001;
  return e;
}

// Every column of every row against its event: the edge cases of the table,
// data and signatures of any size, texts cut and cleaned.
TEST_F(Chvora, RowsMatchTheirEvents) {
  std::string output;
  void* h = Open(Login(), &output);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(output, "");  // a first start creates the table quietly

  std::vector<uint8_t> signature(64), large(100000), longSignature(EVENT_PAYLOAD_BYTES);
  for (size_t i = 0; i < signature.size(); ++i) signature[i] = uint8_t(i * 3);
  for (size_t i = 0; i < large.size(); ++i) large[i] = uint8_t(i % 251);
  for (size_t i = 0; i < longSignature.size(); ++i) longSignature[i] = uint8_t(i);
  std::string long300(300, 'x');
  long300.replace(254, 2, "\xC3\xA9");  // a character across the cut at 255 bytes

  std::vector<TestEvent> events;
  // 1: nothing but the component; every header word filled.
  TestEvent bare = Numbered(1);
  bare.sourceIP = 0xC0A80001;  // 192.168.0.1
  bare.header = {};
  bare.header.ClientTimestamp = 11, bare.header.ClientMS = 1, bare.header.SessionID = 5;
  bare.header.EventID = 0x80010002, bare.header.Severity = 3, bare.header.Grouping = 4;
  bare.header.OriginatorType = 6, bare.header.TargetType = 8, bare.header.Value1 = 9;
  bare.header.Value2 = 10, bare.header.Value3 = 0xFFFFFFFF, bare.header.MIMEType = 12;
  bare.serverTimestamp = 13;
  events.push_back(std::move(bare));
  // 2: every text, 3 data bytes, a 64-byte signature.
  TestEvent full = Numbered(2);
  full.originator = "\\T1\\ORG\\Admin", full.target = "\\T1\\ORG\\User", full.subTarget = "CN";
  full.text1 = "one", full.text2 = "two", full.text3 = "three";
  full.data = std::vector<uint8_t>{1, 0, 255};
  events.push_back(std::move(full));
  // 3: DataSize 0.
  TestEvent noData = Numbered(3);
  noData.data = std::vector<uint8_t>{};
  events.push_back(std::move(noData));
  // 4: a LargeData part of 100,000 bytes and the longest signature a record holds.
  TestEvent big = Numbered(4);
  big.data = large, big.largeData = true;
  events.push_back(std::move(big));
  // 5: texts of 300 bytes and invalid UTF-8.
  TestEvent texts = Numbered(5);
  texts.component = long300;
  texts.text1 = std::string("ok\xFF\xC3(end", 8);
  texts.text2 = std::string("\xED\xA0\x80 \xF4\x90\x80\x80", 8);  // a surrogate, above U+10FFFF
  events.push_back(std::move(texts));

  for (size_t i = 0; i < events.size(); ++i) {
    EventRecord* r = events[i].Build();
    if (i == 1) {
      r->Signature = signature.data(), r->Header.SignatureLength = uint32_t(signature.size());
      r->Header.Flags |= EVF_SIGNATURE;
    }
    if (i == 3) {
      // A length word beyond any record: capped at what a payload holds.
      r->Signature = longSignature.data(), r->Header.SignatureLength = 0xFFFFFFFF;
    }
    Console console;
    EXPECT_EQ(process_(r, h), 1) << i;
    EXPECT_EQ(console.Stop(), "") << i;
  }

  std::vector<PgRow> rows = Rows();
  ASSERT_EQ(rows.size(), 5u);
  PgRow expectBare = {"-1062731775", "11", "1", "13", "5", "Test\\Component", "-2147418110", "3", "4",
                      std::nullopt,  "6",  std::nullopt, "8", std::nullopt, std::nullopt, std::nullopt,
                      std::nullopt,  "9",  "10", "-1", "12", "0", std::nullopt, std::nullopt};
  EXPECT_EQ(rows[0], expectBare);
  PgRow expectFull = {"2130706433", "1040119876", "2", "1040119877", "0", "Test\\Component", "983041", "7", "0",
                      "\\T1\\ORG\\Admin", "0", "\\T1\\ORG\\User", "0", "CN", "one", "two", "three", "0", "0", "0",
                      "0", "3", "0100ff", Base64(signature)};
  EXPECT_EQ(rows[1], expectFull);
  EXPECT_EQ(Base64(signature).size(), 88u);
  EXPECT_EQ(rows[2][21], "0");
  EXPECT_EQ(rows[2][22], std::nullopt);
  EXPECT_EQ(rows[3][21], "100000");
  EXPECT_EQ(rows[3][22], Hex(large));
  EXPECT_EQ(rows[3][23], Base64(longSignature));
  EXPECT_EQ(rows[3][23]->size(), 6728u);
  std::string cut = long300.substr(0, 254);  // the two-byte character does not fit whole
  EXPECT_EQ(rows[4][5], cut);
  EXPECT_EQ(rows[4][14], "ok\xEF\xBF\xBD\xEF\xBF\xBD(end");
  EXPECT_EQ(rows[4][15], "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// The table steps: a second start prints the name-in-use line and goes on;
// an old layout moves to log_old with its rows; an INSERT-only account starts
// and stores; a table that cannot be created fails Init with its text.
TEST_F(Chvora, TableSteps) {
  void* first = Open(Login());
  ASSERT_NE(first, nullptr);
  Close(first);
  std::string output;
  void* second = Open(Login(), &output);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(output, "Tessal Audit Oracle: Create table relation \"log\" already exists (SQLSTATE 42P07)\r\n");
  Close(second);

  // An old layout: no SESSIONID.
  cluster_.Query(db_, "CREATE TABLE old (sourceip INTEGER, component VARCHAR(255)); INSERT INTO old VALUES (1, 'a');"
                      "ALTER TABLE old OWNER TO " + user_);
  Attributes old = Login();
  old.push_back({"TAuditSQLTable", "old"});
  void* moved = Open(old, &output);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(output, "");
  EXPECT_EQ(cluster_.Value(db_, "SELECT component FROM old_old"), "a");
  TestEvent e = Numbered(1);
  EXPECT_EQ(Process(e, moved), 1);
  EXPECT_EQ(cluster_.Value(db_, "SELECT count(sessionid) FROM old"), "1");

  // An old layout whose "_old" name is taken: nothing can be moved or made,
  // and Init says so instead of the first event.
  cluster_.Query(db_, "CREATE TABLE two (sourceip INTEGER); CREATE TABLE two_old (n INTEGER);"
                      "ALTER TABLE two OWNER TO " + user_ + "; ALTER TABLE two_old OWNER TO " + user_);
  Attributes blocked = Login();
  blocked.push_back({"TAuditSQLTable", "two"});
  int blockedResult = -1;
  std::string blockedError;
  Init(blocked, &blockedResult, &output, &blockedError);
  EXPECT_EQ(blockedResult, 0);
  EXPECT_NE(output.find("Rename table: relation \"two_old\" already exists"), std::string::npos) << output;
  EXPECT_NE(output.find("Tessal Audit Oracle: OCIStmtPrepare() INSERT has more expressions than target columns"),
            std::string::npos)
      << output;
  EXPECT_EQ(blockedError.rfind("INSERT has more expressions than target columns", 0), 0u) << blockedError;

  // An account that may only INSERT: its SELECT is refused with another code.
  cluster_.Query(db_, "CREATE ROLE ins_" + db_ + " LOGIN PASSWORD 'ins'; GRANT INSERT ON log TO ins_" + db_ +
                          "; REVOKE CREATE ON SCHEMA public FROM PUBLIC");
  char stored[SCRAMBLED_FIELD_BYTES];
  DoBase64(("ins_" + db_).c_str(), "ins", stored, sizeof stored);
  Attributes insertOnly = {{"TAuditSQLUser", "ins_" + db_},
                           {"TAuditSQLPassword", stored},
                           {"TAuditSQLDatabase", cluster_.TcpConnect(db_)}};
  void* inserter = Open(insertOnly, &output);
  ASSERT_NE(inserter, nullptr);
  EXPECT_NE(output.find("Create table permission denied"), std::string::npos) << output;
  EXPECT_EQ(output.find("Rename"), std::string::npos);
  EXPECT_EQ(cluster_.Value(db_, "SELECT count(*) FROM pg_class WHERE relname = 'log_old'"), "0");
  EXPECT_EQ(Process(e, inserter), 1);
  EXPECT_EQ(cluster_.Value(db_, "SELECT count(*) FROM log"), "1");

  // No table and no right to create one: Init fails, not the first event.
  insertOnly.push_back({"TAuditSQLTable", "other"});
  int result = -1;
  std::string error;
  Init(insertOnly, &result, &output, &error);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(error, "relation \"other\" does not exist (SQLSTATE 42P01)");
  EXPECT_NE(output.find("Create table permission denied for schema public"), std::string::npos) << output;
  EXPECT_NE(output.find("OCIStmtPrepare() relation \"other\" does not exist"), std::string::npos) << output;
}

// A backend terminated between two events: one message, one reconnect, the
// row stored once. The server stopped: two messages and 0; after it is back,
// the next event is stored. However often it fails, the channel holds one
// connection.
TEST_F(Chvora, FailuresAndReconnects) {
  void* h = Open(Login());
  ASSERT_NE(h, nullptr);
  TestEvent one = Numbered(1);
  ASSERT_EQ(Process(one, h), 1);
  cluster_.Query(db_, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + user_ + "'");
  TestEvent two = Numbered(2);
  std::string output;
  EXPECT_EQ(Process(two, h, &output), 1);
  EXPECT_EQ(Count(output, "Tessal Audit Oracle: OCIStmtExecute() "), 1u) << output;
  EXPECT_EQ(cluster_.Value(db_, "SELECT count(*) FROM log WHERE clientms = 2"), "1");

  ASSERT_TRUE(cluster_.Stop());
  for (uint32_t n = 3; n < 8; ++n) {
    TestEvent e = Numbered(n);
    EXPECT_EQ(Process(e, h, &output), 0);
    EXPECT_EQ(Count(output, "Tessal Audit Oracle: OCIStmtExecute() "), 2u) << output;
    EXPECT_EQ(output.find(password_), std::string::npos);
  }
  ASSERT_TRUE(cluster_.Start());
  TestEvent later = Numbered(8);
  EXPECT_EQ(Process(later, h, &output), 1);
  EXPECT_EQ(cluster_.Value(db_, "SELECT string_agg(clientms::text, ',' ORDER BY clientms) FROM log"), "1,2,8");
  // Events that fail on a live server (a value the table refuses) reconnect
  // each time, and the old session goes each time.
  cluster_.Query(db_, "ALTER TABLE log ADD CHECK (clientms < 100)");
  for (uint32_t n = 100; n < 110; ++n) {
    TestEvent e = Numbered(n);
    EXPECT_EQ(Process(e, h, &output), 0);
    EXPECT_NE(output.find("violates check constraint"), std::string::npos) << output;
  }
  EXPECT_EQ(Connections(), 1);
  Close(h);
  EXPECT_EQ(Connections(), 0);
}

// A row committed with a warning is stored once and counts as stored.
TEST_F(Chvora, WarningIsSuccess) {
  void* h = Open(Login());
  ASSERT_NE(h, nullptr);
  cluster_.Query(db_, "CREATE FUNCTION warn() RETURNS trigger LANGUAGE plpgsql AS "
                      "$$BEGIN RAISE WARNING 'odd row'; RETURN NEW; END$$;"
                      "CREATE TRIGGER w BEFORE INSERT ON log FOR EACH ROW EXECUTE FUNCTION warn();");
  TestEvent e = Numbered(1);
  std::string output;
  EXPECT_EQ(Process(e, h, &output), 1);
  EXPECT_EQ(output, "");
  EXPECT_EQ(cluster_.Value(db_, "SELECT count(*) FROM log"), "1");
}

// Logins and settings: the default user, a wrong password, names that are
// not plain identifiers, configured texts that do not fit, another encoding.
TEST_F(Chvora, LoginsAndSettings) {
  // Without TAuditSQLUser: the user is TAUDIT_ORA_DEFAULT_USER, else "root",
  // and it keys the password.
  cluster_.Query("postgres", "DROP ROLE IF EXISTS root; CREATE ROLE root LOGIN PASSWORD 'rootpw'");
  cluster_.Query(db_, "GRANT CREATE ON SCHEMA public TO root");
  char stored[SCRAMBLED_FIELD_BYTES];
  DoBase64("root", "rootpw", stored, sizeof stored);
  Attributes asRoot = {{"TAuditSQLPassword", stored}, {"TAuditSQLDatabase", cluster_.TcpConnect(db_)}};
  void* root = Open(asRoot);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(cluster_.Value(db_, "SELECT tableowner FROM pg_tables WHERE tablename = 'log'"), "root");
  Close(root);
  cluster_.Query(db_, "DROP TABLE log");
  // The default password setting applies without TAuditSQLPassword.
  setenv("TAUDIT_ORA_DEFAULT_USER", user_.c_str(), 1);
  setenv("TAUDIT_ORA_DEFAULT_PASSWORD", password_.c_str(), 1);
  void* byDefault = Open({{"TAuditSQLDatabase", cluster_.TcpConnect(db_)}});
  ASSERT_NE(byDefault, nullptr);
  EXPECT_EQ(cluster_.Value(db_, "SELECT tableowner FROM pg_tables WHERE tablename = 'log'"), user_);
  unsetenv("TAUDIT_ORA_DEFAULT_USER");
  unsetenv("TAUDIT_ORA_DEFAULT_PASSWORD");

  // A wrong password: OCISessionBegin fails, nothing shows the password.
  DoBase64(user_.c_str(), "Wrong-Secret", stored, sizeof stored);
  Attributes wrong = {{"TAuditSQLUser", user_},
                      {"TAuditSQLPassword", stored},
                      {"TAuditSQLDatabase", cluster_.TcpConnect(db_)}};
  int result = -1;
  std::string output, error;
  Init(wrong, &result, &output, &error);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(output, "Tessal Audit Oracle: OCISessionBegin() password authentication failed for user \"" + user_ +
                        "\"\r\n");
  EXPECT_EQ(output.find("Wrong-Secret"), std::string::npos);
  EXPECT_EQ(error.find("Wrong-Secret"), std::string::npos);

  // Configuration that cannot be used as it stands.
  cluster_.Query(db_, "CREATE TABLE x (n INTEGER)");
  struct Case {
    std::string attribute, value;
  } refused[] = {
      {"TAuditSQLTable", "log; DROP TABLE x"},  // the other names: ChvoraTableName
      {"TAuditSQLUser", std::string(256, 'u')},
      {"TAuditSQLDatabase", std::string(256, 'd')},
  };
  for (const Case& c : refused) {
    Attributes a = Login();
    a.push_back({c.attribute, c.value});
    Init(a, &result, &output, &error);
    EXPECT_EQ(result, 0) << c.value;
    EXPECT_EQ(error, "Could not read configuration") << c.value;
  }
  EXPECT_EQ(cluster_.Value(db_, "SELECT count(*) FROM x"), "0");
  Attributes qualified = Login();
  qualified.push_back({"TAuditSQLTable", "public.audit$" + std::string(53, 'a')});
  EXPECT_NE(Open(qualified), nullptr);

  // A database that cannot hold every text.
  cluster_.Query("postgres", "CREATE DATABASE l" + db_ + " ENCODING 'LATIN1' TEMPLATE template0 LC_COLLATE 'C' "
                             "LC_CTYPE 'C' OWNER " + user_);
  Attributes latin = Login();
  latin[2].second = cluster_.TcpConnect("l" + db_);
  Init(latin, &result, &output, &error);
  EXPECT_EQ(result, 0);
  EXPECT_NE(output.find("OCISessionBegin() the database encoding LATIN1 cannot hold every text"),
            std::string::npos)
      << output;
}

// One channel entered from two threads at once (the logging channel that is
// also a filter's channel): every event is stored, each row whole.
TEST_F(Chvora, TwoThreadsOneChannel) {
  void* h = Open(Login());
  ASSERT_NE(h, nullptr);
  auto run = [&](uint32_t base) {
    for (uint32_t i = 0; i < 100; ++i) {
      TestEvent e = Numbered(base + i);
      e.text1 = std::to_string(base + i);
      e.header.Value1 = base + i;
      e.data = std::vector<uint8_t>(base / 1000, uint8_t(i));
      EXPECT_EQ(process_(e.Build(), h), 1);
    }
  };
  std::thread a(run, 1000), b(run, 2000);
  a.join();
  b.join();
  EXPECT_EQ(cluster_.Value(db_, "SELECT count(*) FROM log WHERE text1 = clientms::text AND value1 = clientms "
                                "AND datasize = clientms / 1000 AND length(data) = datasize"),
            "200");
}

// Shutdown of a channel whose Init failed releases it; the frame's edge case.
TEST_F(Chvora, ShutdownAfterFailedInit) {
  Attributes a = Login();
  a[2].second = "host=127.0.0.1 port=1 dbname=x";
  int result = -1;
  std::string output;
  void* h = Init(a, &result, &output);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(output.rfind("Tessal Audit Oracle: OCISessionBegin() could not connect to the server", 0), 0u)
      << output;
  ASSERT_NE(h, nullptr);
  Close(h);
  EXPECT_EQ(shutdown_(nullptr), 1);
}

}  // namespace
