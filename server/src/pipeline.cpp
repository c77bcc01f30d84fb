// The storage thread, the notification thread and the queues between them
// (see pipeline.h).
#include "pipeline.h"

#include <errno.h>
#include <sched.h>
#include <stddef.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>

#include "driverhost.h"
#include "eventcache.h"
#include "messages.h"
#include "serverstate.h"
#include "sockettable.h"

EventQueue IncomingQueue;
EventQueue NotificationQueue;
// A cache line each: every one is written by another thread at the rate of
// events, and sharing a line would make each write stall the others.
alignas(64) std::atomic<uint32_t> ReceivedCount{0};
alignas(64) std::atomic<uint32_t> StoredCount{0};
alignas(64) std::atomic<uint32_t> NotifiedCount{0};
alignas(64) std::atomic<uint32_t> NotificationHandovers{0};

namespace {

NotificationDispatch Dispatch = nullptr;  // set before the threads start
bool QueuesReady = false;                 // guarded by IncomingQueue.Lock

// Set once the storage thread has drained and will hand nothing on; the
// notification thread drains only after that.
std::atomic<int> StorageEnded{0};

// The threads that StartPipelineThreads started and that have not ended.
std::mutex RunningLock;
std::condition_variable RunningChanged;  // guarded by RunningLock
int Running = 0;                         // guarded by RunningLock

// Reads Head under the lock: the start of the list a consumer walks.
EventRecord* PeekHead(EventQueue& queue) {
  std::lock_guard<std::mutex> hold(queue.Lock);
  return queue.Head;
}

// Makes the list that starts at Head the consumer's own: Head := NULL, and
// the list's last record is returned (its Next stays NULL: later producers
// start a new list).
EventRecord* DetachList(EventQueue& queue) {
  std::lock_guard<std::mutex> hold(queue.Lock);
  EventRecord* last = queue.Head ? queue.Tail : nullptr;
  queue.Head = nullptr;
  return last;
}

// Returns a list (first to last, linked through Next) to the cache.
void ReturnList(EventRecord* first, EventRecord* last) {
  for (EventRecord* r = first; r != nullptr;) {
    EventRecord* next = r == last ? nullptr : r->Next;
    FreeEventRecord(r);
    r = next;
  }
}

// Makes the whole list at Head the caller's own (Head := NULL); returns its
// first record (NULL when empty) and sets `last` to its last one.
EventRecord* TakeList(EventQueue& queue, EventRecord** last) {
  std::lock_guard<std::mutex> hold(queue.Lock);
  EventRecord* first = queue.Head;
  *last = queue.Tail;
  queue.Head = nullptr;
  return first;
}

// Drain at shutdown: everything still queued goes back to the cache
// unprocessed. The list is detached under the lock, so each record is
// returned once; producers no longer append (they test the shutdown flag
// under the same lock).
void DrainQueue(EventQueue& queue) {
  EventRecord* last;
  EventRecord* first = TakeList(queue, &last);
  if (first) ReturnList(first, last);
}

// The signal is posted after the lock is released: waking the other thread
// is a system call, and a producer waiting for the lock meanwhile would wait
// for it too. A post that comes after the consumer already took the list
// only makes it find an empty queue once. The hand-over is counted before
// the list is in the queue, so whoever sees one of its records dispatched
// sees it counted.
void HandOver(EventRecord* first, EventRecord* last) {
  NotificationHandovers.fetch_add(1);
  bool wasEmpty;
  {
    std::lock_guard<std::mutex> hold(NotificationQueue.Lock);
    wasEmpty = NotificationQueue.Head == nullptr;
    if (wasEmpty) NotificationQueue.Head = first;
    else NotificationQueue.Tail->Next = first;
    NotificationQueue.Tail = last;
  }
  if (wasEmpty) sem_post(&NotificationQueue.Signal);
}

// Gives `r` to the logging channel as the last record of its run when
// `closes` (Next NULL for the call): the channel then knows that no record
// of the run follows (chvfile drains for the run's synchronous records).
int StoreInRun(EventRecord* r, bool closes) {
  if (!closes) return StoreEvent(r);
  EventRecord* next = r->Next;
  r->Next = nullptr;
  int stored = StoreEvent(r);
  r->Next = next;
  return stored;
}

// The logging channel failed on `record`: refuse and end client connections
// and retry once a second (as the last record of its run when `closes`).
// Only the failing record is given again: a record the channel took is
// stored (a channel that defers a synchronous record's write to the end of
// its run writes it again itself when a later record of the run fails).
// Returns 1 once it is stored, 0 when the shutdown flag ended the retries.
int RetryUntilStored(EventRecord* record, bool closes) {
  ServerError(MSG_DRIVER_FAILED);
  RefuseClientConnections();
  for (;;) {
    if (!PauseUnlessShutdown(1000)) return 0;
    if (StoreInRun(record, closes)) break;
  }
  RefuseClients.store(0);
  return 1;
}

bool AwaitsAcknowledgement(const EventRecord* record) {
  return (record->Header.Flags & EVF_SYNCHRONOUS) && record->AckSignal != nullptr;
}

void Acknowledge(EventRecord* record) {
  if (!AwaitsAcknowledgement(record)) return;
  // The waiting connection destroys the semaphore once it is posted: the
  // record must not keep the pointer.
  sem_t* signal = record->AckSignal;
  record->AckSignal = nullptr;
  sem_post(signal);
}

// Asks the processor for the lines of a record that storing and dispatching
// read first: the header with the first payload bytes, and the line of Next
// (to be written). The records come from the connection threads'
// processors; fetching the next one while the current one is being written
// hides most of that transfer. Few lines a record: asking for eight (the
// whole first 384 bytes and the server-set fields as well) made the storage
// thread wait on its own prefetches, a quarter slower under a flood.
void PrefetchRecord(const EventRecord* r) {
  const char* p = reinterpret_cast<const char*>(r);
  for (size_t at = 0; at < 3 * 64; at += 64) __builtin_prefetch(p + at);
  __builtin_prefetch(p + offsetof(EventRecord, Next), 1);
}

// Walks a detached list some records ahead of its consumer, asking for each
// record's lines well before they are read: one step a record, so each step
// reads the link of a record asked for a record earlier.
class Lookahead {
 public:
  static constexpr int kRecords = 6;
  // `current` is the record being consumed; `last` ends the list.
  void Start(EventRecord* current, EventRecord* last) {
    ahead_ = current;
    last_ = last;
    lead_ = 0;
  }
  // The consumer is done with `current`: keep kRecords asked for beyond it.
  void Step() {
    if (lead_ > 0) --lead_;
    while (lead_ < kRecords && ahead_ != nullptr && ahead_ != last_) {
      ahead_ = ahead_->Next;
      PrefetchRecord(ahead_);
      ++lead_;
    }
  }

