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

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "adaptivemutex.h"
#include "taudit/eventrecord.h"

struct EventCacheSettings {
  uint32_t Min = 10000;        // blocks made at creation; floor of trimming
  uint32_t Normal = 40000;     // size the cache grows to in one step
  uint32_t Max = 80000;        // most blocks in use at once
  uint32_t Retries = 10;       // waiting rounds before a request without wait mode fails
  uint32_t Delay = 20;         // ms before each single block made beyond Normal
  uint32_t BlockDelay = 1500;  // ms of each waiting round with Max blocks in use
};

// The process-wide cache. Every field is guarded by CacheLock; InUse,
// Allocated and Max are atomics because the status console and the shutdown
// wait read them without the lock.
struct EventCacheData {
  AdaptiveMutex CacheLock;
  EventRecord** FreeStack = nullptr;  // room for Max entries, filled from index 0
  uint32_t FreeCount = 0;             // the top entry is the most recently returned block
  std::atomic<uint32_t> Allocated{0};  // free plus in use
  std::atomic<uint32_t> InUse{0};
  uint32_t Peak = 0;                   // highest InUse since the last trimming round
  uint32_t Min = 0, Normal = 0;
  std::atomic<uint32_t> Max{0};
  uint32_t Retries = 0, Delay = 0, BlockDelay = 0;
  bool Created = false;
  // Reception pacing (AllocReceivedEventRecord): the connection threads that
  // wait for returned blocks. They sleep until enough have come back (or
  // their pause ends, or the shutdown wakes them), never in slices: with
  // hundreds of connections, waking each every millisecond to look costs more
  // than the events themselves.
  uint32_t Waiters = 0;
  std::condition_variable_any BlocksReturned;
  // Counts the returns of blocks to the free stack; a connection thread
  // about to wait watches it for a moment before it sleeps.
  alignas(64) std::atomic<uint32_t> Returns{0};
  std::atomic<int> Watchers{0};  // threads watching Returns at the moment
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
// Blocks for received events that the input buffer already holds whole are
// taken up to `want` at once into `out` when free blocks are at hand (one
// hold of the lock for a group of events); the growth and waiting steps give
// one. Returns the number given; 0 means none could be had (AllocEventRecord
// would have returned NULL).
uint32_t AllocReceivedEventRecords(int wait, EventRecord** out, uint32_t want);
// Free blocks at hand only (AllocEventRecord's first step alone), up to
// `want`, under one hold of the lock; never grows the cache, never waits.
// The number taken, 0 when none is free.
uint32_t TakeFreeEventRecords(EventRecord** out, uint32_t want);

// Wakes every request that waits for returned blocks (reception pacing), so
// that it sees the shutdown flag at once instead of at the end of its pause.
void WakeEventCacheWaiters();

// Returns a block: its separate data buffer (LargeData; allocated with
// malloc) is freed, Next and six part pointers are cleared. NULL is ignored.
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
