// The event cache (see eventcache.h).
#include "eventcache.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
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

// Next of a block in the free stack: a return of such a block is a second
// return, refused.
EventRecord* const kFreeMark = reinterpret_cast<EventRecord*>(&Blocks);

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
  std::lock_guard<std::mutex> hold(EventCache.CacheLock);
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
  std::lock_guard<std::mutex> hold(EventCache.CacheLock);
  Blocks = allocator ? *allocator : EventBlockAllocator{CallocBlock, free};
}

uint32_t CacheRecordsFromKB(uint32_t kb) { return uint32_t(uint64_t(kb) * 1024 / EVENT_RECORD_BYTES); }

int CreateEventCache(const EventCacheSettings& s) {
  EventCacheData& c = EventCache;
  std::lock_guard<std::mutex> hold(c.CacheLock);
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
    block->Next = kFreeMark;
    c.FreeStack[i] = block;
  }
  c.FreeCount = s.Min;
  c.Allocated.store(s.Min);
  c.InUse.store(0);
  c.DoubleReturns.store(0);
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
  std::lock_guard<std::mutex> hold(c.CacheLock);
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

// Up to `want` free blocks into `out`, counted as in use; the caller holds
// CacheLock and clears them (Taken) after it is released.
uint32_t PopFree(EventCacheData& c, EventRecord** out, uint32_t want) {
  uint32_t n = 0;
  for (; n < want && c.FreeCount > 0; ++n) {
    out[n] = c.FreeStack[--c.FreeCount];
    CountTaken(c);
  }
  return n;
}

// The oldest waiter is served once the free blocks reach what it asks for,
// or WakeThreshold() when it asks for more: a returned group then wakes one
// waiter with its blocks, instead of each block waking one. Served waiters
// are collected into `served` (linked through Next) and posted by the caller
// once the lock is released. Caller holds CacheLock.
CacheWaiter* ServeWaiters(EventCacheData& c) {
  CacheWaiter* served = nullptr;
  CacheWaiter** tail = &served;
  uint32_t threshold = WakeThreshold();
  while (c.WaitHead != nullptr) {
    CacheWaiter* w = c.WaitHead;
    if (c.FreeCount < std::min(w->Want, threshold)) break;
    c.WaitHead = w->Next;
    if (c.WaitHead == nullptr) c.WaitTail = nullptr;
    --c.Waiters;
    w->Given = PopFree(c, w->Out, w->Want);
    w->Served = true;
    w->Next = nullptr;
    *tail = w;
    tail = &w->Next;
  }
  return served;
}

// Posts the served waiters; after its post a waiter may be gone at once, so
// its Next is read before.
void PostServed(CacheWaiter* served) {
  while (served != nullptr) {
    CacheWaiter* next = served->Next;
    served->Posted.store(true, std::memory_order_release);
    sem_post(&served->Signal);
    served = next;
  }
}

void Enqueue(EventCacheData& c, CacheWaiter* w) {
  w->Next = nullptr;
  if (c.WaitTail) c.WaitTail->Next = w;
  else c.WaitHead = w;
  c.WaitTail = w;
  ++c.Waiters;
}

// A waiter whose pause ended leaves the queue. Caller holds CacheLock; the
// waiter is not served.
void Dequeue(EventCacheData& c, CacheWaiter* w) {
  CacheWaiter* previous = nullptr;
  for (CacheWaiter* at = c.WaitHead; at != nullptr; previous = at, at = at->Next) {
    if (at != w) continue;
    if (previous) previous->Next = w->Next;
    else c.WaitHead = w->Next;
    if (c.WaitTail == w) c.WaitTail = previous;
    --c.Waiters;
    return;
  }
}

