// The event cache with small sizes and an allocator that can refuse blocks:
// growth steps, waits, reuse, what a taken block carries over, the shutdown
// and the trimmer's targets.
#include <semaphore.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "coretest.h"
#include "eventcache.h"
#include "pipeline.h"
#include "servercore.h"
#include "serverevents.h"
#include "serverstate.h"

namespace {

// Counts the blocks obtained from the system and refuses them from a given
// count on.
std::atomic<int> Obtained{0};
std::atomic<int> RefuseFrom{-1};  // -1: never

void* CountingAllocate(size_t bytes) {
  int n = Obtained.fetch_add(1);
  if (RefuseFrom.load() >= 0 && n >= RefuseFrom.load()) {
    Obtained.fetch_sub(1);
    return nullptr;
  }
  return calloc(1, bytes);
}

void CountingRelease(void* block) {
  Obtained.fetch_sub(1);
  free(block);
}

const EventBlockAllocator kCounting = {CountingAllocate, CountingRelease};

class EventCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Obtained = 0;
    RefuseFrom = -1;
    SetEventBlockAllocator(&kCounting);
  }
  void TearDown() override {
    for (EventRecord* r : held_) FreeEventRecord(r);
    held_.clear();
    EXPECT_EQ(StopServerCore(), 0);
    EXPECT_EQ(Obtained.load(), 0) << "blocks not given back to the system";
    SetEventBlockAllocator(nullptr);
  }
  void Create(uint32_t min, uint32_t normal, uint32_t max, uint32_t retries = 2, uint32_t delay = 1) {
    EventCacheSettings s;
    s.Min = min;
    s.Normal = normal;
    s.Max = max;
    s.Retries = retries;
    s.Delay = delay;
    s.BlockDelay = 20;
    ASSERT_EQ(StartServerCore(s, 0), 1);
  }
  // A received event's block, as the reception takes it.
  EventRecord* TakeReceived(int wait = 0) {
    EventRecord* r = nullptr;
    if (AllocReceivedEventRecords(wait, &r, 1) != 1) return nullptr;
    held_.push_back(r);
    return r;
  }
  EventRecord* Take(int wait = 0) {
    EventRecord* r = AllocEventRecord(wait);
    if (r) held_.push_back(r);
    return r;
  }
  void Give(EventRecord* r) {
    std::erase(held_, r);
    FreeEventRecord(r);
  }
  std::vector<EventRecord*> held_;
};

TEST_F(EventCacheTest, GrowsInOneStepToNormalThenBlockByBlockUpToMax) {
  Create(2, 5, 7);
  EXPECT_EQ(Obtained.load(), 2) << "Min blocks made at creation";
  struct Step {
    uint32_t allocated, inUse, obtained;
  };
  const Step after[] = {{2, 1, 2}, {2, 2, 2}, {5, 3, 5}, {5, 4, 5}, {5, 5, 5}, {6, 6, 6}, {7, 7, 7}};
  for (const Step& s : after) {
    ASSERT_NE(Take(), nullptr);
    EXPECT_EQ(EventCache.Allocated.load(), s.allocated);
    EXPECT_EQ(EventCache.InUse.load(), s.inUse);
    EXPECT_EQ(Obtained.load(), int(s.obtained));
  }
  // Max in use: a request without wait mode gives up after Retries + 1 rounds.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Take(0), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3 * 20));
  EXPECT_EQ(EventCache.InUse.load(), 7u);
}

