// Hostile clients and failing disks against a real tessald: clients that
// never log in (and keep the first phase alive by trickling bytes, or stop
// reading its answers), more of them than the server lets wait, and a
// logged-in client that stops reading. None of them may hold a thread or a
// descriptor for longer than the deadline, and none may keep a well-behaved
// client out. A file-size limit must not end the server.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "taudit/eventwire.h"
#include "taudit/logprotocol.h"
#include "taudit/testsupport.h"

namespace {

using Clock = std::chrono::steady_clock;

// A server with these settings (NAME=value) in its environment.
std::unique_ptr<TessaldFixture> StartServerWith(const std::vector<std::string>& environment) {
  TessaldFixtureOptions o;
  o.Environment = environment;
  return StartServer(o);
}

// Raises this process's descriptor limit as far as it may go; the limit.
rlim_t RaiseOpenFiles() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// The ways a client stalls the first phase.
enum class Stall { ReturnToPlain, SchemaUnread, PartialLogin, PartialHandshake };

struct StalledClient {
  Stall Kind;
  RawClient Client;
  size_t Dripped = 0;
};

// One more byte from a client that keeps its first phase going: 'N' again,
// the next byte of a challenge login whose name never ends, or of a TLS
// handshake record that never ends.
void Drip(StalledClient& s) {
  static const std::string kLogin = std::string("A\x01\x00\x03\x00\x00", 6);
  static const std::string kHandshake = std::string("T\x16\x03\x01\x02\x00", 6);
  const std::string* bytes = s.Kind == Stall::PartialLogin      ? &kLogin
                             : s.Kind == Stall::PartialHandshake ? &kHandshake
                                                                 : nullptr;
  if (s.Kind == Stall::ReturnToPlain) {
    s.Client.SendByte(LOGP_TO_PLAIN);
  } else if (bytes) {
    s.Client.SendByte(s.Dripped < bytes->size() ? uint8_t((*bytes)[s.Dripped]) : uint8_t('x'));
    ++s.Dripped;
  }
}

// A well-behaved client: a new connection, a login and one synchronous event.
bool LogsInAndSubmits(uint16_t port, int i) {
  RawClient c;
  return LoggedIn(c, port) && c.Send(TextEvent(0x000F0002, 7, "well " + std::to_string(i), EVF_SYNCHRONOUS)) &&
         c.ReadByte(30000) == 1;
}

// Stalled first-phase connections of every kind, each trickling a byte a
// second (well inside the per-receive time-out: 'N' again and again, a login
// or a TLS handshake that never ends) or asking for schema texts it never
// reads, while a well-behaved client logs in and submits an event every
// second: every login succeeds, and every stalled connection is gone once
// the first-phase deadline (shortened here) has passed since it opened.
TEST(Hostile, StalledFirstPhasesEndAtTheDeadline) {
#ifdef TAUDIT_SANITIZED
  size_t perKind = 300;
#else
  size_t perKind = 2000;
#endif
  constexpr size_t kKinds = 4;
  rlim_t files = RaiseOpenFiles();
  if (files < kKinds * perKind + 200) perKind = (files - 200) / kKinds;
  ASSERT_GE(perKind, 50u) << "descriptor limit " << files;
  constexpr int kDeadlineSeconds = 6;
  TessaldFixtureOptions o;
  o.Applications = {{"ChallengeApp", "ChallengeApp", "sesame",
                     {{"TAuditAppSchemaEn", {std::string(16000, 's'), std::string(16000, 't')}}}}};
  o.Environment = {"TAUDIT_FIRST_PHASE_DEADLINE=" + std::to_string(kDeadlineSeconds),
                   "TAUDIT_FIRST_PHASE_MAX=" + std::to_string(kKinds * perKind + 50)};
  o.MaxOpenFiles = int(std::min<rlim_t>(files, kKinds * perKind + 500));
  auto f = StartServer(o);
  ASSERT_NE(f, nullptr);

  std::vector<std::unique_ptr<StalledClient>> stalled;
  for (Stall kind : {Stall::ReturnToPlain, Stall::SchemaUnread, Stall::PartialLogin, Stall::PartialHandshake})
    for (size_t i = 0; i < perKind; ++i) {
      auto s = std::make_unique<StalledClient>();
      s->Kind = kind;
      std::string text;
      ASSERT_TRUE(s->Client.Connect(f->Port(), 4096) && s->Client.ReadGreeting(&text)) << stalled.size();
      // Far more answers than the socket buffers hold: the server blocks in a send.
      if (kind == Stall::SchemaUnread) {
        std::string queries;
        for (int q = 0; q < 100; ++q) queries += "GEn";
        ASSERT_TRUE(s->Client.Send(queries));
      }
      Drip(*s);
      stalled.push_back(std::move(s));
    }
  Clock::time_point lastOpened = Clock::now();

  int logins = 0, failed = 0;
  size_t open = stalled.size();
  // Generous beyond the deadline: the machine may be loaded.
  while (open > 0 && Clock::now() < lastOpened + std::chrono::seconds(kDeadlineSeconds + 40)) {
    Clock::time_point tick = Clock::now();
    if (!LogsInAndSubmits(f->Port(), logins)) ++failed;
    ++logins;
    open = 0;
    for (auto& s : stalled) {
      if (s->Client.ServerGone()) continue;
      ++open;
      Drip(*s);
    }
    std::this_thread::sleep_until(tick + std::chrono::seconds(1));
  }
  EXPECT_EQ(open, 0u) << "of " << stalled.size() << " stalled connections still open";
  EXPECT_EQ(failed, 0) << "of " << logins << " logins";
  EXPECT_GE(logins, kDeadlineSeconds - 2);
  EXPECT_TRUE(f->WaitForClientEvents(size_t(logins - failed)));
  EXPECT_TRUE(f->Running());
}

// Beyond the cap on connections that have not logged in, a new connection is
// closed at once, before the greeting; logged-in clients go on, and a
// connection that logs in or leaves makes room again.
TEST(Hostile, ConnectionsBeyondTheFirstPhaseCapAreClosedAtOnce) {
  constexpr int kCap = 12;
  auto f = StartServerWith({"TAUDIT_FIRST_PHASE_MAX=" + std::to_string(kCap)});
  ASSERT_NE(f, nullptr);
  RawClient member;
  ASSERT_TRUE(LoggedIn(member, f->Port()));
  std::vector<std::unique_ptr<RawClient>> waiting;
  std::string challenge;
  for (int i = 0; i < kCap; ++i) {
    waiting.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(Greeted(*waiting.back(), f->Port(), &challenge)) << i;
  }
  auto refused = [&] {
    RawClient beyond;
    std::string sent;
    return beyond.Connect(f->Port()) && beyond.ExpectClosed(20000, &sent) && sent.empty();
  };
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(refused()) << i;
  ASSERT_TRUE(member.Send(TextEvent(0x000F0003, 7, "member", EVF_SYNCHRONOUS)));
  EXPECT_EQ(member.ReadByte(), 1);

  // The last one waiting logs in and the first leaves: two places, no more.
  char hex[33];
  ChallengeResponse(challenge, "sesame", hex);
  ASSERT_EQ(waiting.back()->Login(LOGP_MODE_CHALLENGE, "ChallengeApp", hex), 1);
  waiting.front()->Close();
  int greeted = 0;
  for (int tries = 0; tries < 200 && greeted < 2; ++tries) {
    waiting.push_back(std::make_unique<RawClient>());
    if (Greeted(*waiting.back(), f->Port())) ++greeted;
    else usleep(50000);  // the server may not have seen the close yet
  }
  EXPECT_EQ(greeted, 2);
  EXPECT_TRUE(refused());
  EXPECT_TRUE(f->Running());
}

// A logged-in client that asks for monitor reports and never reads them
// blocks the server's send; the send time-out (shortened here) ends the
// connection, and the server goes on.
TEST(Hostile, AClientThatDoesNotReadIsClosedAfterTheSendTimeOut) {
  auto f = StartServerWith({"TAUDIT_SEND_TIMEOUT=3"});
  ASSERT_NE(f, nullptr);
  RawClient c;
  std::string text, challenge;
  ASSERT_TRUE(c.Connect(f->Port(), 4096) && c.ReadGreeting(&text, &challenge));
  char hex[33];
  ChallengeResponse(challenge, "sesame", hex);
  ASSERT_EQ(c.Login(LOGP_MODE_CHALLENGE, "ChallengeApp", hex), 1);
  constexpr int kMonitors = 2000;  // each report is 16 KB
  for (int i = 0; i < kMonitors; ++i) {
    ASSERT_TRUE(c.SendRequest(LOGP_REQ_ADD_MONITOR, 0x000F1000u + uint32_t(i)));
    ASSERT_EQ(c.ReadByte(), 1) << i;
  }
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(c.SendRequest(LOGP_REQ_MONITOR_REPORT, 0));
  bool gone = false;
  for (int i = 0; i < 600 && !gone; ++i) {
    gone = c.ServerGone();
    if (!gone) usleep(100000);
  }
  EXPECT_TRUE(gone);
  RawClient after;
  EXPECT_TRUE(LoggedIn(after, f->Port()));
  EXPECT_TRUE(f->Running());
}

// Sends 'D' for `count` distinct event IDs from `first` in one go and reads
// the replies; the number answered 1 (-1 when replies went missing).
int AddMonitors(RawClient& c, uint32_t first, int count) {
  std::string requests;
  for (int i = 0; i < count; ++i) {
    uint8_t r[REQUEST_BYTES];
    EncodeRequest(r, LOGP_REQ_ADD_MONITOR, first + uint32_t(i));
    requests.append(reinterpret_cast<const char*>(r), sizeof r);
  }
  int accepted = 0;
  std::string replies;
  std::thread sender([&] { c.Send(requests); });
  bool whole = c.Read(size_t(count), &replies, 120000);
  sender.join();
  if (!whole) return -1;
  for (char b : replies) accepted += b == 1;
  EXPECT_EQ(replies.find_first_not_of(std::string("\x01\x02", 2)), std::string::npos);
  return accepted;
}

// The entries of a monitor report ('M'); -1 when none came.
int ReportedMonitors(RawClient& c) {
  std::string count;
  if (!c.SendRequest(LOGP_REQ_MONITOR_REPORT, 0) || !c.Read(4, &count)) return -1;
  uint32_t n = LoadLE32(reinterpret_cast<const uint8_t*>(count.data()));
  std::string entries;
  return c.Read(size_t(n) * 8, &entries) ? int(n) : -1;
}

// 'D' past the bound of a connection, and past the bound over all
// connections, is answered 2 and the connection goes on; entries given back
// make room again, and the monitors that were allowed still count.
TEST(Hostile, MonitorsBeyondTheirBoundsAreRefused) {
  constexpr int kInAll = 6000;
  auto f = StartServerWith({"TAUDIT_MONITORS_MAX=" + std::to_string(kInAll)});
  ASSERT_NE(f, nullptr);
  RawClient a, b;
  ASSERT_TRUE(LoggedIn(a, f->Port()));
  ASSERT_TRUE(LoggedIn(b, f->Port()));
  EXPECT_EQ(AddMonitors(a, 0x000F0000, 100000), 4096);  // one client's bound
  EXPECT_EQ(AddMonitors(b, 0x000F0000, 4000), kInAll - 4096);  // the bound over all
  EXPECT_EQ(ReportedMonitors(a), 4096);
  EXPECT_EQ(ReportedMonitors(b), kInAll - 4096);

  ASSERT_TRUE(a.Send(TextEvent(0x000F0007, 7, "watched", EVF_SYNCHRONOUS)));
  EXPECT_EQ(a.ReadByte(), 1);
  ASSERT_TRUE(a.SendRequest(LOGP_REQ_REMOVE_ALL_MONITORS, 0));
  EXPECT_EQ(a.ReadByte(), 1);
  EXPECT_EQ(AddMonitors(b, 0x000F1000, 10), 10);  // room again
  // b's entry for the event counted it (b's eighth monitor is 0x000F0007).
  std::string count, entries;
  ASSERT_TRUE(b.SendRequest(LOGP_REQ_MONITOR_REPORT, 0) && b.Read(4, &count));
  uint32_t n = LoadLE32(reinterpret_cast<const uint8_t*>(count.data()));
  ASSERT_TRUE(b.Read(size_t(n) * 8, &entries));
  EXPECT_EQ(LoadLE32(reinterpret_cast<const uint8_t*>(entries.data()) + 7 * 8), 0x000F0007u);
  EXPECT_EQ(LoadLE32(reinterpret_cast<const uint8_t*>(entries.data()) + 7 * 8 + 4), 1u);
}

// tessald's resident set: "VmRSS" now or "VmHWM" at its peak, in bytes.
uint64_t ResidentBytes(pid_t pid, const std::string& field) {
  std::string status = taudit_test::ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find(field + ":");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + field.size() + 1)) * 1024;
}

