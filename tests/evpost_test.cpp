// libevpost and the evpost command against a real tessald: every part and
// 100 KB of data reach the logging channel exactly, synchronous submission,
// credentials as files and as texts, and the refusals a client can meet.
#include <fstream>
#include <sstream>

#include "e2e.h"
#include "evpost.h"
#include "taudit/eventwire.h"
#include "taudit/testenv.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Evpost : public ::testing::Test {
 protected:
  void SetUp() override {
    TessaldFixtureOptions o;
    o.DriverArguments = "maxdata=1048576";  // the logging channel takes the whole data
    server_ = StartServer(o);
    ASSERT_NE(server_, nullptr);
    server_->UseForEvpost();
    cert_ = server_->ClientCertificate("QuilInst");
    key_ = server_->ClientKey("QuilInst");
  }
  std::unique_ptr<TessaldFixture> server_;
  std::string cert_, key_;
};

// The parts of one stored event, by its length words, in payload order.
struct Parts {
  std::string component, originator, target, subtarget, text1, text2, text3;
};
Parts StoredParts(const TestDriverCall& e) {
  EventHeader h = e.Header();
  Parts p;
  uint32_t at = 0;
  auto take = [&](uint32_t flag, uint32_t length, std::string* out) {
    if (flag && !(h.Flags & flag)) return;
    *out = e.PayloadText(at, length);
    at += length;
  };
  take(0, h.ComponentLength, &p.component);
  take(EVF_ORIGINATOR, h.OriginatorLength, &p.originator);
  take(EVF_TARGET, h.TargetLength, &p.target);
  take(EVF_SUBTARGET, h.SubTargetLength, &p.subtarget);
  take(EVF_TEXT1, h.Text1Length, &p.text1);
  take(EVF_TEXT2, h.Text2Length, &p.text2);
  take(EVF_TEXT3, h.Text3Length, &p.text3);
  return p;
}

TEST_F(Evpost, EventWithEveryPartArrivesExactly) {
  int error = -1;
  LogHandle h = LogOpen(cert_.c_str(), key_.c_str(), EVPOST_PEM_FILES, &error);
  ASSERT_NE(h, nullptr) << error;
  const char data[] = "\x01\x02\x00\x03raw";
  ASSERT_EQ(EvPostExt(h, "Object", 0x000B0001, 7, 42, EVPOST_SYNCHRONOUS, "\\T1\\admin", 1, "\\T1\\ORG\\bob", 1,
                      "CN", "text one", "text two", "text three", 11, 22, 33, 5, sizeof data - 1, data),
            1);
  LogClose(h);
  auto events = server_->ClientEvents();
  ASSERT_EQ(events.size(), 1u);
  EventHeader e = events[0].Header();
  EXPECT_EQ(e.Flags, uint32_t(EVF_ORIGINATOR | EVF_TARGET | EVF_SUBTARGET | EVF_TEXT1 | EVF_TEXT2 | EVF_TEXT3 |
                              EVF_DATA | EVF_SYNCHRONOUS));
  EXPECT_EQ(e.EventID, 0x000B0001u);
  EXPECT_EQ(e.Severity, 7u);
  EXPECT_EQ(e.Grouping, 42u);
  EXPECT_EQ(e.Value1, 11u);
  EXPECT_EQ(e.Value2, 22u);
  EXPECT_EQ(e.Value3, 33u);
  EXPECT_EQ(e.MIMEType, 5u);
  EXPECT_EQ(e.OriginatorType, 1u);
  EXPECT_EQ(e.TargetType, 1u);
  EXPECT_EQ(e.DataSize, sizeof data - 1);
  Parts p = StoredParts(events[0]);
  EXPECT_EQ(p.component, "Object");
  EXPECT_EQ(p.originator, "\\T1\\admin");
  EXPECT_EQ(p.target, "\\T1\\ORG\\bob");
  EXPECT_EQ(p.subtarget, "CN");
  EXPECT_EQ(p.text1, "text one");
  EXPECT_EQ(p.text2, "text two");
  EXPECT_EQ(p.text3, "text three");
  EXPECT_EQ(std::string(events[0].Data.begin(), events[0].Data.end()), std::string(data, sizeof data - 1));
}

TEST_F(Evpost, HundredKilobytesOfDataTravelAsLargeData) {
  LogHandle h = LogOpen(cert_.c_str(), key_.c_str(), EVPOST_PEM_FILES, nullptr);
  ASSERT_NE(h, nullptr);
  std::string data;
  for (int i = 0; i < 100 * 1024; ++i) data.push_back(char(i % 251));
  ASSERT_EQ(EvPostExt(h, "Attribute", 0x000B0006, 7, 0, 0, nullptr, 0, "\\T1\\x", 1, nullptr, nullptr, nullptr,
                      nullptr, 0, 0, 0, 0, uint32_t(data.size()), data.data()),
            1);
  LogClose(h);
  ASSERT_TRUE(server_->WaitForClientEvents(1));
  auto e = server_->ClientEvents()[0];
  EXPECT_EQ(e.Header().Flags & (EVF_DATA | EVF_LARGE_DATA), uint32_t(EVF_DATA | EVF_LARGE_DATA));
  EXPECT_EQ(e.DataSize, data.size());
  EXPECT_TRUE(std::string(e.Data.begin(), e.Data.end()) == data);
}

