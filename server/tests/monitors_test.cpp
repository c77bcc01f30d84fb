// Monitors and the reader-writer lock: shared nodes and their references,
// the order of a client's entries, the report's bytes, allocation failures,
// the lock's refusals and its preference for writers, and connection threads
// changing the list while the notification thread counts (run under
// ThreadSanitizer as well).
#include <semaphore.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "coretest.h"
#include "monitors.h"
#include "serverstate.h"
#include "taudit/eventwire.h"

namespace {

// A connection record as far as the monitors use it.
struct Client {
  Client() : c(static_cast<ConnectionRecord*>(calloc(1, sizeof(ConnectionRecord)))) {}
  ~Client() {
    RemoveAllMonitors(c);
    free(c);
  }
  std::vector<std::pair<uint32_t, uint32_t>> Report() const {
    std::vector<uint8_t> bytes;
    EXPECT_EQ(GatherMonitorReport(c, &bytes), 1);
    std::vector<std::pair<uint32_t, uint32_t>> out;
    EXPECT_GE(bytes.size(), 4u);
    uint32_t n = LoadLE32(bytes.data());
    EXPECT_EQ(bytes.size(), 4 + 8 * size_t(n));
    for (uint32_t i = 0; i < n; ++i)
      out.emplace_back(LoadLE32(bytes.data() + 4 + 8 * i), LoadLE32(bytes.data() + 8 + 8 * i));
    return out;
  }
  ConnectionRecord* c;
};

using Report = std::vector<std::pair<uint32_t, uint32_t>>;

void Count(uint32_t eventID, int times = 1) {
  EventRecord r{};
  r.Header.EventID = eventID;
  for (int i = 0; i < times; ++i) CountMonitoredEvent(&r);
}

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CreateMonitorLock(), 1); }
  void TearDown() override {
    EXPECT_EQ(FreeMonitors(), 1);
    SetMonitorAllocator(nullptr);
  }
};

TEST_F(MonitorTest, ClientsWatchingOneIDShareOneCounter) {
  Client a, b;
  ASSERT_EQ(AddMonitor(a.c, 0x10001), 1);
  ASSERT_EQ(AddMonitor(b.c, 0x10001), 1);
  EXPECT_EQ(MonitorNodeCount.load(), 1);
  EXPECT_EQ(a.c->Monitors[0], b.c->Monitors[0]);
  EXPECT_EQ(a.c->Monitors[0]->References, 2);
  Count(0x10001, 3);
  ASSERT_EQ(RemoveMonitor(a.c, 0x10001), 1);
  EXPECT_EQ(MonitorNodeCount.load(), 1);
  Count(0x10001);
  EXPECT_EQ(b.Report(), (Report{{0x10001, 4}})) << "the other keeps counting from the same counter";
  EXPECT_EQ(a.Report(), Report{});
}

TEST_F(MonitorTest, EntriesKeepTheirOrderWhenOneIsRemoved) {
  Client a;
  for (uint32_t id : {1u, 2u, 3u}) ASSERT_EQ(AddMonitor(a.c, id), 1);
  Count(1);
  Count(3, 2);
  ASSERT_EQ(RemoveMonitor(a.c, 2), 1);
  EXPECT_EQ(a.Report(), (Report{{1, 1}, {3, 2}}));
  EXPECT_EQ(MonitorNodeCount.load(), 2);
}

TEST_F(MonitorTest, AnIDAddedTwiceIsTwoEntriesOfOneNode) {
  Client a;
  ASSERT_EQ(AddMonitor(a.c, 5), 1);
  ASSERT_EQ(AddMonitor(a.c, 5), 1);
  Count(5);
  EXPECT_EQ(a.Report(), (Report{{5, 1}, {5, 1}}));
  ASSERT_EQ(RemoveMonitor(a.c, 5), 1);
  EXPECT_EQ(a.Report(), (Report{{5, 1}}));
  EXPECT_EQ(MonitorNodeCount.load(), 1) << "the node still exists";
}

TEST_F(MonitorTest, RemovingAnIDThatIsNotCountedFails) {
  Client a, b;
  ASSERT_EQ(AddMonitor(b.c, 9), 1);
  EXPECT_EQ(RemoveMonitor(a.c, 9), 0);
  EXPECT_EQ(RemoveMonitor(a.c, 10), 0);
  EXPECT_EQ(MonitorNodeCount.load(), 1);
}

