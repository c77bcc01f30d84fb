// The event cache (see eventcache.h).
#include "eventcache.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "largedata.h"
#include "pipeline.h"
#include "serverevents.h"
#include "serverstate.h"

EventCacheData EventCache;

namespace {

void* CallocBlock(size_t bytes) { return calloc(1, bytes); }

// Guarded by EventCache.CacheLock (read in the same critical sections that
// allocate or release blocks).
EventBlockAllocator Blocks = {CallocBlock, free};

EventRecord* NewBlock() { return static_cast<EventRecord*>(Blocks.Allocate(sizeof(EventRecord))); }

// How long the out-of-memory path waits for its event to be stored before the
// process ends.
constexpr unsigned kFatalEventWaitMs = 5000;

// A block as it leaves the cache: nothing of the previous event that a later
// free or acknowledgement would act on.
EventRecord* Taken(EventRecord* block) {
  block->Header.Flags = 0;
  block->Data = nullptr;
  block->AckSignal = nullptr;
  block->Next = nullptr;
  return block;
}

void CountTaken(EventCacheData& c) {
  uint32_t inUse = c.InUse.load(std::memory_order_relaxed) + 1;
  c.InUse.store(inUse, std::memory_order_relaxed);
  if (c.Peak < inUse) c.Peak = inUse;
}

// The block for the cache's own out-of-memory event comes from the free stack
// only: the cache must not try to grow again.
EventRecord* TakeFreeBlockOnly() {
  std::lock_guard<AdaptiveMutex> hold(EventCache.CacheLock);
  if (EventCache.FreeCount == 0) return nullptr;
  EventRecord* block = EventCache.FreeStack[--EventCache.FreeCount];
  CountTaken(EventCache);
  return Taken(block);
}

// The system refused a block while the cache grew to Normal: report it and
// end the process. The event is given a few seconds to reach the logging
// channel, which it could not if the process ended at once.
[[noreturn]] void EndOnGrowthFailure() {
  if (EventRecord* block = TakeFreeBlockOnly()) {
    uint32_t mark = QueueServerEventInBlock(block, COMPONENT_ENGINE, EVENT_OUT_OF_MEMORY,
                                            SEVERITY_SERVER, nullptr, "tessald.unx", nullptr,
                                            nullptr, EVENT_RECORD_BYTES, 0, 0, 0, nullptr);
    if (mark != 0) WaitUntilStored(mark, kFatalEventWaitMs);
  }
  _exit(255);
}

}  // namespace

void SetEventBlockAllocator(const EventBlockAllocator* allocator) {
  std::lock_guard<AdaptiveMutex> hold(EventCache.CacheLock);
  Blocks = allocator ? *allocator : EventBlockAllocator{CallocBlock, free};
}

uint32_t CacheRecordsFromKB(uint32_t kb) { return uint32_t(uint64_t(kb) * 1024 / EVENT_RECORD_BYTES); }

int CreateEventCache(const EventCacheSettings& s) {
  EventCacheData& c = EventCache;
  std::lock_guard<AdaptiveMutex> hold(c.CacheLock);
  if (c.Created) return 0;
  uint32_t normal = s.Normal < s.Min ? s.Min : s.Normal;
  uint32_t max = s.Max < normal ? normal : s.Max;
  if (max == 0) max = 1;
  c.FreeStack = static_cast<EventRecord**>(calloc(max, sizeof(EventRecord*)));
  if (c.FreeStack == nullptr) return 0;
  for (uint32_t i = 0; i < s.Min; ++i) {
    EventRecord* block = NewBlock();
    if (block == nullptr) {
      while (i > 0) Blocks.Release(c.FreeStack[--i]);
      free(c.FreeStack);
      c.FreeStack = nullptr;
      return 0;
    }
    c.FreeStack[i] = block;
  }
  c.FreeCount = s.Min;
  c.Allocated.store(s.Min);
  c.InUse.store(0);
  c.Peak = 0;
  c.Min = s.Min;
  c.Normal = normal;
  c.Max.store(max);
  c.Retries = s.Retries;
  c.Delay = s.Delay;
  c.BlockDelay = s.BlockDelay;
  c.Created = true;
  return 1;
}

