// tessald with chvora as its logging channel on a real PostgreSQL server:
// events from evpost become rows, column by column; the server's own signed
// events keep their whole signatures; a database that goes away holds the
// events, which are stored in order, each once, when it is back; a channel
// that cannot make its table fails Init, and event 0x10007 says why.
#include <chrono>
#include <thread>

#include "e2e.h"
#include "evpost.h"
#include "taudit/pgcluster.h"
#include "taudit/testsupport.h"

using taudit_test::PgCluster;
using taudit_test::PgRow;
using taudit_test::SharedPgCluster;

namespace {

// tessald's settings. Two driver libraries in one tessald (chvora and the
// test channel) each export TGid, as every driver does; AddressSanitizer
// would report the second one loaded as an ODR violation of equal size,
// which the shared name is by design.
std::vector<std::string> Environment() {
  const char* asan = getenv("ASAN_OPTIONS");
  return {"TAUDIT_DRIVER_SHUTDOWN_PAUSE_MS=0",
          std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "detect_odr_violation=1"};
}

class ChvoraServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster_.Ready());
    db_ = cluster_.NewDatabase();
    user_ = "u_" + db_;
    cluster_.Query("postgres", "CREATE ROLE " + user_ + " LOGIN PASSWORD 'chvora-pw'; ALTER DATABASE " + db_ +
                                   " OWNER TO " + user_);
    taudit_test::ProgramResult scrambled = taudit_test::RunProgram("tauditscramble", {user_}, "chvora-pw\n");
    ASSERT_EQ(scrambled.Status, 0) << scrambled.Err;
    stored_ = scrambled.Out.substr(0, scrambled.Out.find('\n'));
  }
  void TearDown() override {
    if (log_) LogClose(log_);
    server_.reset();
  }
  FixtureChannel Channel(const std::string& table = "log", const std::string& name = "") {
    return {name,
            "",
            "TAuditOracle",
            "chvora",
            {{"TAuditSQLUser", {user_}},
             {"TAuditSQLPassword", {stored_}},
             {"TAuditSQLDatabase", {cluster_.TcpConnect(db_)}},
             {"TAuditSQLTable", {table}}}};
  }
  bool Start(std::vector<FixtureFilterObject> filters = {}, std::vector<FixtureChannel> channels = {}) {
    TessaldFixtureOptions o;
    o.LoggingChannel = Channel();
    o.FilterObjects = std::move(filters);
    o.Channels = std::move(channels);
    o.Environment = Environment();
    server_ = StartServer(o);
    if (server_ == nullptr) return false;
    server_->UseForEvpost();
    int error = 0;
    log_ = LogOpen(server_->ClientCertificate("QuilInst").c_str(), server_->ClientKey("QuilInst").c_str(),
                   EVPOST_PEM_FILES, &error);
    return log_ != nullptr;
  }
  // Waits until the table holds `count` rows of client events.
  bool WaitForRows(int count, int seconds = 60) {
    for (int i = 0; i < seconds * 10; ++i) {
      if (std::stoi("0" + cluster_.Value(db_, "SELECT count(*) FROM log WHERE eventid = 720897")) >= count)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  PgCluster& cluster_ = SharedPgCluster();
  std::string db_, user_, stored_;
  std::unique_ptr<TessaldFixture> server_;
  LogHandle log_ = nullptr;
};

constexpr uint32_t kEventID = 0x000B0001;  // 720897

std::string Num(uint32_t v) {
  char text[24];
  snprintf(text, sizeof text, "%020u", v);
  return text;
}

// Events from a client, every column compared; the server's own events carry
// their whole signatures (compared with what a test channel saw of them).
TEST_F(ChvoraServer, EventsBecomeRows) {
  ASSERT_TRUE(Start({{"Own", "TAuditFilter", {"003Own" "B " + Num(0x10000) + Num(0x1FFFF)}, {"Seen"}}},
                    {{"Seen", ""}}));
  const uint8_t three[3] = {9, 0, 200};
  std::vector<uint8_t> large(100000);
  for (size_t i = 0; i < large.size(); ++i) large[i] = uint8_t(i * 13);
  std::string long300(300, 'y');
  ASSERT_EQ(EvPostExt(log_, "Object", kEventID, 6, 42, EVPOST_SYNCHRONOUS, "\\T1\\admin", 1, "\\T1\\ORG\\bob", 2,
                      "CN", "one", "two", "three", 1, 2, 3, 4, 3, three),
            1);
  ASSERT_EQ(EvPostExt(log_, "Bare", kEventID, 7, 0, EVPOST_SYNCHRONOUS, nullptr, 0, nullptr, 0, nullptr, nullptr,
                      nullptr, nullptr, 0, 0, 0, 0, 0, nullptr),
            1);
  ASSERT_EQ(EvPostExt(log_, "Large", kEventID, 7, 0, EVPOST_SYNCHRONOUS, nullptr, 0, nullptr, 0, nullptr, nullptr,
                      nullptr, nullptr, 0, 0, 0, 1, uint32_t(large.size()), large.data()),
            1);
  ASSERT_EQ(EvPostExt(log_, long300.c_str(), kEventID, 7, 0, EVPOST_SYNCHRONOUS, nullptr, 0, nullptr, 0, nullptr,
                      "bad \xFF byte", long300.c_str(), nullptr, 0, 0, 0, 0, 0, nullptr),
            1);
  ASSERT_EQ(EvPostExt(log_, "After", kEventID, 7, 0, EVPOST_SYNCHRONOUS, nullptr, 0, nullptr, 0, nullptr, nullptr,
                      nullptr, nullptr, 0, 0, 0, 0, 0, nullptr),
            1);

  // In the order sent: within a server second by the client's second and
  // millisecond (the client's second may change while the server's does not).
  std::vector<PgRow> rows = cluster_.Query(
      db_,
      "SELECT sourceip, sessionid, component, eventid, severity, grouping, originator, originatortype, target, "
      "targettype, subtarget, text1, text2, text3, value1, value2, value3, mimetype, datasize, encode(data, 'hex'), "
      "signature, clienttimestamp > 0, servertimestamp > 0 FROM log WHERE eventid = 720897 ORDER BY servertimestamp, "
      "clienttimestamp, clientms, ctid");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], (PgRow{"2130706433", "0", "Object", "720897", "6", "42", "\\T1\\admin", "1", "\\T1\\ORG\\bob",
                            "2", "CN", "one", "two", "three", "1", "2", "3", "4", "3", "0900c8", std::nullopt, "t",
                            "t"}));
  EXPECT_EQ(rows[1], (PgRow{"2130706433", "0", "Bare", "720897", "7", "0", std::nullopt, "0", std::nullopt, "0",
                            std::nullopt, std::nullopt, std::nullopt, std::nullopt, "0", "0", "0", "0", "0",
                            std::nullopt, std::nullopt, "t", "t"}));
  EXPECT_EQ(rows[2][18], "100000");
  EXPECT_EQ(rows[2][19]->size(), 200000u);
  EXPECT_EQ(cluster_.Value(db_, "SELECT md5(data) FROM log WHERE component = 'Large'"),
            cluster_.Value(db_, "SELECT md5(string_agg(set_byte('\\x00'::bytea, 0, (i * 13) % 256), ''::bytea "
                                "ORDER BY i)) FROM generate_series(0, 99999) i"));
  EXPECT_EQ(rows[3][2], std::string(255, 'y'));
  EXPECT_EQ(rows[3][11], "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(rows[3][12], std::string(255, 'y'));
  EXPECT_EQ(rows[4][2], "After");

  // The server's own events (application 1) are signed: 2048-bit signatures,
  // whole.
  std::vector<PgRow> own = cluster_.Query(
      db_, "SELECT length(signature), length(decode(signature, 'base64')), sessionid FROM log WHERE eventid >> 16 = 1");
  ASSERT_FALSE(own.empty());
  for (const PgRow& r : own) EXPECT_EQ(r, (PgRow{"344", "256", "1"}));
  size_t compared = 0;
  for (const TestDriverCall& c : TestDriverCalls(ReadTestDriverLog(server_->ChannelLog("Seen")), "EVENT")) {
    EventHeader h = c.Header();
    if (!(h.Flags & EVF_SIGNATURE)) continue;
    uint32_t at = EVENT_PAYLOAD_OFFSET + h.ComponentLength + h.OriginatorLength + h.TargetLength +
                  h.SubTargetLength + h.Text1Length + h.Text2Length + h.Text3Length +
                  ((h.Flags & EVF_DATA) && !(h.Flags & EVF_LARGE_DATA) ? h.DataSize : 0);
    ASSERT_LE(at + h.SignatureLength, c.Record.size());
    std::string hex;
    char two[3];
    for (uint32_t i = 0; i < h.SignatureLength; ++i) snprintf(two, sizeof two, "%02x", c.Record[at + i]), hex += two;
    EXPECT_EQ(cluster_.Value(db_, "SELECT encode(decode(signature, 'base64'), 'hex') FROM log WHERE eventid = " +
                                      std::to_string(h.EventID) + " AND clientms = " + std::to_string(h.ClientMS)),
              hex);
    ++compared;
  }
  EXPECT_GT(compared, 0u);
}

