// Reception at many connections against a real tessald with a small event
// cache and a logging channel held at a gate, so that every connection has to
// wait for blocks and is handed them in groups: clients reset in the middle
// of their stream and a shutdown in the middle of a flood leave no block out
// of the cache (the shutdown's wait for the remaining events reaches 0), and
// each surviving connection's events are stored whole and in order.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"

namespace {

constexpr uint32_t kEventID = 0x000F0001;
const std::string kWaitLine = "Tessal Audit: Waiting to process remaining ";

// 256 blocks at Min and Normal, 320 at Max (sizes in KB of 5192-byte
// records), 5 ms per block beyond Normal.
TessaldFixtureOptions SmallCacheAtAGate(const std::string& gate) {
  TessaldFixtureOptions o;
  o.DriverArguments = "block=" + gate;
  o.ServerAttributes = {{"TAuditEventCacheMin", {"1298"}},
                        {"TAuditEventCacheNormal", {"1298"}},
                        {"TAuditEventCacheMax", {"1623"}},
                        {"TAuditEventCacheDelay", {"5"}}};
  return o;
}

struct Gate {
  Gate() {
    char pattern[] = "/tmp/tessald-reception-XXXXXX";
    if (mkdtemp(pattern)) dir = pattern;
    path = dir + "/gate";
  }
  ~Gate() {
    Open();
    if (!dir.empty()) rmdir(dir.c_str());
  }
  void Close() { ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600)); }
  void Open() { unlink(path.c_str()); }
  std::string dir, path;
};

// Events of connection `client` numbered from `first`; Text1 is "cCC nNNNNN".
std::string Text(uint32_t client, uint32_t n) {
  char text[32];
  snprintf(text, sizeof text, "c%02u n%05u", client, n);
  return text;
}

std::string Events(uint32_t client, uint32_t first, uint32_t count, bool syncLast = false) {
  std::string bytes;
  for (uint32_t n = first; n < first + count; ++n)
    bytes += TextEvent(kEventID, 7, Text(client, n), syncLast && n == first + count - 1 ? uint32_t(EVF_SYNCHRONOUS) : 0u);
  return bytes;
}

// The numbers of each connection's stored events, in the order stored.
std::map<uint32_t, std::vector<uint32_t>> StoredByClient(const TessaldFixture& f) {
  std::map<uint32_t, std::vector<uint32_t>> stored;
  for (const TestDriverCall& call : f.ClientEvents()) {
    unsigned client, n;
    if (sscanf(Text1Of(call).c_str(), "c%u n%u", &client, &n) == 2) stored[client].push_back(n);
  }
  return stored;
}

// Waits until the channel's log has not grown for 300 ms (its size, not its
// events: reading them all each time would cost more than the wait).
void WaitUntilQuiet(const TessaldFixture& f) {
  off_t seen = -1;
  for (int i = 0; i < 200; ++i) {
    struct stat now {};
    stat(f.DriverLog().c_str(), &now);
    if (now.st_size == seen) return;
    seen = now.st_size;
    usleep(300000);
  }
}

// The shutdown's wait lines ("... N events."), in order.
std::vector<std::string> WaitLines(const std::string& output) {
  std::vector<std::string> waits;
  for (const std::string& line : Lines(output))
    if (line.rfind(kWaitLine, 0) == 0) waits.push_back(line);
  return waits;
}