void DestroyEventCache() {
  EventCacheData& c = EventCache;
  std::lock_guard<AdaptiveMutex> hold(c.CacheLock);
  if (!c.Created) return;
  for (uint32_t i = 0; i < c.FreeCount; ++i) Blocks.Release(c.FreeStack[i]);
  free(c.FreeStack);
  c.FreeStack = nullptr;
  c.FreeCount = 0;
  c.Allocated.store(0);
  c.Peak = 0;
  c.Max.store(0);
  c.Created = false;
}

namespace {

// Waiting connection threads are woken one at a time, when a group of
// blocks is free: one wake-up per returned block would cost the notification
// thread a system call per event under a flood, and waking every waiter at
// once has them queue up on the lock. A waiter that leaves enough behind
// wakes the next. The time-out of the wait bounds the delay when fewer come
// back.
uint32_t WakeThreshold(const EventCacheData& c) {
  uint32_t n = c.Normal / 16;
  return n < 1 ? 1 : n > 64 ? 64 : n;
}

// The pause instructions a paced request spends watching for returned
// blocks before it sleeps (some tens of microseconds), in steps. At most
// half the processors watch at a time, so that a flood from many connections
// does not have them all burn processors while they wait for the storage
// thread; the others sleep until a returned group wakes them (each woken
// one waking the next while enough are left), their pause ends or the
// shutdown comes, never in slices: with hundreds of connections, waking each
// every millisecond to look cost more than the events. (Keeping the sleepers
// out of the watch, so that they would be served first, measured slower at
// 32 connections and no faster at 256.)
constexpr int kReturnSpins = 4000;
constexpr int kReturnSpinStep = 500;

int MaxWatchers() {
  static const int most = [] {
    int processors = UsableProcessors();
    return processors < 2 ? 0 : processors < 4 ? 1 : processors / 2;
  }();
  return most;
}

// A place among the watchers, held until the request sleeps or returns.
class WatchSlot {
 public:
  explicit WatchSlot(EventCacheData& c) : c_(c) {}
  ~WatchSlot() { Leave(); }
  bool Take() {
    if (held_) return true;
    if (c_.Watchers.fetch_add(1) < MaxWatchers()) return held_ = true;
    c_.Watchers.fetch_sub(1);
    return false;
  }
  void Leave() {
    if (held_) c_.Watchers.fetch_sub(1);
    held_ = false;
  }

