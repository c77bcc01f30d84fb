// The storage and notification pipeline: every event, received or made by the
// server, is stored through the logging channel by the storage thread and then
// passed, batch by batch, to the notification thread, which dispatches it to
// the filters' channels and returns its block to the cache.
//
// The two queues link records through Next. A consumer reads Head under the
// queue's lock and walks the list; after its first record it takes the lock
// again and sets Head to NULL, so the list (with whatever producers appended
// meanwhile) becomes its own and later records start a new list. Signal is
// posted each time Head goes from NULL to a record.
//
// Shutdown: SetShutdownFlag, then WakePipelineThreads. The storage thread
// finishes the list in hand, hands it on, and returns everything still queued
// to the cache; the notification thread drains only after the storage thread
// has ended, so no hand-over can come after its drain. Each drain detaches the
// whole list under the queue's lock, so every record goes back exactly once.
#pragma once

#include <semaphore.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "taudit/eventrecord.h"

// Each queue on cache lines of its own: its producers and its consumer
// should not slow the other queue's.
struct alignas(64) EventQueue {
  std::mutex Lock;               // guards Head, Tail and the Next field of the tail
  EventRecord* Head = nullptr;   // NULL when empty
  EventRecord* Tail = nullptr;   // meaningful only while Head is not NULL
  sem_t Signal;                  // posted when Head goes from NULL to a record
};
// sem_wait, after looking for the post for some tens of microseconds: for
// waits that usually end that soon (the next list of a busy queue, the
// acknowledgement of a synchronous event), which then cost no wake-up.
void WaitSemaphoreBriefly(sem_t* signal);
// A connection's wait for the acknowledgement of its synchronous event, as
// WaitSemaphoreBriefly: 1 once the storage thread posted it; 0 when the
// storage thread ended without (the shutdown gave the event back to the
// cache unstored, and nothing will ever post it).
int WaitForAcknowledgement(sem_t* signal);

// CLOCK_MONOTONIC's time `ns` nanoseconds from now (now when not positive),
// for sem_clockwait.
timespec MonotonicDeadline(int64_t ns);

// The processors this process may run on (its affinity), at least 1; read
// once.
int UsableProcessors();

extern EventQueue IncomingQueue;      // producers: connections, server-made events; consumer: storage thread
extern EventQueue NotificationQueue;  // producer: storage thread; consumer: notification thread

// Counters, read without locks by the status console. ReceivedCount is raised
// under IncomingQueue.Lock, StoredCount by the storage thread, NotifiedCount
// by the notification thread's dispatch (once per channel call).
extern std::atomic<uint32_t> ReceivedCount;
extern std::atomic<uint32_t> StoredCount;
extern std::atomic<uint32_t> NotifiedCount;
// Hand-overs from the storage thread to NotificationQueue, one per batch.
extern std::atomic<uint32_t> NotificationHandovers;

// The notification thread's work on one stored event, before its block goes
// back to the cache: the filter dispatch and the monitor count. NULL (the
// default) does nothing. Set before the threads start; read only by the
// notification thread.
typedef void (*NotificationDispatch)(EventRecord* record);
void SetNotificationDispatch(NotificationDispatch dispatch);

// Creates the queues' signals. Events raised before (server-made events of
// an early start-up step) stay queued and are signalled now. Returns 1, 0 on
// failure.
int InitEventQueues();

// A received event into IncomingQueue (reception step 9): under the lock,
// refused during shutdown; else the received counter is raised and the record
// appended (Next must be NULL). Returns 1 when queued (the pipeline owns the
// record from then on), 0 when refused (the caller still owns it).
int QueueIncomingEvent(EventRecord* record);
// The same for `count` records already linked through Next from `first` to
// `last` (whose Next is NULL), in that order and under one hold of the lock:
// all are queued, or during shutdown none.
int QueueIncomingEvents(EventRecord* first, EventRecord* last, uint32_t count);

// The append itself, for a caller that holds IncomingQueue.Lock (server-made
// events sign under it). Raises the received counter and returns its value.
uint32_t AppendIncomingLocked(EventRecord* record);

// Calls the logging channel's ProcessEvent with the record and the channel's
// handle; a LargeData record is passed with DataSize lowered to the channel's
// MaxDataSize, and its own DataSize is put back afterwards. Non-zero: stored.
int StoreEvent(EventRecord* record);

// Thread start routines (detached, DRIVER_CALLER_STACK_BYTES).
void* StorageThread(void*);
void* NotificationThread(void*);

// Starts the storage thread, the notification thread and the cache trimmer.
// Returns the number started (3 when all are running).
int StartPipelineThreads();

// Posts both queues' signals so that the threads wake up and see the
// shutdown flag (shutdown step 5, after SetShutdownFlag).
void WakePipelineThreads();

// Waits until every thread that StartPipelineThreads started has ended, at
// most `timeoutMs`. Returns 1 when they have.
int WaitPipelineThreadsEnded(unsigned timeoutMs);

// Waits until StoredCount reaches `receivedMark` (a value of ReceivedCount):
// every event queued up to then has been stored. At most `timeoutMs`.
// Returns 1 when it has.
int WaitUntilStored(uint32_t receivedMark, unsigned timeoutMs);

// Destroys the queues' signals (shutdown step 7). Only once the threads have
// ended; producers test the shutdown flag under the incoming queue's lock and
// post nothing during the shutdown.
void DestroyEventQueues();

// Everything back to the state before InitEventQueues: records still queued
// go back to the cache, signals are destroyed, counters 0. Only after the
// threads have ended (tests).
void ResetEventQueues();
