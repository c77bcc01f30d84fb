// The event cache: the pool of EventRecord blocks from which every event of
// tessald is built.
//
// Blocks are kept for reuse instead of going back to the system. The cache
// starts with Min blocks, grows to Normal in one step when they are all in
// use, then block by block (after a Delay pause each) up to Max blocks in use;
// beyond that requesters wait in rounds of BlockDelay. The trimmer gives
// surplus free blocks back every ten seconds, never below Min or below 110 %
// of the busiest moment of the last round.
//
// A block taken from the cache has Flags, Data, AckSignal and Next cleared
// (the rest keeps the previous event's bytes; every writer sets what it uses),
// so a reused block can never free or post another event's pointers. After
// the shutdown flag is set, AllocEventRecord gives no block, in wait mode too.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <semaphore.h>

#include <atomic>
#include <mutex>

#include "taudit/eventrecord.h"

// Blocks move between the cache and the threads that use them in groups of
// at most this many: a connection's spare blocks, a waiting request's
// hand-over, the notification thread's returns. A group costs one hold of
// CacheLock and, for a request that waited, one wake-up; on a virtual
// machine a wake-up costs tens of microseconds of the thread that posts it
// (the notification thread, which every event passes), so groups are large.
constexpr uint32_t CACHE_GROUP_BLOCKS = 256;

struct EventCacheSettings {
  uint32_t Min = 10000;        // blocks made at creation; floor of trimming
  uint32_t Normal = 40000;     // size the cache grows to in one step
  uint32_t Max = 80000;        // most blocks in use at once
  uint32_t Retries = 10;       // waiting rounds before a request without wait mode fails
  uint32_t Delay = 20;         // ms before each single block made beyond Normal
  uint32_t BlockDelay = 1500;  // ms of each waiting round with Max blocks in use
};

// A request for received events' blocks that waits for the pipeline to
// return some (reception pacing). It lives on the waiting thread's stack and
// sits in the cache's queue of waiters, oldest first; a thread that returns
// blocks takes the oldest waiter off the queue and hands it its blocks
// directly (into Out, up to Want), under CacheLock, then posts Signal. The
// waiter thus wakes with its blocks in hand: it never has to win the lock
// against the others to get them, and one wake-up serves a group of events.
// The shutdown takes every waiter off with none given.
struct CacheWaiter {
  EventRecord** Out;
  uint32_t Want;
  uint32_t Given = 0;
  bool Served = false;  // off the queue; Signal is posted (or about to be)
  CacheWaiter* Next = nullptr;
  // Set (release) by the poster once it is done with the waiter but for the
  // post itself; the waiter reads it (acquire) before it leaves, so that its
  // stack can be used again.
  std::atomic<bool> Posted{false};
  sem_t Signal;
};

// The process-wide cache. Every field is guarded by CacheLock; InUse,
// Allocated and Max are atomics because the status console and the shutdown
// wait read them without the lock.
//
// CacheLock is a plain mutex: hundreds of connection threads may want it at
// once, more than there are processors, and a lock that spins before it
// sleeps has them burn the processors that the holder and the storage thread
// need. The critical sections are short and taken once per group of events.
struct EventCacheData {
  std::mutex CacheLock;
  EventRecord** FreeStack = nullptr;  // room for Max entries, filled from index 0
  uint32_t FreeCount = 0;             // the top entry is the most recently returned block
  std::atomic<uint32_t> Allocated{0};  // free plus in use
  // Blocks outside the free stack: in events, in the pipeline, and in the
  // connections' spare blocks (taken in groups, not yet filled). Max bounds
  // them all, and the trimmer frees only blocks of the free stack.
  std::atomic<uint32_t> InUse{0};
  uint32_t Peak = 0;                   // highest InUse since the last trimming round
  uint32_t Min = 0, Normal = 0;
  std::atomic<uint32_t> Max{0};
  uint32_t Retries = 0, Delay = 0, BlockDelay = 0;
  bool Created = false;
  // Reception pacing (AllocReceivedEventRecords): the requests that wait for
  // returned blocks, oldest first. They sleep until they are served, their
  // pause ends or the shutdown comes, never in slices and never spinning.
  CacheWaiter* WaitHead = nullptr;
  CacheWaiter* WaitTail = nullptr;
  uint32_t Waiters = 0;
  // Returns of a block that was already free (refused, not counted): a
  // fault of the caller, kept so that tests can see it.
  std::atomic<uint32_t> DoubleReturns{0};
};
extern EventCacheData EventCache;