TEST_F(MonitorTest, AfterStopAllANewAdditionStartsAFreshArray) {
  Client a;
  for (uint32_t id = 1; id <= 12; ++id) ASSERT_EQ(AddMonitor(a.c, id), 1);
  EXPECT_EQ(a.c->MonitorCapacity, 20u) << "grown by 10 at a time";
  ASSERT_EQ(RemoveAllMonitors(a.c), 1);
  EXPECT_EQ(a.c->Monitors, nullptr);
  EXPECT_EQ(a.c->MonitorCapacity, 0u);
  EXPECT_EQ(MonitorNodeCount.load(), 0);
  ASSERT_EQ(AddMonitor(a.c, 7), 1);
  EXPECT_EQ(a.Report(), (Report{{7, 0}}));
}

TEST_F(MonitorTest, ANodeMadeAgainStartsAtZeroAndUnwatchedIDsAreNotCounted) {
  Client a;
  ASSERT_EQ(AddMonitor(a.c, 4), 1);
  Count(4, 5);
  Count(8, 5);
  ASSERT_EQ(RemoveMonitor(a.c, 4), 1);
  EXPECT_EQ(MonitorNodeCount.load(), 0);
  Count(4);
  ASSERT_EQ(AddMonitor(a.c, 4), 1);
  EXPECT_EQ(a.Report(), (Report{{4, 0}}));
}

TEST_F(MonitorTest, CountersWrapAtTwoToTheThirtyTwo) {
  Client a;
  ASSERT_EQ(AddMonitor(a.c, 4), 1);
  a.c->Monitors[0]->Counter.store(0xFFFFFFFFu);
  Count(4);
  EXPECT_EQ(a.Report(), (Report{{4, 0}}));
}

TEST_F(MonitorTest, TheReportIsACountThenIDAndCounterWords) {
  Client a;
  std::vector<uint8_t> bytes;
  ASSERT_EQ(GatherMonitorReport(a.c, &bytes), 1);
  EXPECT_EQ(bytes, std::vector<uint8_t>(4, 0)) << "no monitors: four zero bytes";
  ASSERT_EQ(AddMonitor(a.c, 0x10001), 1);
  ASSERT_EQ(AddMonitor(a.c, 0x10001), 1);
  Count(0x10001, 0x102);
  ASSERT_EQ(GatherMonitorReport(a.c, &bytes), 1);
  const std::vector<uint8_t> expected = {2, 0, 0, 0, 1, 0, 1, 0, 2, 1, 0, 0, 1, 0, 1, 0, 2, 1, 0, 0};
  EXPECT_EQ(bytes, expected);
}

// Fails allocation number `FailAt` of the nodes and arrays.
std::atomic<int> AllocationsSoFar{0};
int FailAt = 0;
void* CountingRealloc(void* block, size_t bytes) {
  if (++AllocationsSoFar == FailAt) return nullptr;
  return realloc(block, bytes);
}

TEST_F(MonitorTest, NoNodeMeansNoEntry) {
  Client a;
  SetMonitorAllocator(CountingRealloc);
  AllocationsSoFar = 0;
  FailAt = 1;
  EXPECT_EQ(AddMonitor(a.c, 3), 0);
  EXPECT_EQ(MonitorNodeCount.load(), 0);
  EXPECT_EQ(a.c->MonitorCount, 0u);
  EXPECT_EQ(AddMonitor(a.c, 3), 1) << "the next try works";
}

TEST_F(MonitorTest, AnArrayThatCannotGrowGivesTheReferenceBackAndKeepsItsEntries) {
  Client a, b;
  ASSERT_EQ(AddMonitor(b.c, 42), 1);
  for (uint32_t id = 1; id <= 10; ++id) ASSERT_EQ(AddMonitor(a.c, id), 1);
  SetMonitorAllocator(CountingRealloc);
  // The eleventh entry of a needs the array to grow; let that fail, once for
  // a new node (which goes again) and once for b's node (whose reference
  // goes back).
  for (uint32_t id : {11u, 42u}) {
    int nodesBefore = MonitorNodeCount.load();
    AllocationsSoFar = 0;
    FailAt = id == 11 ? 2 : 1;
    EXPECT_EQ(AddMonitor(a.c, id), 0) << id;
    EXPECT_EQ(MonitorNodeCount.load(), nodesBefore) << id;
    EXPECT_EQ(a.c->MonitorCount, 10u) << id;
  }
  EXPECT_EQ(b.c->Monitors[0]->References, 1);
  Report expected;
  for (uint32_t id = 1; id <= 10; ++id) expected.emplace_back(id, 0);
  EXPECT_EQ(a.Report(), expected);
}