// The database goes away: the event waits (message 44, clients refused) and
// is stored, in order and once each, when the server is back on its port.
TEST_F(ChvoraServer, DatabaseAwayAndBack) {
  ASSERT_TRUE(Start());
  ASSERT_EQ(EvPostExt(log_, "First", kEventID, 7, 0, EVPOST_SYNCHRONOUS, nullptr, 0, nullptr, 0, nullptr, "0",
                      nullptr, nullptr, 0, 0, 0, 0, 0, nullptr),
            1);
  ASSERT_TRUE(cluster_.Stop());
  // Once the storage has failed the server takes no more events, and may end
  // this connection: what it took is what must come.
  std::string expected = "0";
  for (int i = 1; i <= 5; ++i) {
    if (EvPostExt(log_, "Queued", kEventID, 7, 0, 0, nullptr, 0, nullptr, 0, nullptr, std::to_string(i).c_str(),
                  nullptr, nullptr, 0, 0, 0, 0, 0, nullptr) != 1)
      break;
    expected += "," + std::to_string(i);
  }
  ASSERT_NE(expected, "0");
  bool waiting = false;
  for (int i = 0; i < 300 && !waiting; ++i) {
    waiting = Contains(server_->Output(), "Event could not be logged; driver failed.");
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(waiting) << server_->Output();
  EXPECT_TRUE(Contains(server_->Output(), "Tessal Audit Oracle: OCIStmtExecute() ")) << server_->Output();
  int error = 0;
  LogHandle refused = LogOpen(server_->ClientCertificate("QuilInst").c_str(),
                              server_->ClientKey("QuilInst").c_str(), EVPOST_PEM_FILES, &error);
  EXPECT_EQ(refused, nullptr);
  if (refused) LogClose(refused);

  ASSERT_TRUE(cluster_.Start());
  ASSERT_TRUE(WaitForRows(int(expected.size() + 1) / 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(cluster_.Value(db_, "SELECT string_agg(text1, ',' ORDER BY servertimestamp, ctid) FROM log "
                                "WHERE eventid = 720897"),
            expected);
}

// One channel that is the logging channel and a filter's channel: the
// storage and notification threads insert at once, every event twice, each
// row whole.
TEST_F(ChvoraServer, LoggingChannelThatIsAlsoAFiltersChannel) {
  char id[24];
  snprintf(id, sizeof id, "%020u", kEventID);
  ASSERT_TRUE(Start({{"Mine", "TAuditFilter", {std::string("004Mine" "A ") + id}, {"Test Channel"}}}));
  const int events = 100;
  for (int i = 0; i < events; ++i)
    ASSERT_EQ(EvPostExt(log_, "Twice", kEventID, 7, 0, i + 1 == events ? EVPOST_SYNCHRONOUS : 0, nullptr, 0,
                        nullptr, 0, nullptr, std::to_string(i).c_str(), nullptr, nullptr, uint32_t(i), 0, 0, 0, 0,
                        nullptr),
              1);
  ASSERT_TRUE(WaitForRows(2 * events));
  EXPECT_EQ(cluster_.Value(db_, "SELECT count(*) FROM (SELECT text1 FROM log WHERE eventid = 720897 AND "
                                "text1 = value1::text GROUP BY text1 HAVING count(*) = 2) t"),
            std::to_string(events));
}

// A channel that cannot create its table fails Init at once; the logging
// channel stores event 0x10007 with the driver's text.
TEST_F(ChvoraServer, ChannelWithoutTableFailsInit) {
  cluster_.Query(db_, "ALTER DATABASE " + db_ + " OWNER TO " + PgCluster::kAdmin +
                          "; REVOKE CREATE ON SCHEMA public FROM PUBLIC");
  TessaldFixtureOptions o;
  o.Environment = Environment();
  o.Channels = {Channel("log", "Database")};
  server_ = TessaldFixture::Prepare(o);
  ASSERT_NE(server_, nullptr);
  ASSERT_TRUE(server_->StartProcess()) << server_->Output();
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    for (const TestDriverCall& c : server_->StoredEvents())
      if (c.Header().EventID == 0x10007 &&
          std::string(c.Data.begin(), c.Data.end()).find("relation \"log\" does not exist") != std::string::npos)
        seen = true;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(Contains(server_->Output(), "Tessal Audit Oracle: Create table permission denied for schema public"))
      << server_->Output();
}

}  // namespace