void Reset(RawClient& c) {
  linger reset{1, 0};
  setsockopt(c.Socket(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  shutdown(c.Socket(), SHUT_RDWR);
}

}  // namespace

// Half the connections reset in the middle of their stream (one event cut
// short) while the channel is held and every connection waits for blocks;
// the others go on once it is free. Every block comes back: before the
// shutdown nothing is held any more (its first wait line says 0 events), and
// it completes. The survivors' events are all stored, once and in order; of
// a reset connection, what was stored is a prefix of what it sent.
TEST(Reception, ConnectionsResetWhileWaitingForBlocksGiveEveryBlockBack) {
  constexpr uint32_t kClients = 12, kEvents = 600, kCut = 300;
  Gate gate;
  ASSERT_FALSE(gate.dir.empty());
  auto f = StartServer(SmallCacheAtAGate(gate.path));
  ASSERT_NE(f, nullptr);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (uint32_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(LoggedIn(*clients.back(), f->Port())) << i;
  }
  gate.Close();
  std::atomic<uint32_t> acknowledged{0}, cut{0};
  std::vector<std::thread> senders;
  for (uint32_t i = 0; i < kClients; ++i)
    senders.emplace_back([&, i] {
      RawClient& c = *clients[i];
      if (i % 2 == 1) {
        // Fits the socket buffers: sent whole while nothing is read.
        std::string last = Events(i, kCut, 1);
        if (c.Send(Events(i, 0, kCut) + last.substr(0, last.size() / 2))) ++cut;
        return;
      }
      for (uint32_t n = 0; n < kEvents; n += 100)
        if (!c.Send(Events(i, n, 100, n + 100 == kEvents))) return;
      if (c.ReadByte(120000) == 1) ++acknowledged;
    });
  for (int i = 0; i < 3000 && cut.load() < kClients / 2; ++i) usleep(10000);
  usleep(500000);  // the connections wait for blocks, some holding a group
  for (uint32_t i = 1; i < kClients; i += 2) Reset(*clients[i]);
  usleep(300000);
  gate.Open();
  for (auto& t : senders) t.join();
  EXPECT_EQ(cut.load(), kClients / 2);
  EXPECT_EQ(acknowledged.load(), kClients / 2);
  WaitUntilQuiet(*f);

  auto stored = StoredByClient(*f);
  for (uint32_t i = 0; i < kClients; ++i) {
    const std::vector<uint32_t>& got = stored[i];
    size_t expected = i % 2 == 0 ? kEvents : got.size();
    ASSERT_EQ(got.size(), expected) << "connection " << i;
    ASSERT_LE(got.size(), i % 2 == 0 ? kEvents : kCut) << "connection " << i;
    for (size_t n = 0; n < got.size(); ++n) ASSERT_EQ(got[n], n) << "connection " << i << " out of order or doubled";
  }

  ASSERT_EQ(kill(f->Pid(), SIGTERM), 0);
  ASSERT_NE(f->WaitExit(60000), -1) << "the shutdown waits for blocks that never come back\n" << f->Output();
  std::vector<std::string> waits = WaitLines(f->Output());
  ASSERT_FALSE(waits.empty()) << f->Output();
  EXPECT_EQ(waits.front(), kWaitLine + "0 events.") << "blocks still out after every connection ended";
  EXPECT_TRUE(Contains(f->Output(), "Tessal Audit: Shutdown complete.")) << f->Output();
}

// A shutdown in the middle of a flood from many connections into a slow
// channel (a millisecond an event): the connections wait for blocks or hold
// a group that they are filling. Each connection's blocks come back, the
// wait for the remaining events reaches 0, and the shutdown completes.
TEST(Reception, AShutdownDuringAFloodGetsEveryBlockBack) {
  constexpr uint32_t kClients = 24;
  Gate gate;
  ASSERT_FALSE(gate.dir.empty());
  TessaldFixtureOptions o = SmallCacheAtAGate(gate.path);
  o.DriverArguments += " delay=1";
  auto f = StartServer(o);
  ASSERT_NE(f, nullptr);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (uint32_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(LoggedIn(*clients.back(), f->Port())) << i;
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (uint32_t i = 0; i < kClients; ++i)
    senders.emplace_back([&, i] {
      for (uint32_t n = 0; !stop.load() && clients[i]->Send(Events(i, n, 20)); n += 20) {
      }
    });
  ASSERT_TRUE(f->WaitForClientEvents(500, 60000));
  ASSERT_EQ(kill(f->Pid(), SIGTERM), 0);
  int status = f->WaitExit(60000);
  stop = true;
  for (auto& c : clients) Reset(*c);
  for (auto& t : senders) t.join();
  ASSERT_NE(status, -1) << "the shutdown waits for blocks that never come back\n" << f->Output();
  // The shutdown goes on only once InUse is 0 (its last wait line may show
  // the count just before).
  EXPECT_FALSE(WaitLines(f->Output()).empty()) << f->Output();
  std::vector<std::string> lines = Lines(f->Output());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Tessal Audit: Shutdown complete.");
}
