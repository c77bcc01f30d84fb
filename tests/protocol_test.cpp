// LogProtocol against a real tessald, byte for byte: the greeting, the
// first-phase commands and logins, the second-phase requests and the event
// reception up to the logging channel.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "e2e.h"
#include "taudit/eventwire.h"
#include "taudit/logprotocol.h"

namespace {

class Protocol : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TessaldFixtureOptions o;
    o.Applications = {{"Quillon Instrumentation", "QuilInst", "", {}},
                      {"ChallengeApp", "ChallengeApp", "sesame", {{"TAuditAppSchemaEn", {"0001 first line", "0002 second"}}}},
                      {"NoCredentials", "NoCredentials", "", {}},
                      {"Long", std::string(63, 'L'), "", {}}};
    o.DriverArguments = "maxdata=1048576";
    server_ = TessaldFixture::Start(o).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr); }
  uint16_t Port() { return server_->Port(); }
  static TessaldFixture* server_;
};
TessaldFixture* Protocol::server_ = nullptr;

TEST_F(Protocol, GreetingIsMarkLengthAndTextWithTheChallenge) {
  RawClient c;
  ASSERT_TRUE(c.Connect(Port()));
  std::string head, text;
  ASSERT_TRUE(c.Read(2, &head));
  EXPECT_EQ(head[0], 1);
  ASSERT_TRUE(c.Read(uint8_t(head[1]), &text));
  EXPECT_TRUE(std::regex_match(text, std::regex("Tessal Audit Linux \\[[1-9a-f][0-9a-f]{0,7}:1\\]\r\n|"
                                                "Tessal Audit Linux \\[0:1\\]\r\n")))
      << text;
  EXPECT_TRUE(c.Silent(100));
}

TEST_F(Protocol, FirstPhaseViolationsCloseWithoutReply) {
  struct Case {
    const char* why;
    std::string bytes;
  } cases[] = {
      {"unknown command", "Z"},
      {"name length 769", std::string("A\x01\x01\x03\x00\x00", 6)},
      {"secret length 769", std::string("A\x01\x01\x00\x00\x00" "a" "\x01\x03\x00\x00", 11)},
      {"language code that is not two letters", "G1%"},
      {"request word before login", std::string("C\0\0\0\0\0\0\0", 8)},
  };
  for (const Case& k : cases) {
    RawClient c;
    ASSERT_TRUE(Greeted(c, Port())) << k.why;
    ASSERT_TRUE(c.Send(k.bytes)) << k.why;
    EXPECT_TRUE(c.ExpectClosed()) << k.why;
  }
}

TEST_F(Protocol, DirectoryPasswordLogin) {
  RawClient good, bad;
  ASSERT_TRUE(Greeted(good, Port()));
  EXPECT_EQ(good.Login(LOGP_MODE_PASSWORD, server_->LoggingServerDN(), server_->ServerPassword()), 1);
  EXPECT_TRUE(good.Silent(100));
  ASSERT_TRUE(Greeted(bad, Port()));
  EXPECT_EQ(bad.Login(LOGP_MODE_PASSWORD, server_->LoggingServerDN(), "wrong"), 2);
  EXPECT_TRUE(bad.ExpectClosed());
}

TEST_F(Protocol, ChallengeLoginAnswers) {
  struct Case {
    const char* why;
    std::string application, credentials;
    bool upper;
    int reply;
  } cases[] = {
      {"right digest", "ChallengeApp", "sesame", false, 1},
      {"name in another letter case", "challengeapp", "sesame", false, 1},
      {"wrong credentials", "ChallengeApp", "open", false, 2},
      {"digest in upper case", "ChallengeApp", "sesame", true, 2},
      {"application not configured", "Nobody", "sesame", false, 2},
      {"application without credentials", "NoCredentials", "", false, 2},
  };
  for (const Case& k : cases) {
    RawClient c;
    std::string challenge;
    ASSERT_TRUE(Greeted(c, Port(), &challenge)) << k.why;
    char hex[33];
    ChallengeResponse(challenge, k.credentials, hex);
    std::string secret = hex;
    if (k.upper)
      for (char& ch : secret) ch = char(toupper(ch));
    EXPECT_EQ(c.Login(LOGP_MODE_CHALLENGE, k.application, secret), k.reply) << k.why;
    if (k.reply == 2) {
      EXPECT_TRUE(c.ExpectClosed()) << k.why;
    }
  }
}