 private:
  EventCacheData& c_;
  bool held_ = false;
};

// Caller holds CacheLock; true when waiters should be woken (after release).
bool ShouldWake(const EventCacheData& c) { return c.Waiters > 0 && c.FreeCount >= WakeThreshold(c); }

// AllocEventRecord's steps; with `paced`, a request that finds no free block
// once the cache has reached Normal first waits, up to the pause the next
// step would make, for blocks that the pipeline returns (the wait and the
// taking are one critical section, so no other thread can take the block
// between them); only then do the growth and waiting steps follow.
//
// Free blocks at hand are taken up to `want` at once (into `out`); the growth
// and waiting steps give one block. Returns the number given, 0 for none.
uint32_t TakeEventRecords(int wait, bool paced, EventRecord** out, uint32_t want) {
  EventCacheData& c = EventCache;
  uint32_t attempts = 0;
  int spins = 0;
  WatchSlot watching(c);
  bool pacing = paced;
  std::chrono::steady_clock::time_point until{};
  for (;;) {
    if (ShutdownFlag.load()) return 0;
    std::unique_lock<AdaptiveMutex> hold(c.CacheLock);
    if (!c.Created) return 0;
    if (c.FreeCount > 0) {
      uint32_t n = 0;
      for (; n < want && c.FreeCount > 0; ++n) {
        out[n] = c.FreeStack[--c.FreeCount];
        CountTaken(c);
      }
      bool wakeNext = paced && ShouldWake(c);
      hold.unlock();
      if (wakeNext) c.BlocksReturned.notify_one();
      for (uint32_t i = 0; i < n; ++i) Taken(out[i]);
      return n;
    }
    if (pacing && c.Allocated.load(std::memory_order_relaxed) >= c.Normal) {
      auto now = std::chrono::steady_clock::now();
      if (until == std::chrono::steady_clock::time_point{}) {
        uint32_t pause = c.InUse.load(std::memory_order_relaxed) < c.Max.load(std::memory_order_relaxed)
                             ? c.Delay
                             : c.BlockDelay;
        until = now + std::chrono::milliseconds(pause);
      }
      if (now < until) {
        // Under load the pipeline returns blocks every few microseconds:
        // watch for a return for a moment before sleeping, since a sleep
        // costs the returning thread a wake-up call and this one a
        // scheduling delay.
        if (spins < kReturnSpins && watching.Take()) {
          uint32_t seen = c.Returns.load(std::memory_order_relaxed);
          hold.unlock();
          for (int i = 0; i < kReturnSpinStep && c.Returns.load(std::memory_order_relaxed) == seen; ++i)
            __builtin_ia32_pause();
          spins += kReturnSpinStep;
          continue;
        }
        watching.Leave();
        if (ShutdownFlag.load()) return 0;  // under the lock: see WakeEventCacheWaiters
        ++c.Waiters;
        c.BlocksReturned.wait_until(hold, until);
        --c.Waiters;
        continue;
      }
      pacing = false;  // nothing came back in time: the cache's own steps from here
    }
    uint32_t allocated = c.Allocated.load(std::memory_order_relaxed);
    if (allocated < c.Normal) {
      // Grow to Normal in one step, under the lock.
      for (uint32_t made = 0; allocated + made < c.Normal; ++made) {
        EventRecord* block = NewBlock();
        if (block == nullptr) {
          c.Allocated.store(allocated + made);
          hold.unlock();
          EndOnGrowthFailure();
        }
        c.FreeStack[c.FreeCount++] = block;
      }
      c.Allocated.store(c.Normal);
      continue;
    }
    if (c.InUse.load(std::memory_order_relaxed) < c.Max.load(std::memory_order_relaxed)) {
      CountTaken(c);
      c.Allocated.store(allocated + 1);
      uint32_t delay = c.Delay;
      void* (*allocate)(size_t) = Blocks.Allocate;
      hold.unlock();
      PauseMilliseconds(delay);
      auto* block = static_cast<EventRecord*>(allocate(sizeof(EventRecord)));
      if (block == nullptr) {
        hold.lock();
        c.InUse.store(c.InUse.load(std::memory_order_relaxed) - 1);
        c.Allocated.store(c.Allocated.load(std::memory_order_relaxed) - 1);
        return 0;
      }
      out[0] = block;  // fresh from the system: already zero-filled
      return 1;
    }
    uint32_t blockDelay = c.BlockDelay;
    hold.unlock();
    PauseUnlessShutdown(blockDelay);
    if (attempts >= c.Retries) {
      if (!wait) return 0;
      attempts = 0;
    } else {
      ++attempts;
    }
  }
}

}  // namespace

EventRecord* AllocEventRecord(int wait) {
  EventRecord* block = nullptr;
  return TakeEventRecords(wait, false, &block, 1) ? block : nullptr;
}

uint32_t AllocReceivedEventRecords(int wait, EventRecord** out, uint32_t want) {
  return want ? TakeEventRecords(wait, true, out, want) : 0;
}