 private:
  EventRecord* ahead_ = nullptr;
  EventRecord* last_ = nullptr;
  int lead_ = 0;
};

// A long list goes to the notification thread in groups of this many stored
// records, so that their blocks come back to the cache (and the connections
// waiting for blocks go on reading) while the rest is still being stored.
constexpr uint32_t kHandOverGroup = 256;

// One pass over the list at Head, taken whole before its first record is
// stored (so the Next of every record stays as the channel sees it); what
// producers queued while the first record was stored joins the pass after
// it, as if the list had been taken then. The
// acknowledgements of synchronous records wait until the last record of
// their run (the list, or a hand-over group of it) is stored: the logging
// channel is told which record is the last (StoreInRun), so that one drain
// of chvfile covers the run. When a record fails, it is given again until
// it is stored; the run's acknowledgements wait for that too.
// Returns 0 when the shutdown ended a failing store (every record of the
// pass that was not handed over yet is back in the cache then).
int StorePass() {
  EventRecord* last;
  EventRecord* first = TakeList(IncomingQueue, &last);
  if (first == nullptr) return 1;
  EventRecord* group = first;      // the first stored record not handed over
  EventRecord* waiting = nullptr;  // the first whose acknowledgement waits
  uint32_t grouped = 0;
  Lookahead lookahead;
  lookahead.Start(first, last);
  PrefetchRecord(first);
  for (EventRecord* r = first; r != nullptr;) {
    // Read before the hand-over: from then on the notification thread may
    // return r to the cache (the lookahead is always past r).
    EventRecord* next = r == last ? nullptr : r->Next;
    bool closes = next == nullptr || grouped + 1 == kHandOverGroup;
    r->ServerTimestamp = uint32_t(time(nullptr));
    if (!StoreInRun(r, closes) && !RetryUntilStored(r, closes)) {
      ServerError(MSG_DROPPING_EVENTS);
      ReturnList(group, last);
      return 0;
    }
    // The storage thread alone writes the counter: a plain store, no locked
    // instruction (which would wait for every store of the record first).
    StoredCount.store(StoredCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (r == first && next == nullptr) {
      EventRecord* moreLast;
      if (EventRecord* more = TakeList(IncomingQueue, &moreLast)) {
        last->Next = more;
        last = moreLast;
        next = more;
        lookahead.Start(r, last);
      }
    }
    if (!closes) {
      if (waiting == nullptr && AwaitsAcknowledgement(r)) waiting = r;
    } else {
      for (EventRecord* a = waiting ? waiting : r;; a = a->Next) {
        Acknowledge(a);
        if (a == r) break;
      }
      waiting = nullptr;
    }
    lookahead.Step();
    if (++grouped == kHandOverGroup && next != nullptr) {
      HandOver(group, r);
      group = next;
      grouped = 0;
    }
    r = next;
  }
  HandOver(group, last);
  return 1;
}

// Dispatched records go back to the cache in groups of this many, under one
// hold of the cache's lock each.
constexpr size_t kReturnGroup = CACHE_GROUP_BLOCKS;

void NotifyPass() {
  EventRecord* first = PeekHead(NotificationQueue);
  EventRecord* last = nullptr;
  EventRecord* done[kReturnGroup];
  size_t held = 0;
  Lookahead lookahead;
  for (EventRecord* r = first; r != nullptr;) {
    if (Dispatch) Dispatch(r);
    if (last == nullptr) {
      last = DetachList(NotificationQueue);
      lookahead.Start(r, last);
    }
    EventRecord* next = r == last ? nullptr : r->Next;
    lookahead.Step();
    done[held++] = r;
    if (held == kReturnGroup) {
      FreeEventRecords(done, held);
      held = 0;
    }
    r = next;
  }
  FreeEventRecords(done, held);
}

// Notified under the lock: a waiter may return, and the process end, as soon
// as it sees the count, so the ending thread must be done with the signal by
// then.
void ThreadEnded() {
  std::lock_guard<std::mutex> hold(RunningLock);
  --Running;
  RunningChanged.notify_all();
}

void* RunTracked(void* routine) {
  reinterpret_cast<void* (*)(void*)>(routine)(nullptr);
  ThreadEnded();
  return nullptr;
}

int StartTracked(void* (*routine)(void*), size_t stackBytes) {
  {
    std::lock_guard<std::mutex> hold(RunningLock);
    ++Running;
  }
  if (StartDetachedThread(RunTracked, reinterpret_cast<void*>(routine), stackBytes))
    return 1;
  ThreadEnded();
  return 0;
}

}  // namespace

// A pipeline thread that runs out of work looks for the next signal for a
// moment before it sleeps: under load the next list comes within
// microseconds, and a sleep costs a wake-up (a system call for the producer,
// a scheduling delay for the consumer) each time the queue runs empty.
int UsableProcessors() {
  static const int usable = [] {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? int(online) : 1;
  }();
  return usable;
}

// Looking costs a processor: the pipeline threads and the connections
// waiting for acknowledgements together look on at most all processors but
// two, which stay for the threads that would post (the storage thread, a
// connection thread, a client); a waiter beyond them sleeps at once. On a
// single processor the poster cannot run while the waiter looks, so no one
// looks.
namespace {
std::atomic<int> Lookers{0};
}  // namespace

// Looks for the post for a moment (when a place among the lookers is free);
// true when it was taken.
bool LookForPost(sem_t* signal) {
  static const int spins = UsableProcessors() > 1 ? 4000 : 0;
  static const int mostLookers = UsableProcessors() - 2;
  if (sem_trywait(signal) == 0) return true;
  bool taken = false;
  if (Lookers.fetch_add(1, std::memory_order_relaxed) < mostLookers) {
    for (int i = 0; i < spins && !taken; ++i) {
      __builtin_ia32_pause();
      taken = sem_trywait(signal) == 0;
    }
  }
  Lookers.fetch_sub(1, std::memory_order_relaxed);
  return taken;
}

void WaitSemaphoreBriefly(sem_t* signal) {
  if (LookForPost(signal)) return;
  while (sem_wait(signal) != 0 && errno == EINTR) {
  }
}

timespec MonotonicDeadline(int64_t ns) {
  timespec at;
  clock_gettime(CLOCK_MONOTONIC, &at);
  if (ns <= 0) return at;
  at.tv_sec += time_t(ns / 1000000000);
  at.tv_nsec += long(ns % 1000000000);
  if (at.tv_nsec >= 1000000000) {
    at.tv_nsec -= 1000000000;
    ++at.tv_sec;
  }
  return at;
}

int WaitForAcknowledgement(sem_t* signal) {
  if (LookForPost(signal)) return 1;
  for (;;) {
    // On the monotonic clock: a change of the system's time must not
    // lengthen the wait.
    timespec until = MonotonicDeadline(200 * 1000000LL);
    if (sem_clockwait(signal, CLOCK_MONOTONIC, &until) == 0) return 1;
    // Every acknowledgement is posted before the storage thread ends: once
    // it has, a post not there now never comes.
    if (errno == ETIMEDOUT && StorageEnded.load()) return sem_trywait(signal) == 0 ? 1 : 0;
  }
}

void SetNotificationDispatch(NotificationDispatch dispatch) { Dispatch = dispatch; }

// An event raised before the signals exist is kept in the queue, and the
// signal is posted for it once they do.
int InitEventQueues() {
  std::lock_guard<std::mutex> hold(IncomingQueue.Lock);
  if (QueuesReady) return 1;
  if (sem_init(&IncomingQueue.Signal, 0, 0) != 0) return 0;
  if (sem_init(&NotificationQueue.Signal, 0, 0) != 0) {
    sem_destroy(&IncomingQueue.Signal);
    return 0;
  }
  QueuesReady = true;
  if (IncomingQueue.Head != nullptr) sem_post(&IncomingQueue.Signal);
  return 1;
}

uint32_t AppendIncomingLocked(EventRecord* record) {
  record->Next = nullptr;
  if (IncomingQueue.Head == nullptr) {
    IncomingQueue.Head = IncomingQueue.Tail = record;
    if (QueuesReady) sem_post(&IncomingQueue.Signal);
  } else {
    IncomingQueue.Tail->Next = record;
    IncomingQueue.Tail = record;
  }
  return ReceivedCount.fetch_add(1) + 1;
}

int QueueIncomingEvent(EventRecord* record) { return QueueIncomingEvents(record, record, 1); }

// As HandOver, the signal is posted once the lock is free.
int QueueIncomingEvents(EventRecord* first, EventRecord* last, uint32_t count) {
  if (first == nullptr) return 1;
  last->Next = nullptr;
  bool post;
  {
    std::lock_guard<std::mutex> hold(IncomingQueue.Lock);
    if (ShutdownFlag.load()) return 0;
    post = IncomingQueue.Head == nullptr && QueuesReady;
    if (IncomingQueue.Head == nullptr) IncomingQueue.Head = first;
    else IncomingQueue.Tail->Next = first;
    IncomingQueue.Tail = last;
    ReceivedCount.fetch_add(count);
  }
  if (post) sem_post(&IncomingQueue.Signal);
  return 1;
}

int StoreEvent(EventRecord* record) {
  ChannelRecord* channel = LoggingChannel;
  if (channel == nullptr) return 0;
  if (!(record->Header.Flags & EVF_LARGE_DATA))
    return channel->ProcessEventEntry(record, channel->DriverHandle);
  uint32_t fullSize = record->Header.DataSize;
  if (fullSize > channel->MaxDataSize) record->Header.DataSize = channel->MaxDataSize;
  int result = channel->ProcessEventEntry(record, channel->DriverHandle);
  record->Header.DataSize = fullSize;
  return result;
}

void* StorageThread(void*) {
  for (;;) {
    WaitSemaphoreBriefly(&IncomingQueue.Signal);
    if (ShutdownFlag.load()) break;
    if (!StorePass()) break;
  }
  DrainQueue(IncomingQueue);
  StorageEnded.store(1);
  sem_post(&NotificationQueue.Signal);
  return nullptr;
}

void* NotificationThread(void*) {
  for (;;) {
    WaitSemaphoreBriefly(&NotificationQueue.Signal);
    if (ShutdownFlag.load()) break;
    NotifyPass();
  }
  while (!StorageEnded.load()) WaitSemaphoreBriefly(&NotificationQueue.Signal);
  DrainQueue(NotificationQueue);
  return nullptr;
}

int StartPipelineThreads() {
  StorageEnded.store(0);
  return StartTracked(StorageThread, DRIVER_CALLER_STACK_BYTES) +
         StartTracked(NotificationThread, DRIVER_CALLER_STACK_BYTES) +
         StartTracked(CacheTrimThread, SERVER_THREAD_STACK_BYTES);
}

void WakePipelineThreads() {
  std::lock_guard<std::mutex> hold(IncomingQueue.Lock);
  if (!QueuesReady) return;
  sem_post(&NotificationQueue.Signal);
  sem_post(&IncomingQueue.Signal);
}

int WaitPipelineThreadsEnded(unsigned timeoutMs) {
  std::unique_lock<std::mutex> hold(RunningLock);
  return RunningChanged.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                 [] { return Running == 0; })
             ? 1
             : 0;
}

int WaitUntilStored(uint32_t receivedMark, unsigned timeoutMs) {
  for (unsigned waited = 0;; waited += 10) {
    if (int32_t(StoredCount.load() - receivedMark) >= 0) return 1;
    if (waited >= timeoutMs) return 0;
    PauseMilliseconds(10);
  }
}

void DestroyEventQueues() {
  std::lock_guard<std::mutex> hold(IncomingQueue.Lock);
  if (QueuesReady) {
    sem_destroy(&IncomingQueue.Signal);
    sem_destroy(&NotificationQueue.Signal);
  }
  QueuesReady = false;
}

void ResetEventQueues() {
  DrainQueue(IncomingQueue);
  DrainQueue(NotificationQueue);
  DestroyEventQueues();
  ReceivedCount.store(0);
  StoredCount.store(0);
  NotifiedCount.store(0);
  NotificationHandovers.store(0);
  StorageEnded.store(0);
  Dispatch = nullptr;
}