TEST_F(Protocol, TLSLoginByClientCertificate) {
  struct Case {
    const char* why;
    std::string cert, key;
    int reply;  // through TLS after the handshake; -1: none (refused on the plain side)
  } cases[] = {
      {"certificate naming QuilInst", server_->ClientCertificate("QuilInst"), server_->ClientKey("QuilInst"), 1},
      {"name in another letter case", server_->ClientCertificate("quilinst"), server_->ClientKey("quilinst"), 1},
      {"application not configured", server_->ClientCertificate("Stranger"), server_->ClientKey("Stranger"), -1},
      {"no identifier extension", server_->ClientCertificate(""), server_->ClientKey(""), -1},
      {"identifier of 64 characters (its first 63 are configured)", server_->ClientCertificate(std::string(64, 'L')),
       server_->ClientKey(std::string(64, 'L')), -1},
      {"certificate of another CA", server_->ForeignCertificate(), server_->ForeignKey(), -1},
      {"issued by an intermediate CA of the server's CA", server_->IntermediateChain(),
       server_->IntermediateChainKey(), -1},
      {"no certificate at all", "", "", -1},
  };
  for (const Case& k : cases) {
    RawClient c;
    ASSERT_TRUE(Greeted(c, Port())) << k.why;
    ASSERT_TRUE(c.SendByte(LOGP_TLS_LOGIN)) << k.why;
    ASSERT_EQ(c.ReadByte(), 1) << k.why;
    bool shaken = c.StartTLS(k.cert, k.key, server_->CACertificate());
    if (k.reply == 1) {
      ASSERT_TRUE(shaken) << k.why;
      EXPECT_EQ(c.ReadByte(), 1) << k.why;
      // Logged in: 'C' works through TLS.
      ASSERT_TRUE(c.SendRequest(LOGP_REQ_CACHE_SETTINGS, 0));
      std::string settings;
      EXPECT_TRUE(c.Read(LOGP_CACHE_SETTINGS_BYTES, &settings)) << k.why;
      continue;
    }
    // Refused: the server answers 2 on the plain socket, which no TLS read
    // accepts, and closes. (With TLS 1.3 the client's side of the handshake
    // ends before the server has judged the certificate.)
    if (shaken) {
      EXPECT_NE(c.ReadByte(2000), 1) << k.why;
    }
    c.DropTLS();
    std::string rest;
    EXPECT_TRUE(c.ExpectClosed(10000, &rest)) << k.why;
  }
}

TEST_F(Protocol, TLSOlderThan12IsRefused) {
  RawClient c;
  ASSERT_TRUE(Greeted(c, Port()));
  ASSERT_TRUE(c.SendByte(LOGP_TLS_LOGIN));
  ASSERT_EQ(c.ReadByte(), 1);
  EXPECT_FALSE(c.StartTLS(server_->ClientCertificate("QuilInst"), server_->ClientKey("QuilInst"),
                          server_->CACertificate(), TLS1_1_VERSION));
  std::string rest;
  EXPECT_TRUE(c.ExpectClosed(10000, &rest));
}

TEST_F(Protocol, ReturnToPlainAndBackInTheSecondPhase) {
  RawClient c;
  ASSERT_TRUE(Greeted(c, Port()));
  ASSERT_TRUE(c.SendByte(LOGP_TO_PLAIN));
  EXPECT_EQ(c.ReadByte(), 1);
  ASSERT_TRUE(c.SendByte(LOGP_TLS_LOGIN));
  ASSERT_EQ(c.ReadByte(), 1);
  ASSERT_TRUE(c.StartTLS(server_->ClientCertificate("QuilInst"), server_->ClientKey("QuilInst"), server_->CACertificate()));
  ASSERT_EQ(c.ReadByte(), 1);
  ASSERT_TRUE(c.SendRequest(LOGP_REQ_TO_PLAIN, 0));
  c.DropTLS();
  EXPECT_EQ(c.ReadByte(), 1);
  ASSERT_TRUE(c.SendRequest(LOGP_REQ_CACHE_SETTINGS, 0));
  std::string settings;
  EXPECT_TRUE(c.Read(LOGP_CACHE_SETTINGS_BYTES, &settings));
}

