// Monitors: per-client counts of stored events of chosen event IDs (the
// requests 'D', 'X', 'S' and 'M').
//
// All clients that watch one event ID share one MonitorNode, which lives as
// long as some client entry refers to it. The nodes form the monitor list,
// doubly linked in creation order, at most one per event ID, with an index by
// event ID beside it, both guarded by the monitor lock: connection threads change the list under its write lock;
// the notification thread counts and the reports read under its read lock.
// Counters are atomics, since the notification thread raises them while
// report readers read them under the same read lock.
//
// Each connection keeps its entries (node references, in the order added;
// one ID may be added several times) in its own array, used only by its own
// thread; the array grows by 10 entries when full.
//
// The lock is not re-entrant: nothing here calls another lock operation
// while holding it, and nobody sends on a connection while holding it.
#pragma once

#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <vector>

#include "taudit/eventrecord.h"

struct ConnectionRecord;

// A reader-writer lock of three semaphores that prefers writers: a writer
// holds the gate from its request to its release, so readers that come
// after it wait until it has finished.
struct RWLock {
  std::atomic<int> Valid{0};  // 1 between RWLockInit and RWLockDestroy
  int Readers = 0;            // current readers; guarded by ReaderMutex
  sem_t Gate;                 // passed by readers, held by a writer
  sem_t ReaderMutex;          // guards Readers
  sem_t Resource;             // held by the group of readers or by one writer
};

// Each returns 1, or 0 (doing nothing) for an absent or invalid lock or when
// one of its semaphore operations fails.
int RWLockInit(RWLock* lock);
int RWLockDestroy(RWLock* lock);  // takes the write lock first
int RWLockRead(RWLock* lock);
int RWLockReadUnlock(RWLock* lock);
int RWLockWrite(RWLock* lock);
int RWLockWriteUnlock(RWLock* lock);

struct MonitorNode {
  MonitorNode* Next;               // guarded by the monitor lock, like every field but Counter
  MonitorNode* Previous;
  uint32_t EventID;
  std::atomic<uint32_t> Counter;   // stored events of EventID since the node was made; wraps
  int References;                  // client entries that refer to the node
};

// Nodes in the list; changed under the write lock, read by the status
// console without it.
extern std::atomic<int> MonitorNodeCount;
// Client entries over all connections.
extern std::atomic<uint32_t> MonitorEntryCount;

// The bounds on entries: per connection TAUDIT_MONITORS_PER_CONNECTION
// (default 4096), over all connections TAUDIT_MONITORS_MAX (default 262144);
// each read once. A 'D' beyond either is refused and the connection goes on.
uint32_t MonitorsPerConnection();
uint32_t MonitorsInAll();

// The monitor lock (start-up step 13). Returns 1, 0 when its semaphores
// cannot be made.
int CreateMonitorLock();

// 'D': one more entry for `eventID` (a new node at the tail, counter 0, when
// none exists). Returns 1, or 0 when no node or no array entry can be had, or
// an entry would pass a bound (the array keeps its entries).
int AddMonitor(ConnectionRecord* connection, uint32_t eventID);

// 'X': removes the first entry for `eventID`, the later ones moving up; the
// node goes when its last entry does. Returns 1, or 0 when the connection
// has no entry for it.
int RemoveMonitor(ConnectionRecord* connection, uint32_t eventID);

// 'S' and the teardown: gives back every entry and frees the array. Returns 1.
int RemoveAllMonitors(ConnectionRecord* connection);

// The 'M' reply: the number of the connection's entries, then the event ID
// and counter of each in the order added, all little-endian words, read
// under the read lock. The caller sends it after. Returns 1, or 0 when the
// reply cannot be made (the connection then ends).
int GatherMonitorReport(ConnectionRecord* connection, std::vector<uint8_t>* reply);

// Counts one stored event: under the read lock, the counter of the node of
// the record's EventID, if any, goes up by one; the node is found through an
// index by event ID, in constant time. Only the notification thread
// calls it. Returns 1.
int CountMonitoredEvent(const EventRecord* record);

// Frees every node under the write lock, then destroys the lock. The
// shutdown calls it only once no connection thread is left, since a
// connection's entries refer to the nodes. Returns 1.
int FreeMonitors();

// The allocator of nodes and arrays (realloc semantics); NULL restores
// realloc. For tests that make an allocation fail.
void SetMonitorAllocator(void* (*reallocate)(void* block, size_t bytes));
