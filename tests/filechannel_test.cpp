// chvfile as the logging channel of a real tessald: a synchronous event is
// acknowledged only once its record, and every record queued before it, is
// in the log file, however many connections send at once (their events are
// stored in runs that share one write); each event is in the log once, and
// each connection's events in the order it sent them; when the log cannot
// grow, no event is acknowledged that is not in it.
#include <unistd.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "taudit/testsupport.h"

namespace {

// The File channel as tesscfg makes it, writing raw records to `folder`.
FixtureChannel FileChannel(const std::string& folder) {
  FixtureChannel c;
  c.ClassName = "TAuditFile";
  c.DriverName = "chvfile";
  c.Attributes = {{"TAuditFileLogDir", {folder}},
                  {"TAuditFileMaxSize", {"4000000000"}},
                  {"TAuditConfiguration", {"raw"}}};
  return c;
}

// The tag of event `n` of connection `k`, as a whole field of its record.
std::string Tag(int k, int n) { return "c" + std::to_string(k) + "e" + std::to_string(n) + "."; }
std::string Field(const std::string& tag) { return "," + tag + ","; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class FileLoggingChannel : public ::testing::Test {
 protected:
  void SetUp() override { Start(0); }
  // `maxFileBytes`: tessald's file-size limit, 0 for none.
  void Start(long maxFileBytes) {
    TessaldFixtureOptions o;
    o.LoggingChannel = FileChannel(folder_.Path());
    o.MaxFileBytes = maxFileBytes;
    server_ = StartServer(o);
    ASSERT_NE(server_, nullptr);
  }
  std::string Log() const { return taudit_test::ReadFile(folder_.File("log")); }

  taudit_test::TempDir folder_;
  std::unique_ptr<TessaldFixture> server_;
};

TEST_F(FileLoggingChannel, ManyConnectionsSynchronousEventsAreInTheLogWhenAcknowledged) {
  constexpr int kConnections = 12, kEvents = 150, kCheckEvery = 25;
  std::atomic<int> acknowledged{0}, missingAtAck{0};
  std::vector<std::thread> clients;
  for (int k = 0; k < kConnections; ++k)
    clients.emplace_back([&, k] {
      RawClient c;
      if (!LoggedIn(c, server_->Port())) return;
      for (int n = 0; n < kEvents; ++n) {
        if (!c.Send(TextEvent(0x000F0001, 6, Tag(k, n), EVF_SYNCHRONOUS)) || c.ReadByte(30000) != 1) return;
        ++acknowledged;
        if (n % kCheckEvery == 0 && !Contains(Log(), Field(Tag(k, n)))) ++missingAtAck;
      }
    });
  for (std::thread& t : clients) t.join();
  ASSERT_EQ(acknowledged.load(), kConnections * kEvents);
  EXPECT_EQ(missingAtAck.load(), 0) << "acknowledged before its record was in the log";

  // Every event once, each connection's in order.
  std::map<std::string, int> seen;
  std::vector<int> next(kConnections, 0);
  int outOfOrder = 0;
  for (const std::string& line : Lines(Log()))
    for (int k = 0; k < kConnections; ++k)
      if (Contains(line, Field(Tag(k, next[k])))) {
        ++seen[Tag(k, next[k])];
        ++next[k];
        break;
      } else if (Contains(line, ",c" + std::to_string(k) + "e")) {
        ++outOfOrder;
        break;
      }
  EXPECT_EQ(outOfOrder, 0);
  for (int k = 0; k < kConnections; ++k) EXPECT_EQ(next[k], kEvents) << "connection " << k;
  for (const auto& [tag, count] : seen) EXPECT_EQ(count, 1) << tag;
}

// Asynchronous events sent back to back, then a synchronous one: once it is
// acknowledged, all of them are in the log, in order.
TEST_F(FileLoggingChannel, ASynchronousEventAfterAsynchronousOnesWritesThemAll) {
  RawClient c;
  ASSERT_TRUE(LoggedIn(c, server_->Port()));
  constexpr int kRounds = 20, kBefore = 40;
  for (int round = 0; round < kRounds; ++round) {
    std::string burst;
    for (int n = 0; n <= kBefore; ++n)
      burst += TextEvent(0x000F0001, 6, Tag(round, n), n == kBefore ? uint32_t(EVF_SYNCHRONOUS) : 0u);
    ASSERT_TRUE(c.Send(burst));
    ASSERT_EQ(c.ReadByte(30000), 1) << round;
    std::vector<std::string> lines = Lines(Log());
    size_t at = 0;
    for (int n = 0; n <= kBefore; ++n) {
      while (at < lines.size() && !Contains(lines[at], Field(Tag(round, n)))) ++at;
      ASSERT_LT(at, lines.size()) << "round " << round << ": event " << n << " is not in the log (in order)";
    }
  }
}

// The log reaches tessald's file-size limit while many connections wait for
// their acknowledgements, their events stored in runs: the run that fails is
// not acknowledged, the server refuses and ends the connections, and every
// event that was acknowledged is in the log, none twice and none cut.
class FileLoggingChannelAtItsLimit : public FileLoggingChannel {
 protected:
  void SetUp() override { Start(kLimit); }
  static constexpr long kLimit = 1 << 20;
};

TEST_F(FileLoggingChannelAtItsLimit, NoEventIsAcknowledgedThatIsNotInTheLog) {
  constexpr int kConnections = 32;
  const std::string padding(900, 'p');
  std::vector<std::vector<int>> acknowledged(kConnections);
  std::vector<std::thread> clients;
  for (int k = 0; k < kConnections; ++k)
    clients.emplace_back([&, k] {
      RawClient c;
      if (!LoggedIn(c, server_->Port())) return;
      for (int n = 0; n < 10000; ++n) {
        if (!c.Send(TextEvent(0x000F0001, 6, Tag(k, n) + padding, EVF_SYNCHRONOUS)) || c.ReadByte(30000) != 1)
          return;
        acknowledged[size_t(k)].push_back(n);
      }
    });
  for (std::thread& t : clients) t.join();
  EXPECT_TRUE(Contains(server_->Output(), "driver failed")) << server_->Output();

  std::map<std::string, int> seen;
  for (const std::string& line : Lines(Log())) {
    size_t at = line.find(padding);
    if (at == std::string::npos) continue;  // one of tessald's own events
    EXPECT_EQ(line.substr(at), padding + ",,,0,0,0,0,\r") << "not a whole record: " << line.substr(0, 80);
    size_t tag = line.rfind(',', at) + 1;
    ++seen[line.substr(tag, at - tag)];
  }
  size_t total = 0;
  for (int k = 0; k < kConnections; ++k) {
    total += acknowledged[size_t(k)].size();
    for (int n : acknowledged[size_t(k)]) EXPECT_EQ(seen[Tag(k, n)], 1) << Tag(k, n);
  }
  EXPECT_GT(total, 0u);
  for (const auto& [tag, count] : seen) EXPECT_EQ(count, 1) << tag;
}

}  // namespace