TEST_F(Protocol, SchemaQuery) {
  RawClient product;
  ASSERT_TRUE(Greeted(product, Port()));
  ASSERT_TRUE(product.Send("GEg"));
  std::string text;
  EXPECT_TRUE(product.ExpectClosed(10000, &text));
  EXPECT_EQ(text, "\r\nTessal Audit\r\n");

  RawClient c;
  ASSERT_TRUE(Greeted(c, Port()));
  ASSERT_TRUE(c.Send("Gxx"));
  // No application has texts in "Xx" but one has English texts, which stand in.
  std::string expected = "0001 first line\r\n0002 second\r\n\r\n+-++++\r\n";
  ASSERT_TRUE(c.Read(expected.size(), &text));
  EXPECT_EQ(text, expected);
  // The connection goes on: another command is read.
  ASSERT_TRUE(c.SendByte(LOGP_TO_PLAIN));
  EXPECT_EQ(c.ReadByte(), 1);
}

TEST_F(Protocol, SchemaQueryWithoutAnyTextsSendsOnlyTheEnd) {
  TessaldFixtureOptions o;
  auto f = StartServer(o);
  ASSERT_NE(f, nullptr);
  RawClient c;
  ASSERT_TRUE(Greeted(c, f->Port()));
  ASSERT_TRUE(c.Send("GDe"));
  std::string text;
  ASSERT_TRUE(c.Read(10, &text));
  EXPECT_EQ(text, "\r\n+-++++\r\n");
  EXPECT_TRUE(c.Silent(100));
}

TEST_F(Protocol, CacheSettingsAreThe76Bytes) {
  RawClient c;
  ASSERT_TRUE(LoggedIn(c, Port()));
  ASSERT_TRUE(c.SendRequest(LOGP_REQ_CACHE_SETTINGS, 0));
  std::string got;
  ASSERT_TRUE(c.Read(76, &got));
  std::string expected("LogCacheDir=\r\nLogCachePort=288\r\nLogCacheSecure=");
  expected.push_back('\0');
  expected += "\r\nLogReconnectInterval=600\r\n";
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(c.Silent(100));
}

TEST_F(Protocol, MonitorRequestsOfAClientWithoutMonitors) {
  RawClient c;
  ASSERT_TRUE(LoggedIn(c, Port()));
  std::string got;
  ASSERT_TRUE(c.SendRequest(LOGP_REQ_MONITOR_REPORT, 0));
  ASSERT_TRUE(c.Read(4, &got));
  EXPECT_EQ(got, std::string(4, '\0'));
  ASSERT_TRUE(c.SendRequest(LOGP_REQ_REMOVE_MONITOR, 0x10001));
  EXPECT_EQ(c.ReadByte(), 2);
  ASSERT_TRUE(c.SendRequest(LOGP_REQ_REMOVE_ALL_MONITORS, 0));
  EXPECT_EQ(c.ReadByte(), 1);
  ASSERT_TRUE(c.SendRequest(LOGP_REQ_WAIT_MODE, 0));
  EXPECT_TRUE(c.Silent(100));
}

TEST_F(Protocol, UnknownRequestWordsClose) {
  for (uint32_t command : {0x143u, 0x41u, 0u, 0x56000000u}) {
    RawClient c;
    ASSERT_TRUE(LoggedIn(c, Port()));
    ASSERT_TRUE(c.SendRequest(command, 0));
    EXPECT_TRUE(c.ExpectClosed()) << command;
  }
}