// While storage stalls (the logging channel holds its first event), clients
// sending events with large data fill the server only up to the LargeData
// budget: then they wait, unread. Once storage goes on, every event arrives
// exactly once.
TEST(FailingDisk, LargeDataWhileStorageStallsStaysWithinTheBudget) {
  constexpr uint64_t kBudget = 32u << 20;
  constexpr uint32_t kDataBytes = 8u << 20;
  constexpr int kClients = 4, kEvents = 6;
  TessaldFixtureOptions o;
  taudit_test::TempDir gateDir;
  const std::string gate = gateDir.File("gate");
  o.DriverArguments = "block=" + gate + " blockid=" + std::to_string(0x000F0005);
  o.Environment = {"TAUDIT_LARGE_DATA_BUDGET=" + std::to_string(kBudget)};
  auto f = StartServer(o);
  ASSERT_NE(f, nullptr);
  taudit_test::WriteFile(gate, "");
  uint64_t before = ResidentBytes(f->Pid(), "VmRSS");
  ASSERT_GT(before, 0u);

  const std::string data(kDataBytes, 'd');
  std::vector<std::thread> clients;
  std::atomic<int> sent{0};
  for (int k = 0; k < kClients; ++k)
    clients.emplace_back([&, k] {
      RawClient c;
      if (!LoggedIn(c, f->Port())) return;
      for (int i = 0; i < kEvents; ++i) {
        EventHeader h = ComponentOnly(6);
        h.EventID = 0x000F0005;
        h.Flags = EVF_DATA | EVF_LARGE_DATA;
        h.DataSize = kDataBytes;
        h.Value1 = uint32_t(k * 100 + i);
        if (!c.Send(EventRequest(LOGP_REQ_EVENT, h, std::string("Large\0", 6), data))) return;
        ++sent;
      }
      c.ReadByte(1000);  // stays until the server has read everything
    });
  std::this_thread::sleep_for(std::chrono::seconds(4));
  uint64_t peak = ResidentBytes(f->Pid(), "VmHWM");
  EXPECT_LT(sent.load(), kClients * kEvents) << "the stalled server took every event";
  ASSERT_EQ(unlink(gate.c_str()), 0);
  for (std::thread& t : clients) t.join();
  EXPECT_LT(peak, before + kBudget + kDataBytes + (48u << 20))
      << "resident " << before / 1048576 << " MB before, " << peak / 1048576 << " MB at the peak";

  ASSERT_TRUE(f->WaitForClientEvents(kClients * kEvents, 60000));
  std::map<uint32_t, int> arrived;
  for (const TestDriverCall& call : f->ClientEvents()) ++arrived[call.Header().Value1];
  EXPECT_EQ(arrived.size(), size_t(kClients * kEvents));
  for (const auto& [value, count] : arrived) EXPECT_EQ(count, 1) << value;
}

// Under a file-size limit a write past it fails (EFBIG) instead of raising
// SIGXFSZ, which would end the server: the test channel's log outgrows the
// limit and the server goes on acknowledging events.
TEST(FailingDisk, AFileSizeLimitDoesNotEndTheServer) {
  constexpr long kLimit = 2 << 20;
  TessaldFixtureOptions o;
  o.MaxFileBytes = kLimit;
  auto f = StartServer(o);
  ASSERT_NE(f, nullptr);
  struct stat store {};
  ASSERT_EQ(stat((f->Dir() + "/directory.db").c_str(), &store), 0);
  ASSERT_LT(store.st_size, kLimit / 2);
  RawClient c;
  ASSERT_TRUE(LoggedIn(c, f->Port()));
  const std::string text(4000, 'x');
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(c.Send(TextEvent(0x000F0004, 7, text, EVF_SYNCHRONOUS))) << i;
    ASSERT_EQ(c.ReadByte(30000), 1) << i << f->Output();
  }
  struct stat log {};
  ASSERT_EQ(stat(f->DriverLog().c_str(), &log), 0);
  EXPECT_EQ(log.st_size, kLimit);  // the limit was reached
  EXPECT_TRUE(f->Running());
}

}  // namespace
