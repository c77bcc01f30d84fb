// The listener and the connection frame against a real tessald: many clients
// at once, running out of descriptors, a client that vanishes while the
// server writes, and clients refused while the logging channel fails.
#include <sys/socket.h>

#include <vector>

#include "e2e.h"
#include "taudit/logprotocol.h"

namespace {

TEST(Listener, ServesMoreClientsThanTheSocketTableFirstHolds) {
  auto f = StartServer();
  ASSERT_NE(f, nullptr);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 120; ++i) {
    clients.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(Greeted(*clients.back(), f->Port())) << i;
  }
  for (auto& c : clients) {
    ASSERT_TRUE(c->SendByte(LOGP_TO_PLAIN));
    EXPECT_EQ(c->ReadByte(), 1);
  }
}

TEST(Listener, RunningOutOfDescriptorsDoesNotEndIt) {
  TessaldFixtureOptions o;
  o.MaxOpenFiles = 64;
  auto f = StartServer(o);
  ASSERT_NE(f, nullptr);
  // More clients than the server has descriptors: the accepts beyond fail
  // with EMFILE while these stay connected.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(clients.back()->Connect(f->Port())) << i;
  }
  usleep(500000);
  clients.clear();
  // Once descriptors are free again the listener still takes clients.
  bool greeted = false;
  for (int i = 0; i < 100 && !greeted; ++i) {
    RawClient c;
    greeted = Greeted(c, f->Port());
    if (!greeted) usleep(100000);
  }
  EXPECT_TRUE(greeted) << f->Output();
  EXPECT_TRUE(f->Running());
}

TEST(Listener, ClientThatVanishesWhileTheServerWritesEndsOnlyItsConnection) {
  auto f = StartServer();
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 20; ++i) {
    RawClient c;
    ASSERT_TRUE(Greeted(c, f->Port()));
    ASSERT_TRUE(c.Send("GEg"));
    c.Close();
  }
  RawClient after;
  EXPECT_TRUE(Greeted(after, f->Port()));
  EXPECT_TRUE(f->Running());
}

TEST(Listener, FailingLoggingChannelRefusesClientsBeforeTheGreeting) {
  TessaldFixtureOptions o;
  o.DriverArguments = "fail=always";
  auto f = StartServer(o);
  ASSERT_NE(f, nullptr);
  // The server's own start-up events already fail to be stored.
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    RawClient c;
    ASSERT_TRUE(c.Connect(f->Port()));
    std::string sent;
    refused = c.ExpectClosed(10000, &sent) && sent.empty();
    if (!refused) usleep(50000);
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(Contains(f->Output(), "Event could not be logged; driver failed. Waiting for driver to recover."));
}

}  // namespace