TEST_F(EventCacheTest, AWaitingRequestIsServedByTheNextReturnedBlock) {
  Create(1, 1, 1, 0);
  EventRecord* only = Take();
  ASSERT_NE(only, nullptr);
  std::atomic<EventRecord*> got{nullptr};
  std::thread waiter([&] { got = AllocEventRecord(1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // several rounds with Retries 0
  EXPECT_EQ(got.load(), nullptr);
  Give(only);
  waiter.join();
  EXPECT_EQ(got.load(), only);
  held_.push_back(got.load());
}

// Reception pacing: at Normal with nothing free, a received event waits for
// a block that the pipeline returns (here long before the Delay pause would
// end) and takes that one; the cache does not grow.
TEST_F(EventCacheTest, AReceivedEventTakesAReturnedBlockRatherThanGrowTheCache) {
  Create(2, 2, 4, 2, /*delay=*/10000);
  EventRecord* a = Take();
  ASSERT_NE(Take(), nullptr);
  std::atomic<EventRecord*> got{nullptr};
  std::thread receiver([&] {
    EventRecord* r = nullptr;
    if (AllocReceivedEventRecords(0, &r, 1) == 1) got = r;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(got.load(), nullptr) << "nothing free: the request waits";
  Give(a);
  receiver.join();
  EXPECT_EQ(got.load(), a);
  held_.push_back(got.load());
  EXPECT_EQ(EventCache.Allocated.load(), 2u);
  EXPECT_EQ(EventCache.InUse.load(), 2u);
}

// When nothing comes back within the pause, the cache's own steps follow:
// one new block beyond Normal.
TEST_F(EventCacheTest, WithNothingReturnedAPacedRequestGrowsTheCacheAsBefore) {
  Create(2, 2, 4, 2, /*delay=*/20);
  ASSERT_NE(Take(), nullptr);
  ASSERT_NE(Take(), nullptr);
  ASSERT_NE(TakeReceived(), nullptr);
  EXPECT_EQ(EventCache.Allocated.load(), 3u);
  EXPECT_EQ(Obtained.load(), 3);
}

// Groups: free blocks are taken up to the number asked for under one lock;
// the counts stay exact and all come back together.
TEST_F(EventCacheTest, GroupsOfBlocksAreTakenAndReturnedWithExactCounts) {
  Create(8, 8, 8);
  EventRecord* group[8] = {};
  EXPECT_EQ(TakeFreeEventRecords(group, 5), 5u);
  EXPECT_EQ(EventCache.InUse.load(), 5u);
  EXPECT_EQ(AllocReceivedEventRecords(0, group + 5, 10), 3u) << "only what is free";
  EXPECT_EQ(EventCache.InUse.load(), 8u);
  EXPECT_EQ(TakeFreeEventRecords(group, 1), 0u) << "never grows, never waits";
  EXPECT_EQ(EventCache.Allocated.load(), 8u);
  for (EventRecord* r : group) {
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Next, nullptr);
  }
  FreeEventRecords(group, 8);
  EXPECT_EQ(EventCache.InUse.load(), 0u);
  EXPECT_EQ(EventCache.FreeCount, 8u);
}

TEST_F(EventCacheTest, AReturnedBlockIsTheNextOneHandedOut) {
  Create(4, 4, 4);
  EventRecord* a = Take();
  EventRecord* b = Take();
  Give(a);
  EXPECT_EQ(Take(), a);
  Give(b);
  EXPECT_EQ(Take(), b);
}

TEST_F(EventCacheTest, ATakenBlockCarriesNoPointerOfThePreviousEvent) {
  Create(1, 1, 1);
  EventRecord* r = Take();
  sem_t ack;
  sem_init(&ack, 0, 0);
  // The previous event: inline data and an acknowledgement semaphore that its
  // connection has destroyed since.
  r->Header.Flags = EVF_DATA | EVF_SYNCHRONOUS;
  r->Data = r->Payload + 10;
  r->AckSignal = &ack;
  Give(r);
  sem_destroy(&ack);

  EventRecord* again = Take();
  ASSERT_EQ(again, r);
  EXPECT_EQ(again->Header.Flags, 0u);
  EXPECT_EQ(again->Data, nullptr);
  EXPECT_EQ(again->AckSignal, nullptr);
  EXPECT_EQ(again->Next, nullptr);
  // A connection that read a LargeData header and ended before it had a
  // buffer returns the block: nothing is freed that the record does not own.
  again->Header.Flags = EVF_DATA | EVF_LARGE_DATA;
  Give(again);
}

TEST_F(EventCacheTest, ReturningALargeDataBlockFreesItsBuffer) {
  Create(1, 1, 1);
  EventRecord* r = Take();
  r->Header.Flags = EVF_DATA | EVF_LARGE_DATA;
  r->Data = static_cast<uint8_t*>(malloc(10000));
  Give(r);  // AddressSanitizer reports the buffer if it leaks
  EXPECT_EQ(r->Data, nullptr);
}

TEST_F(EventCacheTest, ASingleBlockThatTheSystemRefusesLeavesTheCountsAsTheyWere) {
  Create(1, 1, 3);
  ASSERT_NE(Take(), nullptr);
  RefuseFrom = 1;
  EXPECT_EQ(Take(), nullptr);
  EXPECT_EQ(EventCache.Allocated.load(), 1u);
  EXPECT_EQ(EventCache.InUse.load(), 1u);
  RefuseFrom = -1;
  EXPECT_NE(Take(), nullptr);
  EXPECT_EQ(EventCache.Allocated.load(), 2u);
}

TEST_F(EventCacheTest, AfterTheShutdownFlagNoBlockIsGivenEvenInWaitMode) {
  Create(2, 2, 2, 0);
  EventRecord* a = Take();
  EventRecord* b = Take();
  std::atomic<bool> returned{false};
  std::atomic<EventRecord*> got{a};
  std::thread waiter([&] {
    got = AllocEventRecord(1);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  SetShutdownFlag();
  waiter.join();
  EXPECT_EQ(got.load(), nullptr);
  Give(a);  // a free block is there now, and still none is given
  EXPECT_EQ(AllocEventRecord(1), nullptr);
  EXPECT_EQ(AllocEventRecord(0), nullptr);
  Give(b);
}

// Reception pacing with more waiting connections than processors: they
// sleep (no polling) and are served in turn, oldest first, by the threads
// that return groups. A missed wake-up would leave a request to its pause
// (10 s here) and then grow the cache.
TEST_F(EventCacheTest, ManyWaitingReceiversAreServedByReturnedGroupsWithoutGrowth) {
  constexpr uint32_t kBlocks = 64, kReceivers = 48;
  Create(kBlocks, kBlocks, 2 * kBlocks, 2, /*delay=*/10000);
  std::vector<EventRecord*> taken;
  for (uint32_t i = 0; i < kBlocks; ++i) taken.push_back(AllocEventRecord(0));
  ASSERT_EQ(std::count(taken.begin(), taken.end(), nullptr), 0);
  std::atomic<uint32_t> served{0};
  std::vector<EventRecord*> got(kReceivers, nullptr);
  std::vector<std::thread> receivers;
  for (uint32_t i = 0; i < kReceivers; ++i)
    receivers.emplace_back([&, i] {
      if (AllocReceivedEventRecords(0, &got[i], 1) == 1) ++served;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(served.load(), 0u) << "nothing free: every request waits";
  auto start = std::chrono::steady_clock::now();
  for (uint32_t at = 0; at < kBlocks; at += 16) FreeEventRecords(&taken[at], 16);
  for (auto& t : receivers) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "a waiter waited its pause";
  EXPECT_EQ(served.load(), kReceivers);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "a block handed out twice";
  EXPECT_EQ(EventCache.Allocated.load(), kBlocks) << "the cache grew although blocks came back";
  EXPECT_EQ(EventCache.InUse.load(), kReceivers);
  FreeEventRecords(got.data(), got.size());
  EXPECT_EQ(EventCache.InUse.load(), 0u);
}

// The shutdown wakes paced requests at once (they sleep without slices):
// none waits out its pause, and none gets a block.
TEST_F(EventCacheTest, TheShutdownWakesWaitingReceiversAtOnce) {
  Create(2, 2, 4, 2, /*delay=*/20000);
  EventRecord* a = Take();
  EventRecord* b = Take();
  std::atomic<uint32_t> given{0}, ended{0};
  std::vector<std::thread> receivers;
  for (int i = 0; i < 8; ++i)
    receivers.emplace_back([&] {
      EventRecord* r = nullptr;
      given += AllocReceivedEventRecords(1, &r, 1);
      ++ended;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ended.load(), 0u);
  auto start = std::chrono::steady_clock::now();
  SetShutdownFlag();
  for (auto& t : receivers) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(given.load(), 0u);
  Give(a);
  Give(b);
  EXPECT_EQ(EventCache.InUse.load(), 0u);
}

// A group returned twice (a connection's spare blocks given back by two
// paths, say): the second return is refused block by block, so the counts
// stay exact and no block is handed out twice afterwards. The same block
// twice within one group counts once.
TEST_F(EventCacheTest, AGroupReturnedTwiceIsRefusedAndTheCountsStayExact) {
  Create(8, 8, 8);
  EventRecord* group[8] = {};
  ASSERT_EQ(TakeFreeEventRecords(group, 8), 8u);
  FreeEventRecords(group, 8);
  EXPECT_EQ(EventCache.DoubleReturns.load(), 0u);
  FreeEventRecords(group, 8);
  FreeEventRecord(group[3]);
  EXPECT_EQ(EventCache.DoubleReturns.load(), 9u);
  EXPECT_EQ(EventCache.InUse.load(), 0u);
  EXPECT_EQ(EventCache.FreeCount, 8u);

  EventRecord* again[8] = {};
  ASSERT_EQ(TakeFreeEventRecords(again, 8), 8u);
  std::vector<EventRecord*> handed(again, again + 8);
  std::sort(handed.begin(), handed.end());
  EXPECT_EQ(std::adjacent_find(handed.begin(), handed.end()), handed.end()) << "a block handed out twice";
  EXPECT_EQ(TakeFreeEventRecords(group, 1), 0u);
  EventRecord* twice[3] = {again[0], again[1], again[0]};
  FreeEventRecords(twice, 3);
  EXPECT_EQ(EventCache.InUse.load(), 6u);
  EXPECT_EQ(EventCache.DoubleReturns.load(), 10u);
  FreeEventRecords(again + 2, 6);
  EXPECT_EQ(EventCache.InUse.load(), 0u);
  EXPECT_EQ(EventCache.FreeCount, 8u);
}

// A waiting request asks for a group: the thread that returns blocks hands
// it up to that many with the wake-up, as soon as WakeThreshold() are free
// (Normal / 16 = 4 here), and the cache does not grow.
TEST_F(EventCacheTest, AWaitingRequestIsHandedAGroupByTheReturningThread) {
  Create(64, 64, 128, 2, /*delay=*/10000);
  ASSERT_EQ(WakeThreshold(), 4u);
  std::vector<EventRecord*> taken(64, nullptr);
  ASSERT_EQ(TakeFreeEventRecords(taken.data(), 64), 64u);
  std::vector<EventRecord*> got(64, nullptr);
  std::atomic<uint32_t> given{0};
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    given = AllocReceivedEventRecords(0, got.data(), 64);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  FreeEventRecords(taken.data(), 3);  // below the threshold: still waiting
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  FreeEventRecords(taken.data() + 3, 13);
  receiver.join();
  EXPECT_EQ(given.load(), 16u) << "every free block in one hand-over";
  EXPECT_EQ(EventCache.InUse.load(), 64u);
  EXPECT_EQ(EventCache.FreeCount, 0u);
  EXPECT_EQ(EventCache.Allocated.load(), 64u);
  for (uint32_t i = 0; i < given; ++i) EXPECT_EQ(got[i]->Next, nullptr) << "taken blocks carry no mark";
  FreeEventRecords(got.data(), given);
  FreeEventRecords(taken.data() + 16, 48);
  EXPECT_EQ(EventCache.InUse.load(), 0u);
  EXPECT_EQ(EventCache.DoubleReturns.load(), 0u);
}

// Many receivers (more than processors) take groups and return them, while
// returns wake waiters with their groups and paced requests grow the cache
// block by block: Max is never exceeded, in use or allocated, and everything
// comes back.
TEST_F(EventCacheTest, ManyReceiversTakingGroupsNeverExceedMax) {
  constexpr uint32_t kMax = 256, kReceivers = 48, kRounds = 200;
  Create(16, 64, kMax, 2, /*delay=*/1);
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> highest{0}, highestAllocated{0};
  std::thread watcher([&] {
    while (!stop.load()) {
      uint32_t inUse = EventCache.InUse.load(), allocated = EventCache.Allocated.load();
      if (inUse > highest.load()) highest = inUse;
      if (allocated > highestAllocated.load()) highestAllocated = allocated;
      std::this_thread::yield();
    }
  });
  std::atomic<uint64_t> blocks{0};
  std::vector<std::thread> receivers;
  for (uint32_t i = 0; i < kReceivers; ++i)
    receivers.emplace_back([&] {
      EventRecord* group[64];
      for (uint32_t round = 0; round < kRounds; ++round) {
        uint32_t n = TakeFreeEventRecords(group, 1 + round % 64);
        if (n == 0) n = AllocReceivedEventRecords(1, group, 64);
        blocks += n;
        if (round % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        FreeEventRecords(group, n);
      }
    });
  for (auto& t : receivers) t.join();
  stop = true;
  watcher.join();
  EXPECT_GT(blocks.load(), uint64_t(kReceivers) * kRounds);
  EXPECT_LE(highest.load(), kMax);
  EXPECT_LE(highestAllocated.load(), kMax);
  EXPECT_LE(EventCache.Peak, kMax);
  EXPECT_EQ(EventCache.InUse.load(), 0u);
  EXPECT_EQ(EventCache.FreeCount, EventCache.Allocated.load());
  EXPECT_EQ(EventCache.Waiters, 0u);
  EXPECT_EQ(EventCache.DoubleReturns.load(), 0u);
}

// The shutdown while connections hold groups and others wait for one: the
// waiters leave with nothing (no block goes to a thread that is ending),
// and the groups still held come back whole, so InUse reaches 0, as the
// shutdown waits for.
TEST_F(EventCacheTest, GroupsHeldAcrossTheShutdownComeBackWhole) {
  Create(16, 16, 32, 2, /*delay=*/20000);
  EventRecord* first[8] = {};
  EventRecord* second[8] = {};
  ASSERT_EQ(TakeFreeEventRecords(first, 8), 8u);
  ASSERT_EQ(AllocReceivedEventRecords(0, second, 8), 8u);
  std::atomic<uint32_t> given{0}, ended{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      EventRecord* group[64];
      given += AllocReceivedEventRecords(1, group, 64);
      ++ended;
    });
  while (true) {
    {
      std::lock_guard<std::mutex> hold(EventCache.CacheLock);
      if (EventCache.Waiters == 4) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  SetShutdownFlag();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(given.load(), 0u);
  EXPECT_EQ(EventCache.InUse.load(), 16u);
  FreeEventRecords(first, 8);
  FreeEventRecords(second, 8);
  EXPECT_EQ(EventCache.InUse.load(), 0u);
  EXPECT_EQ(EventCache.FreeCount, 16u);
  EXPECT_EQ(EventCache.WaitHead, nullptr);
}

TEST_F(EventCacheTest, SizesOutOfOrderAreRaisedSoTheFreeStackCannotOverflow) {
  Create(6, 3, 2);
  EXPECT_EQ(EventCache.Max.load(), 6u);
  for (int i = 0; i < 6; ++i) ASSERT_NE(Take(), nullptr);
  for (EventRecord* r : std::vector<EventRecord*>(held_)) Give(r);
  EXPECT_EQ(EventCache.FreeCount, 6u);
}

// The trimmer's targets: max(Peak × 1.1, Min), at most 1000 blocks a round.
struct TrimCase {
  const char* name;
  uint32_t min, allocated, peak, inUseAfter;
  uint32_t freed, allocatedAfter;
};

class TrimTargets : public EventCacheTest, public ::testing::WithParamInterface<TrimCase> {};

TEST_P(TrimTargets, TrimRoundFreesDownToItsTarget) {
  const TrimCase& c = GetParam();
  Create(c.min, c.allocated, c.allocated);
  // Grow to `allocated` and let a round pass that keeps it all.
  std::vector<EventRecord*> warm;
  for (uint32_t i = 0; i < c.allocated; ++i) warm.push_back(Take());
  for (EventRecord* r : warm) Give(r);
  ASSERT_EQ(TrimEventCache(), 0u);
  std::vector<EventRecord*> burst;
  for (uint32_t i = 0; i < c.peak; ++i) burst.push_back(Take());
  for (uint32_t i = c.inUseAfter; i < c.peak; ++i) Give(burst[i]);
  EXPECT_EQ(TrimEventCache(), c.freed);
  EXPECT_EQ(EventCache.Allocated.load(), c.allocatedAfter);
  EXPECT_EQ(EventCache.Peak, c.inUseAfter) << "Peak starts again from InUse";
  EXPECT_EQ(EventCache.FreeCount + EventCache.InUse.load(), EventCache.Allocated.load());
}

INSTANTIATE_TEST_SUITE_P(
    Cache, TrimTargets,
    ::testing::Values(
        // A busy round keeps 110 % of its peak: 2000 × 1.1 = 2200 > 2000 frees nothing.
        TrimCase{"BusyRoundKeepsTenPercentOverPeak", 100, 2000, 2000, 10, 0, 2000},
        // Peak 1500: target 1650, 350 freed.
        TrimCase{"SurplusAbovePeakIsFreed", 100, 2000, 1500, 10, 350, 1650},
        // Peak 10: target max(11, 100) = 100, but at most 1000 in one round.
        TrimCase{"AtMostAThousandARound", 100, 2500, 10, 10, 1000, 1500},
        // Peak 15 gives 16 before the floor of Min applies.
        TrimCase{"FifteenGivesSixteen", 10, 40, 15, 0, 24, 16},
        TrimCase{"NeverBelowMin", 30, 40, 15, 0, 10, 30}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventCacheTest, QuietRoundsShrinkTheCacheAThousandAtATimeDownToMin) {
  Create(500, 3000, 3000);
  std::vector<EventRecord*> burst;
  for (int i = 0; i < 3000; ++i) burst.push_back(Take());
  for (int i = 100; i < 3000; ++i) Give(burst[size_t(i)]);
  EXPECT_EQ(TrimEventCache(), 0u) << "the round of the burst keeps it";
  EXPECT_EQ(TrimEventCache(), 1000u);
  EXPECT_EQ(TrimEventCache(), 1000u);
  EXPECT_EQ(TrimEventCache(), 500u);
  EXPECT_EQ(TrimEventCache(), 0u);
  EXPECT_EQ(EventCache.Allocated.load(), 500u);
}

// The system refuses a block while the cache grows to Normal: the out-of-
// memory event reaches the logging channel and the process ends with -1.
struct GrowthFailure {
  const char* name;
  int refuseFrom;        // blocks the system gives in all
  bool eventExpected;    // a free block was there for the event
};

class GrowthFailureEnds : public ::testing::TestWithParam<GrowthFailure> {};

void RunGrowthFailure(const std::string& logPath, int refuseFrom) {
  EventCacheSettings s = SmallCache();
  s.Min = 2;
  s.Normal = 8;
  s.Max = 8;
  SetEventBlockAllocator(&kCounting);
  if (!StartServerCore(s, 0)) _exit(3);
  LoggingChannel = LoadTestChannel("Logging", "log=" + logPath);
  if (LoggingChannel == nullptr) _exit(4);
  StartPipelineThreads();
  // Two blocks in use, so the third request grows the cache.
  AllocEventRecord(0);
  AllocEventRecord(0);
  RefuseFrom = refuseFrom;
  AllocEventRecord(0);
  _exit(5);  // not reached
}

TEST_P(GrowthFailureEnds, TheProcessEndsWithMinusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe death test runs this body again in a fresh process; the
  // child must write where the parent reads.
  std::optional<ScratchDir> scratch;
  if (getenv("GROWTH_FAILURE_LOG") == nullptr) {
    scratch.emplace();
    setenv("GROWTH_FAILURE_LOG", scratch->File("channel.log").c_str(), 1);
  }
  std::string logPath = getenv("GROWTH_FAILURE_LOG");
  EXPECT_EXIT(RunGrowthFailure(logPath, GetParam().refuseFrom), ::testing::ExitedWithCode(255), "");
  auto events = TestDriverCalls(ReadTestDriverLog(logPath), "EVENT");
  unlink(logPath.c_str());
  unsetenv("GROWTH_FAILURE_LOG");
  if (!GetParam().eventExpected) {
    EXPECT_TRUE(events.empty());
    return;
  }
  ASSERT_EQ(events.size(), 1u);
  EventHeader h = events[0].Header();
  EXPECT_EQ(h.EventID, EVENT_OUT_OF_MEMORY);
  EXPECT_EQ(h.Value1, EVENT_RECORD_BYTES);
  EXPECT_EQ(events[0].PayloadText(0, h.ComponentLength), "Tessal Audit\\Engine");
  EXPECT_EQ(events[0].PayloadText(h.ComponentLength, h.Text1Length), "tessald.unx");
}

INSTANTIATE_TEST_SUITE_P(Cache, GrowthFailureEnds,
                         ::testing::Values(GrowthFailure{"SomeBlocksMade", 5, true},
                                           GrowthFailure{"NoBlockMade", 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