TEST_F(Evpost, DataThatFitsTheRecordStaysInline) {
  LogHandle h = LogOpen(cert_.c_str(), key_.c_str(), EVPOST_PEM_FILES, nullptr);
  ASSERT_NE(h, nullptr);
  // Component "C" (2 bytes) and 5042 bytes of data fill the 5044 bytes exactly.
  std::string data(5042, 'd');
  ASSERT_EQ(EvPostExt(h, "C", 0x000B0006, 7, 0, EVPOST_SYNCHRONOUS, nullptr, 0, nullptr, 0, nullptr, nullptr,
                      nullptr, nullptr, 0, 0, 0, 0, uint32_t(data.size()), data.data()),
            1);
  data.push_back('e');
  ASSERT_EQ(EvPostExt(h, "C", 0x000B0006, 7, 0, EVPOST_SYNCHRONOUS, nullptr, 0, nullptr, 0, nullptr, nullptr,
                      nullptr, nullptr, 0, 0, 0, 0, uint32_t(data.size()), data.data()),
            1);
  LogClose(h);
  auto events = server_->ClientEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Header().Flags & EVF_LARGE_DATA, 0u);
  EXPECT_EQ(events[1].Header().Flags & EVF_LARGE_DATA, uint32_t(EVF_LARGE_DATA));
  EXPECT_TRUE(std::string(events[1].Data.begin(), events[1].Data.end()) == data);
}

TEST_F(Evpost, CredentialsAsPemTexts) {
  std::string cert = ReadFile(cert_), key = ReadFile(key_);
  int error = -1;
  LogHandle h = LogOpen(cert.c_str(), key.c_str(), EVPOST_PEM_TEXTS, &error);
  ASSERT_NE(h, nullptr) << error;
  EXPECT_EQ(EvPostExt(h, "Misc", 0x000B0011, 7, 0, EVPOST_SYNCHRONOUS, nullptr, 0, nullptr, 0, nullptr, nullptr,
                      nullptr, nullptr, 0, 0, 0, 0, 0, nullptr),
            1);
  EXPECT_EQ(LogClose(h), 1);
  EXPECT_EQ(server_->ClientEvents().size(), 1u);
}

TEST_F(Evpost, OpenFailuresReportTheirError) {
  struct Case {
    const char* why;
    std::string cert, key, ca;
    int error;
  } cases[] = {
      {"missing certificate file", "/nonexistent.pem", key_, "", EVPOST_ERR_CREDENTIALS},
      {"key of another certificate", cert_, server_->ClientKey("PellanInst"), "", EVPOST_ERR_CREDENTIALS},
      {"certificate naming no application", server_->ClientCertificate("Stranger"), server_->ClientKey("Stranger"),
       "", EVPOST_ERR_REFUSED},
      {"server not issued by the trusted CA", cert_, key_, server_->ForeignCertificate(), EVPOST_ERR_TLS},
  };
  for (const Case& k : cases) {
    if (!k.ca.empty()) setenv("TAUDIT_LOG_CA", k.ca.c_str(), 1);
    int error = 0;
    EXPECT_EQ(LogOpen(k.cert.c_str(), k.key.c_str(), EVPOST_PEM_FILES, &error), nullptr) << k.why;
    EXPECT_EQ(error, k.error) << k.why;
    server_->UseForEvpost();
  }
  int error = 0;
  EXPECT_EQ(LogOpen(nullptr, key_.c_str(), EVPOST_PEM_FILES, &error), nullptr);
  EXPECT_EQ(error, EVPOST_ERR_ARGUMENT);
}

TEST_F(Evpost, CommandSubmitsEvents) {
  std::string dataFile = server_->Dir() + "/payload.bin";
  std::string data(100 * 1024, 'z');
  std::ofstream(dataFile, std::ios::binary) << data;
  std::vector<std::string> env = server_->EvpostEnvironment();
  std::string output;
  int status = TessaldFixture::Run({taudit_test::BinDir() + "/evpost", "-cert", cert_, "-key", key_,
                                    "-component", "Cli", "-id", "0x000B0002", "-text1", "from the command",
                                    "-value1", "9", "-data-file", dataFile, "-sync", "-count", "2"},
                                   env, &output);
  EXPECT_EQ(status, 0) << output;
  auto events = server_->ClientEvents();
  ASSERT_EQ(events.size(), 2u);
  Parts p = StoredParts(events[1]);
  EXPECT_EQ(p.component, "Cli");
  EXPECT_EQ(p.text1, "from the command");
  EXPECT_EQ(events[1].Header().EventID, 0x000B0002u);
  EXPECT_EQ(events[1].Header().Value1, 9u);
  EXPECT_TRUE(std::string(events[1].Data.begin(), events[1].Data.end()) == data);
}

TEST_F(Evpost, SubmissionToAVanishedServerFailsWithoutHanging) {
  LogHandle h = LogOpen(cert_.c_str(), key_.c_str(), EVPOST_PEM_FILES, nullptr);
  ASSERT_NE(h, nullptr);
  server_->Kill();
  EXPECT_EQ(EvPostExt(h, "Lost", 0x000B0001, 7, 0, EVPOST_SYNCHRONOUS, nullptr, 0, nullptr, 0, nullptr, nullptr,
                      nullptr, nullptr, 0, 0, 0, 0, 0, nullptr),
            0);
  LogClose(h);
}

}  // namespace