// Event requests that must end the connection without a reply and without an event.
TEST_F(Protocol, MalformedEventsClose) {
  EventHeader emptyText = ComponentOnly(6);
  emptyText.Flags = EVF_TEXT1;
  EventHeader tooLong = ComponentOnly(6);
  tooLong.Flags = EVF_TEXT1;
  tooLong.Text1Length = 10;
  EventHeader hugeLarge = ComponentOnly(6);
  hugeLarge.Flags = EVF_DATA | EVF_LARGE_DATA;
  hugeLarge.DataSize = (16u << 20) + 1;
  EventHeader wrapping = ComponentOnly(0xFFFFFFFFu);
  wrapping.Flags = EVF_TEXT1;
  wrapping.Text1Length = 7;
  struct Case {
    const char* why;
    std::string bytes;
  } cases[] = {
      {"'E' argument 40 (smaller than its header)", std::string("E\0\0\0\x28\0\0\0", 8)},
      {"'V' argument 91", std::string("V\0\0\0\x5b\0\0\0", 8)},
      {"parts longer than the payload", EventRequest(LOGP_REQ_EVENT, tooLong, "Comp1\0abc", "", 0)},
      {"present text of length 0", EventRequest(LOGP_REQ_EVENT, emptyText, std::string("Comp1\0", 6))},
      {"payload of 5045 bytes", EventRequest(LOGP_REQ_EVENT, ComponentOnly(5045), std::string(5045, 'p'))},
      {"LargeData above the limit", EventRequest(LOGP_REQ_EVENT, hugeLarge, std::string("Comp1\0", 6), "", hugeLarge.DataSize)},
      {"lengths that wrap in 32 bits", EventRequest(LOGP_REQ_EVENT, wrapping, std::string("Comp1\0", 6))},
  };
  size_t before = server_->ClientEvents().size();
  for (const Case& k : cases) {
    RawClient c;
    ASSERT_TRUE(LoggedIn(c, Port())) << k.why;
    ASSERT_TRUE(c.Send(k.bytes)) << k.why;
    EXPECT_TRUE(c.ExpectClosed()) << k.why;
  }
  // Nothing of them was stored: a good event after them is the next one.
  RawClient c;
  ASSERT_TRUE(LoggedIn(c, Port()));
  EventHeader sync = ComponentOnly(6);
  sync.Flags = EVF_SYNCHRONOUS;
  ASSERT_TRUE(c.Send(EventRequest(LOGP_REQ_EVENT, sync, std::string("After\0", 6))));
  EXPECT_EQ(c.ReadByte(), 1);
  auto events = server_->ClientEvents();
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.back().PayloadText(0, 6), "After");
}

TEST_F(Protocol, ShortEventHasOnlyItsComponentAndZeroLongWords) {
  RawClient c;
  ASSERT_TRUE(LoggedIn(c, Port()));
  // A long event first, so that the block that is reused held other words.
  EventHeader full = ComponentOnly(6);
  full.Flags = EVF_ORIGINATOR;
  full.OriginatorLength = 3;
  full.Value3 = 0x33333333;
  full.SessionID = 0x44444444;
  size_t before = server_->ClientEvents().size();
  ASSERT_TRUE(c.Send(EventRequest(LOGP_REQ_EVENT, full, std::string("First\0or\0", 9))));
  ASSERT_TRUE(c.Send(EventRequest(LOGP_REQ_SHORT_EVENT, ComponentOnly(6), std::string("Short\0", 6))));
  EXPECT_TRUE(c.Silent(200));  // no reply to an asynchronous event
  ASSERT_TRUE(server_->WaitForClientEvents(before + 2));
  TestDriverCall e = server_->ClientEvents()[before + 1];
  EventHeader h = e.Header();
  EXPECT_EQ(h.Flags, 0u);
  EXPECT_EQ(h.ComponentLength, 6u);
  EXPECT_EQ(e.PayloadText(0, 6), "Short");
  for (size_t offset = 56; offset <= 88; offset += 4) EXPECT_EQ(LoadLE32(&e.Record[offset]), 0u) << offset;
  EXPECT_EQ(LoadLE32(&e.Record[5140]), 0x7F000001u);  // SourceIP of 127.0.0.1
}