TEST(RWLock, AnAbsentOrInvalidLockRefusesEveryOperation) {
  RWLock never;
  for (RWLock* lock : {static_cast<RWLock*>(nullptr), &never}) {
    EXPECT_EQ(RWLockRead(lock), 0);
    EXPECT_EQ(RWLockReadUnlock(lock), 0);
    EXPECT_EQ(RWLockWrite(lock), 0);
    EXPECT_EQ(RWLockWriteUnlock(lock), 0);
    EXPECT_EQ(RWLockDestroy(lock), 0);
  }
  RWLock lock;
  ASSERT_EQ(RWLockInit(&lock), 1);
  ASSERT_EQ(RWLockDestroy(&lock), 1);
  EXPECT_EQ(RWLockRead(&lock), 0) << "a destroyed lock is invalid";
  EXPECT_EQ(RWLockWrite(&lock), 0);
}

int SemaphoreValue(sem_t* s) {
  int v = -1;
  sem_getvalue(s, &v);
  return v;
}

TEST(RWLock, ReadersShareAndAWaitingWriterKeepsNewReadersOut) {
  RWLock lock;
  ASSERT_EQ(RWLockInit(&lock), 1);
  ASSERT_EQ(RWLockRead(&lock), 1);
  ASSERT_EQ(RWLockRead(&lock), 1) << "a second reader gets in at once";
  ASSERT_EQ(RWLockReadUnlock(&lock), 1);

  std::mutex orderLock;
  std::vector<std::string> order;
  auto note = [&](const char* what) {
    std::lock_guard<std::mutex> hold(orderLock);
    order.push_back(what);
  };
  std::thread writer([&] {
    EXPECT_EQ(RWLockWrite(&lock), 1);
    note("writer");
    EXPECT_EQ(RWLockWriteUnlock(&lock), 1);
  });
  // The writer holds the gate while it waits for the reader to leave.
  ASSERT_TRUE(WaitFor([&] { return SemaphoreValue(&lock.Gate) == 0; }));
  std::atomic<bool> readerStarted{false};
  std::thread reader([&] {
    readerStarted = true;
    EXPECT_EQ(RWLockRead(&lock), 1);
    note("reader");
    EXPECT_EQ(RWLockReadUnlock(&lock), 1);
  });
  ASSERT_TRUE(WaitFor([&] { return readerStarted.load(); }));
  PauseMilliseconds(50);
  {
    std::lock_guard<std::mutex> hold(orderLock);
    EXPECT_TRUE(order.empty()) << "neither the writer nor the new reader while a reader holds it";
  }
  ASSERT_EQ(RWLockReadUnlock(&lock), 1);
  writer.join();
  reader.join();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
  EXPECT_EQ(RWLockDestroy(&lock), 1);
}

// Connection threads add and remove monitors while the notification thread
// counts and other clients read their reports. Every count of the ID that
// one client holds all along lands on its counter.
TEST_F(MonitorTest, ChangesAndCountsFromManyThreadsAtOnce) {
  constexpr int kCounted = 20000;
  Client holder;
  ASSERT_EQ(AddMonitor(holder.c, 1000), 1);
  std::atomic<bool> counting{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &counting] {
      Client c;
      for (int round = 0; counting.load(); ++round) {
        for (uint32_t id = 1; id <= 5; ++id) EXPECT_EQ(AddMonitor(c.c, id + uint32_t(t % 2)), 1);
        if (round % 3 == 0) {
          EXPECT_EQ(AddMonitor(c.c, 1000), 1);
        }
        c.Report();
        for (uint32_t id = 1; id <= 5; ++id) EXPECT_EQ(RemoveMonitor(c.c, id + uint32_t(t % 2)), 1);
        if (round % 3 == 0) {
          EXPECT_EQ(RemoveMonitor(c.c, 1000), 1);
        }
      }
    });
  std::thread notifier([] {
    for (int i = 0; i < kCounted; ++i) Count(uint32_t(i % 2 ? 1000 : 1 + i % 7));
  });
  notifier.join();
  counting = false;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(holder.Report(), (Report{{1000, kCounted / 2}}));
  EXPECT_EQ(MonitorNodeCount.load(), 1);
}

}  // namespace