uint32_t TakeFreeEventRecords(EventRecord** out, uint32_t want) {
  if (ShutdownFlag.load()) return 0;
  EventCacheData& c = EventCache;
  uint32_t n = 0;
  bool wake;
  {
    std::lock_guard<AdaptiveMutex> hold(c.CacheLock);
    if (!c.Created) return 0;
    for (; n < want && c.FreeCount > 0; ++n) {
      out[n] = c.FreeStack[--c.FreeCount];
      CountTaken(c);
    }
    wake = ShouldWake(c);
  }
  if (wake) c.BlocksReturned.notify_one();
  // The blocks are the caller's now: their fields are written without the
  // lock (each write may have to fetch the line from another processor).
  for (uint32_t i = 0; i < n; ++i) Taken(out[i]);
  return n;
}

namespace {

// The data buffer belongs to its record alone: freed without the cache's
// lock (and given back to the LargeData budget).
void ReleaseLargeData(EventRecord* block) {
  if (block->Header.Flags & EVF_LARGE_DATA) {
    FreeLargeData(block->Data);
    block->Data = nullptr;
  }
}

// A block's part pointers cleared before it goes back: done before the lock
// is taken, since the block is still the caller's alone.
void ClearParts(EventRecord* block) {
  block->Next = nullptr;
  block->Originator = block->Target = block->SubTarget = nullptr;
  block->Text1 = block->Text2 = block->Text3 = nullptr;
}

// One block back (its parts cleared); the caller holds CacheLock.
void ReturnLocked(EventCacheData& c, EventRecord* block) {
  if (c.Created) c.InUse.store(c.InUse.load(std::memory_order_relaxed) - 1);
  if (c.Created && c.FreeCount < c.Allocated.load(std::memory_order_relaxed) &&
      c.FreeCount < c.Max.load(std::memory_order_relaxed)) {
    c.FreeStack[c.FreeCount++] = block;
  } else {
    Blocks.Release(block);
  }
}



}  // namespace

void FreeEventRecord(EventRecord* block) {
  if (block == nullptr) return;
  FreeEventRecords(&block, 1);
}

void FreeEventRecords(EventRecord* const* blocks, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (blocks[i] == nullptr) continue;
    ReleaseLargeData(blocks[i]);
    ClearParts(blocks[i]);
  }
  EventCacheData& c = EventCache;
  bool wake;
  {
    std::lock_guard<AdaptiveMutex> hold(c.CacheLock);
    for (size_t i = 0; i < count; ++i)
      if (blocks[i] != nullptr) ReturnLocked(c, blocks[i]);
    wake = ShouldWake(c);
  }
  c.Returns.fetch_add(1, std::memory_order_relaxed);
  if (wake) c.BlocksReturned.notify_one();
}


void WakeEventCacheWaiters() {
  EventCacheData& c = EventCache;
  // Under the lock: a request between its test of the flag and its sleep
  // holds it, so it cannot miss this.
  { std::lock_guard<AdaptiveMutex> hold(c.CacheLock); }
  c.BlocksReturned.notify_all();
}

uint32_t TrimEventCache() {
  EventCacheData& c = EventCache;
  std::lock_guard<AdaptiveMutex> hold(c.CacheLock);
  if (!c.Created) return 0;
  double peak = c.Peak;
  uint32_t target = uint32_t(peak + peak * 0.1);
  if (target < c.Min) target = c.Min;
  uint32_t allocated = c.Allocated.load(std::memory_order_relaxed);
  uint32_t freed = 0;
  if (allocated > c.Min && allocated > target) {
    uint32_t n = allocated - target;
    if (n > 1000) n = 1000;
    if (n > c.FreeCount) n = c.FreeCount;  // cannot happen while the invariants hold
    for (; freed < n; ++freed) Blocks.Release(c.FreeStack[--c.FreeCount]);
    c.Allocated.store(allocated - n);
  }
  c.Peak = c.InUse.load(std::memory_order_relaxed);
  return freed;
}

void* CacheTrimThread(void*) {
  for (;;) {
    for (int second = 0; second < 10; ++second)
      if (!PauseUnlessShutdown(1000)) return nullptr;
    TrimEventCache();
  }
}