TEST_F(Protocol, PayloadOf5044BytesIsAccepted) {
  RawClient c;
  ASSERT_TRUE(LoggedIn(c, Port()));
  EventHeader h = ComponentOnly(5044);
  h.Flags = EVF_SYNCHRONOUS;
  h.SourceIPOverride = 0x0A010203;
  std::string payload(5043, 'c');
  payload.push_back('\0');
  size_t before = server_->ClientEvents().size();
  ASSERT_TRUE(c.Send(EventRequest(LOGP_REQ_EVENT, h, payload)));
  EXPECT_EQ(c.ReadByte(), 1);
  auto events = server_->ClientEvents();
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_TRUE(events.back().PayloadText(0, 5044) == std::string(5043, 'c'));
  EXPECT_EQ(LoadLE32(&events.back().Record[5140]), 0x0A010203u);
}

TEST_F(Protocol, TextWithoutItsNulIsTerminatedInPlace) {
  RawClient c;
  ASSERT_TRUE(LoggedIn(c, Port()));
  EventHeader h = ComponentOnly(4);
  h.Flags = EVF_SYNCHRONOUS | EVF_TEXT1;
  h.Text1Length = 3;
  size_t before = server_->ClientEvents().size();
  ASSERT_TRUE(c.Send(EventRequest(LOGP_REQ_EVENT, h, "CompXYZ")));
  EXPECT_EQ(c.ReadByte(), 1);
  auto events = server_->ClientEvents();
  ASSERT_EQ(events.size(), before + 1);
  const auto& r = events.back().Record;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[92]), 7), std::string("Com\0XY\0", 7));
}

TEST_F(Protocol, LargeDataTravelsAfterThePayload) {
  RawClient c;
  ASSERT_TRUE(LoggedIn(c, Port()));
  EventHeader h = ComponentOnly(6);
  h.Flags = EVF_SYNCHRONOUS | EVF_DATA | EVF_LARGE_DATA;
  std::string data;
  for (int i = 0; i < 100000; ++i) data.push_back(char(i * 7));
  h.DataSize = uint32_t(data.size());
  size_t before = server_->ClientEvents().size();
  ASSERT_TRUE(c.Send(EventRequest(LOGP_REQ_EVENT, h, std::string("Large\0", 6), data)));
  EXPECT_EQ(c.ReadByte(), 1);
  auto events = server_->ClientEvents();
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.back().DataSize, data.size());
  EXPECT_TRUE(std::string(events.back().Data.begin(), events.back().Data.end()) == data);
}

TEST_F(Protocol, SynchronousEventIsAcknowledgedOnlyOnceStored) {
  // The channel waits while the gate file exists.
  char pattern[] = "/tmp/tessald-gate-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string gate = std::string(pattern) + "/gate";
  TessaldFixtureOptions blocked;
  blocked.DriverArguments = "block=" + gate;
  auto f = StartServer(blocked);
  ASSERT_NE(f, nullptr);
  RawClient c;
  ASSERT_TRUE(LoggedIn(c, f->Port()));
  { int fd = open(gate.c_str(), O_CREAT | O_WRONLY, 0600); close(fd); }
  EventHeader h = ComponentOnly(6);
  h.Flags = EVF_SYNCHRONOUS;
  size_t before = f->ClientEvents().size();
  ASSERT_TRUE(c.Send(EventRequest(LOGP_REQ_EVENT, h, std::string("Synch\0", 6))));
  EXPECT_TRUE(c.Silent(1000));
  EXPECT_EQ(f->ClientEvents().size(), before);
  unlink(gate.c_str());
  EXPECT_EQ(c.ReadByte(), 1);
  EXPECT_EQ(f->ClientEvents().size(), before + 1);
  EXPECT_TRUE(c.Silent(100));
  rmdir(pattern);
}

