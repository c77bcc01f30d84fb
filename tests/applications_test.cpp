// The logging applications a real tessald loads: the configuration events it
// raises for containers and objects, and who may then log in.
#include "e2e.h"
#include "taudit/logprotocol.h"

namespace {

struct ServerEvent {
  uint32_t id, value1;
  std::string text1;
};

std::vector<ServerEvent> ConfigurationEvents(const TessaldFixture& f) {
  std::vector<ServerEvent> events;
  for (const TestDriverCall& c : f.StoredEvents()) {
    EventHeader h = c.Header();
    if (h.EventID < 0x10003 || h.EventID > 0x10005) continue;
    events.push_back({h.EventID, h.Value1, c.PayloadText(h.ComponentLength, h.Text1Length)});
  }
  return events;
}

TEST(Applications, LoadRaisesAnEventPerContainerAndObject) {
  TessaldFixtureOptions o;
  o.Applications = {{"No Name", "", "", {}},
                    {"Quillon Instrumentation", "QuilInst", "", {}},
                    {"Switched Off", "PellanInst", "", {{"TAuditDisabled", {"1"}}}}};
  auto f = StartServer(o);
  ASSERT_NE(f, nullptr);
  std::string apps = "\\T1\\Logging Services\\Applications";
  std::vector<ServerEvent> expected = {
      {0x10003, 1, apps},
      {0x10004, 1, apps + "\\No Name"},
      {0x10005, 0, apps + "\\No Name"},
      {0x10004, 1, apps + "\\Quillon Instrumentation"},
      {0x10004, 0, apps + "\\Switched Off"},
  };
  std::vector<ServerEvent> got;
  for (int i = 0; i < 200 && got.size() < expected.size(); ++i) {
    got = ConfigurationEvents(*f);
    if (got.size() < expected.size()) usleep(20000);
  }
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got[i].id, expected[i].id) << i;
    EXPECT_EQ(got[i].value1, expected[i].value1) << i;
    EXPECT_EQ(got[i].text1, expected[i].text1) << i;
  }
  // Only the loaded application may log in with its certificate.
  for (auto [identifier, reply] : {std::pair<std::string, int>{"QuilInst", 1}, {"PellanInst", -1}}) {
    RawClient c;
    ASSERT_TRUE(Greeted(c, f->Port()));
    ASSERT_TRUE(c.SendByte(LOGP_TLS_LOGIN));
    ASSERT_EQ(c.ReadByte(), 1);
    bool shaken = c.StartTLS(f->ClientCertificate(identifier), f->ClientKey(identifier), f->CACertificate());
    EXPECT_EQ(shaken ? c.ReadByte(2000) : -1, reply) << identifier;
  }
}

TEST(Applications, DisabledContainerContributesNone) {
  TessaldFixtureOptions o;
  o.ApplicationContainerDisabled = true;
  auto f = StartServer(o);
  ASSERT_NE(f, nullptr);
  std::vector<ServerEvent> got;
  for (int i = 0; i < 200 && got.empty(); ++i) {
    got = ConfigurationEvents(*f);
    if (got.empty()) usleep(20000);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 0x10003u);
  EXPECT_EQ(got[0].value1, 0u);
  RawClient c;
  std::string challenge;
  ASSERT_TRUE(Greeted(c, f->Port(), &challenge));
  char hex[33];
  ChallengeResponse(challenge, "sesame", hex);
  EXPECT_EQ(c.Login(LOGP_MODE_CHALLENGE, "ChallengeApp", hex), 2);
}

}  // namespace