// Waits in the queue of waiters until served, the shutdown, or `until`.
// Entered and left with CacheLock held (`hold`). Returns the blocks given
// (in w->Out), 0 when the pause ended or the shutdown came first.
uint32_t WaitForReturns(EventCacheData& c, std::unique_lock<std::mutex>& hold, EventRecord** out,
                        uint32_t want, std::chrono::steady_clock::time_point until) {
  CacheWaiter w;
  w.Out = out;
  w.Want = want;
  if (sem_init(&w.Signal, 0, 0) != 0) return 0;
  Enqueue(c, &w);
  hold.unlock();
  auto left = until - std::chrono::steady_clock::now();
  timespec deadline = MonotonicDeadline(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
  bool posted = false;
  for (;;) {
    if (sem_clockwait(&w.Signal, CLOCK_MONOTONIC, &deadline) == 0) {
      posted = true;
      break;
    }
    if (errno != EINTR) break;
  }
  hold.lock();
  if (!posted) {
    if (!w.Served) {
      Dequeue(c, &w);
    } else {
      // Served between the time-out and the lock: its post is on the way,
      // and the waiter must not leave before it (the semaphore is its own).
      hold.unlock();
      while (sem_wait(&w.Signal) != 0 && errno == EINTR) {
      }
      hold.lock();
    }
  }
  // Served: its post has been taken, and Posted was set before it; reading
  // it orders the poster's last use of `w` before this frame ends.
  if (w.Served) (void)w.Posted.load(std::memory_order_acquire);
  sem_destroy(&w.Signal);
  return w.Given;
}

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
  bool pacing = paced;
  std::chrono::steady_clock::time_point until{};
  for (;;) {
    if (ShutdownFlag.load()) return 0;
    std::unique_lock<std::mutex> hold(c.CacheLock);
    if (!c.Created) return 0;
    if (c.FreeCount > 0) {
      uint32_t n = PopFree(c, out, want);
      hold.unlock();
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
        if (ShutdownFlag.load()) return 0;  // under the lock: see WakeEventCacheWaiters
        uint32_t n = WaitForReturns(c, hold, out, want, until);
        if (n > 0) {
          hold.unlock();
          for (uint32_t i = 0; i < n; ++i) Taken(out[i]);
          return n;
        }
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
        block->Next = kFreeMark;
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
  uint32_t n;
  {
    std::lock_guard<std::mutex> hold(c.CacheLock);
    if (!c.Created) return 0;
    n = PopFree(c, out, want);
  }
  // The blocks are the caller's now: their fields are written without the
  // lock (each write may have to fetch the line from another processor).
  for (uint32_t i = 0; i < n; ++i) Taken(out[i]);
  return n;
}

uint32_t WakeThreshold() {
  uint32_t n = EventCache.Normal / 16;
  return n < 1 ? 1 : n > CACHE_GROUP_BLOCKS ? CACHE_GROUP_BLOCKS : n;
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

// Blocks are returned under one hold of the lock in groups of at most this
// many (the notification thread's groups, a connection's spare blocks).
constexpr size_t kReturnGroupMost = CACHE_GROUP_BLOCKS;

// One block back (its parts cleared); the caller holds CacheLock.
void ReturnLocked(EventCacheData& c, EventRecord* block) {
  if (c.Created) c.InUse.store(c.InUse.load(std::memory_order_relaxed) - 1);
  if (c.Created && c.FreeCount < c.Allocated.load(std::memory_order_relaxed) &&
      c.FreeCount < c.Max.load(std::memory_order_relaxed)) {
    block->Next = kFreeMark;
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
  // A block already free is left alone (a second return); the test before
  // the lock keeps its mark, which ClearParts would overwrite.
  bool again[kReturnGroupMost] = {};
  size_t twice = 0;
  for (size_t at = 0; at < count; at += kReturnGroupMost) {
    size_t n = std::min(count - at, kReturnGroupMost);
    for (size_t i = 0; i < n; ++i) {
      EventRecord* block = blocks[at + i];
      again[i] = block != nullptr && block->Next == kFreeMark;
      if (block == nullptr || again[i]) continue;
      ReleaseLargeData(block);
      ClearParts(block);
    }
    EventCacheData& c = EventCache;
    CacheWaiter* served;
    {
      std::lock_guard<std::mutex> hold(c.CacheLock);
      for (size_t i = 0; i < n; ++i) {
        EventRecord* block = blocks[at + i];
        if (block == nullptr) continue;
        // Tested again under the lock: the same block twice in one group.
        if (again[i] || block->Next == kFreeMark) {
          ++twice;
          continue;
        }
        ReturnLocked(c, block);
      }
      served = ServeWaiters(c);
    }
    PostServed(served);
  }
  if (twice) EventCache.DoubleReturns.fetch_add(uint32_t(twice));
}

void WakeEventCacheWaiters() {
  EventCacheData& c = EventCache;
  // Under the lock: a request between its test of the flag and its place in
  // the queue holds it, so it cannot miss this.
  CacheWaiter* served = nullptr;
  {
    std::lock_guard<std::mutex> hold(c.CacheLock);
    CacheWaiter** tail = &served;
    while (CacheWaiter* w = c.WaitHead) {
      c.WaitHead = w->Next;
      w->Served = true;
      w->Next = nullptr;
      *tail = w;
      tail = &w->Next;
    }
    c.WaitTail = nullptr;
    c.Waiters = 0;
  }
  PostServed(served);
}

uint32_t TrimEventCache() {
  EventCacheData& c = EventCache;
  std::lock_guard<std::mutex> hold(c.CacheLock);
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