// One deadline from the accept to the login, whatever the client does
// meanwhile (60 s unless TAUDIT_FIRST_PHASE_DEADLINE says otherwise; the
// default is pinned by FirstPhaseSettings in the server's unit tests): a
// client that sends nothing and one whose TLS handshake never completes are
// both closed once it has passed, never before, and long before the
// 60-second wait for a single receive would end them.
TEST_F(Protocol, FirstPhaseIncludingTheHandshakeEndsAtTheDeadline) {
  constexpr int kDeadlineSeconds = 4;  // room for the greetings and the 'T' on a loaded machine
  TessaldFixtureOptions o;
  o.Environment = {"TAUDIT_FIRST_PHASE_DEADLINE=" + std::to_string(kDeadlineSeconds)};
  auto f = StartServer(o);
  ASSERT_NE(f, nullptr);
  // Both are accepted after this instant, so neither deadline passes before
  // it plus the setting.
  auto opened = std::chrono::steady_clock::now();
  RawClient idle, handshake;
  ASSERT_TRUE(Greeted(idle, f->Port()));
  ASSERT_TRUE(Greeted(handshake, f->Port()));
  ASSERT_TRUE(handshake.SendByte(LOGP_TLS_LOGIN));
  ASSERT_EQ(handshake.ReadByte(), 1);
  ASSERT_TRUE(handshake.Send("\x16\x03\x01", 3));  // a handshake record that never completes
  auto closedAfter = [&opened] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened);
  };
  std::chrono::milliseconds idleClosed{0};
  std::thread waiter([&] {
    EXPECT_TRUE(idle.ExpectClosed(40000));
    idleClosed = closedAfter();
  });
  std::string refusal;  // a TLS alert and the plain refusal may precede the close
  EXPECT_TRUE(handshake.ExpectClosed(40000, &refusal));
  std::chrono::milliseconds handshakeClosed = closedAfter();
  waiter.join();
  // The server counts whole milliseconds: a few of them of slack.
  EXPECT_GE(idleClosed.count(), kDeadlineSeconds * 1000 - 20);
  EXPECT_GE(handshakeClosed.count(), kDeadlineSeconds * 1000 - 20);
}

}  // namespace

// Events that arrive back to back, many in one receive: each is stored once,
// in the order sent, and a synchronous event after them is acknowledged only
// when all of them are stored.
TEST_F(Protocol, BackToBackEventsAreStoredInOrder) {
  RawClient c;
  ASSERT_TRUE(LoggedIn(c, Port()));
  std::string burst;
  constexpr int kEvents = 300;  // several input buffers' worth
  for (int i = 0; i < kEvents; ++i) {
    EventHeader h = ComponentOnly(6);
    h.Value1 = uint32_t(i);
    if (i == kEvents - 1) h.Flags = EVF_SYNCHRONOUS;
    burst += EventRequest(LOGP_REQ_EVENT, h, std::string("Burst\0", 6));
  }
  size_t before = server_->ClientEvents().size();
  ASSERT_TRUE(c.Send(burst));
  EXPECT_EQ(c.ReadByte(), 1);
  auto events = server_->ClientEvents();
  ASSERT_EQ(events.size(), before + kEvents);
  for (int i = 0; i < kEvents; ++i) EXPECT_EQ(events[before + i].Header().Value1, uint32_t(i)) << i;
}

// Good events followed in the same receive by one that fails its checks:
// the connection closes, the good ones are stored all the same.
TEST_F(Protocol, EventsBeforeAMalformedOneAreKept) {
  RawClient c;
  ASSERT_TRUE(LoggedIn(c, Port()));
  std::string bytes;
  for (int i = 0; i < 5; ++i) {
    EventHeader h = ComponentOnly(6);
    h.Value1 = uint32_t(100 + i);
    bytes += EventRequest(LOGP_REQ_EVENT, h, std::string("Kept.\0", 6));
  }
  bytes += EventRequest(LOGP_REQ_EVENT, ComponentOnly(5045), std::string(5045, 'p'));
  size_t before = server_->ClientEvents().size();
  ASSERT_TRUE(c.Send(bytes));
  EXPECT_TRUE(c.ExpectClosed());
  ASSERT_TRUE(server_->WaitForClientEvents(before + 5));
  auto events = server_->ClientEvents();
  ASSERT_EQ(events.size(), before + 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(events[before + i].Header().Value1, uint32_t(100 + i));
}