// Blocks from the system, zero-filled. Tests replace the allocator to make
// the system refuse a block; NULL restores calloc/free.
struct EventBlockAllocator {
  void* (*Allocate)(size_t bytes);  // must return zero-filled memory, or NULL
  void (*Release)(void* block);
};
void SetEventBlockAllocator(const EventBlockAllocator* allocator);

// Records for a size in KB as the logging-server object gives it:
// kb × 1024 ÷ 5192, rounded down.
uint32_t CacheRecordsFromKB(uint32_t kb);

// Creates the cache: Normal is raised to Min and Max to Normal where needed
// (so that the free stack can never overflow), and Max is at least 1. Makes
// Min zero-filled blocks. Returns 1, or 0 when memory runs out (nothing is
// left allocated then).
int CreateEventCache(const EventCacheSettings& settings);

// Gives every free block and the free stack back to the system. Called when
// InUse is 0 (the shutdown waits for that); a block still in use is not
// touched, and a FreeEventRecord after this gives its block to the system.
void DestroyEventCache();

// A block for a new event, or NULL. `wait` 1: wait while Max blocks are in
// use; 0: give up after Retries + 1 rounds of BlockDelay.
EventRecord* AllocEventRecord(int wait);

// Blocks for received events, with reception pacing: when no block is
// free and the cache would have to grow beyond Normal (a Delay pause per
// block, or BlockDelay rounds at Max), the request first waits, at most that
// pause, for the pipeline to return blocks, and takes one as soon as some
// are back. A flood is thus slowed to the pace of the storage thread instead
// of sleeping while the queue runs dry. When nothing comes back in time the
// steps of AllocEventRecord follow unchanged.
//
// Free blocks at hand are taken up to `want` at once into `out` (one hold
// of the lock for a group of events). A request that waits is handed up to
// `want` blocks by the thread that returns them, as soon as that many are
// free, or WakeThreshold() when fewer are asked for (a wake-up per group of
// events, not per event); the growth and waiting steps after the pause give
// one. Returns the number given; 0 means none could be had
// (AllocEventRecord would have returned NULL).
uint32_t AllocReceivedEventRecords(int wait, EventRecord** out, uint32_t want);
// Free blocks at hand only (AllocEventRecord's first step alone), up to
// `want`, under one hold of the lock; never grows the cache, never waits.
// The number taken, 0 when none is free.
uint32_t TakeFreeEventRecords(EventRecord** out, uint32_t want);

// Wakes every request that waits for returned blocks (reception pacing), so
// that it sees the shutdown flag at once instead of at the end of its pause.
void WakeEventCacheWaiters();

// The free blocks at which the oldest waiting request is served when it asks
// for more: Normal / 16, at least 1, at most CACHE_GROUP_BLOCKS.
uint32_t WakeThreshold();

// Returns a block: its separate data buffer (LargeData; allocated with
// malloc) is freed, Next and six part pointers are cleared. NULL is ignored,
// and so is a block that is free already (returned twice): it is counted in
// DoubleReturns, and neither InUse nor the free stack changes. (A free block
// carries a mark in Next that taking it clears.)
void FreeEventRecord(EventRecord* block);
// The same for `count` blocks, under one hold of the lock (the notification
// thread returns what it has dispatched in small groups).
void FreeEventRecords(EventRecord* const* blocks, size_t count);

// The trimmer: one round every ten seconds until the shutdown flag is set.
// A thread start routine (detached, SERVER_THREAD_STACK_BYTES).
void* CacheTrimThread(void*);

// One trimming round (steps after the pause): frees at most 1000 blocks down
// to max(Peak × 1.1, Min) and sets Peak to InUse. Returns the number freed.
uint32_t TrimEventCache();
