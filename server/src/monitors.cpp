// The monitor list, its reader-writer lock and the per-connection entries
// (see monitors.h).
#include "monitors.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <unordered_map>

#include "connection.h"
#include "serverstate.h"
#include "taudit/eventwire.h"

std::atomic<int> MonitorNodeCount{0};
std::atomic<uint32_t> MonitorEntryCount{0};

namespace {

constexpr uint32_t MONITOR_ARRAY_STEP = 10;

RWLock MonitorLock;
MonitorNode* Head = nullptr;  // guarded by MonitorLock
MonitorNode* Tail = nullptr;  // guarded by MonitorLock
// The node of each event ID, so that counting a stored event and adding a
// monitor take the same time however many nodes there are. Guarded by
// MonitorLock (readers only look up).
std::unordered_map<uint32_t, MonitorNode*>* Index = nullptr;

void* (*Reallocate)(void*, size_t) = realloc;  // set by tests before use

int Wait(sem_t* semaphore) {
  while (sem_wait(semaphore) != 0)
    if (errno != EINTR) return 0;
  return 1;
}

int Post(sem_t* semaphore) { return sem_post(semaphore) == 0 ? 1 : 0; }

bool Usable(const RWLock* lock) { return lock != nullptr && lock->Valid.load() == 1; }

// Under the read or the write lock.
MonitorNode* FindNode(uint32_t eventID) {
  if (Index == nullptr) return nullptr;
  auto found = Index->find(eventID);
  return found == Index->end() ? nullptr : found->second;
}

// Under the write lock: a new node at the tail, or NULL.
MonitorNode* NewNode(uint32_t eventID) {
  void* memory = Reallocate(nullptr, sizeof(MonitorNode));
  if (memory == nullptr) return nullptr;
  try {
    if (Index == nullptr) Index = new std::unordered_map<uint32_t, MonitorNode*>();
    Index->emplace(eventID, static_cast<MonitorNode*>(memory));
  } catch (...) {
    free(memory);
    return nullptr;
  }
  auto* node = new (memory) MonitorNode();
  node->EventID = eventID;
  node->References = 1;
  node->Previous = Tail;
  if (Tail) Tail->Next = node;
  else Head = node;
  Tail = node;
  MonitorNodeCount.fetch_add(1);
  return node;
}

// Under the write lock.
void FreeNode(MonitorNode* node) {
  node->~MonitorNode();
  free(node);
}

// One entry's reference back (RemoveMonitor step 2): the node goes with its
// last reference.
void GiveBack(MonitorNode* node) {
  if (!RWLockWrite(&MonitorLock)) return;
  if (--node->References == 0) {
    Index->erase(node->EventID);
    if (node->Previous) node->Previous->Next = node->Next;
    else Head = node->Next;
    if (node->Next) node->Next->Previous = node->Previous;
    else Tail = node->Previous;
    FreeNode(node);
    MonitorNodeCount.fetch_sub(1);
  }
  RWLockWriteUnlock(&MonitorLock);
}

}  // namespace

uint32_t MonitorsPerConnection() {
  static const uint32_t most = NumberSetting("TAUDIT_MONITORS_PER_CONNECTION", 4096);
  return most;
}

uint32_t MonitorsInAll() {
  static const uint32_t most = NumberSetting("TAUDIT_MONITORS_MAX", 262144);
  return most;
}

int RWLockInit(RWLock* lock) {
  if (lock == nullptr) return 0;
  if (sem_init(&lock->Gate, 0, 1) != 0) return 0;
  if (sem_init(&lock->ReaderMutex, 0, 1) != 0) {
    sem_destroy(&lock->Gate);
    return 0;
  }
  if (sem_init(&lock->Resource, 0, 1) != 0) {
    sem_destroy(&lock->Gate);
    sem_destroy(&lock->ReaderMutex);
    return 0;
  }
  lock->Readers = 0;
  lock->Valid.store(1);
  return 1;
}

int RWLockDestroy(RWLock* lock) {
  if (!RWLockWrite(lock)) return 0;
  lock->Valid.store(0);
  sem_destroy(&lock->Gate);
  sem_destroy(&lock->ReaderMutex);
  sem_destroy(&lock->Resource);
  return 1;
}

int RWLockRead(RWLock* lock) {
  if (!Usable(lock)) return 0;
  // Through the gate at once, unless a writer holds it.
  if (!Wait(&lock->Gate)) return 0;
  if (!Post(&lock->Gate)) return 0;
  if (!Wait(&lock->ReaderMutex)) return 0;
  if (++lock->Readers == 1 && !Wait(&lock->Resource)) {
    --lock->Readers;
    Post(&lock->ReaderMutex);
    return 0;
  }
  return Post(&lock->ReaderMutex);
}

int RWLockReadUnlock(RWLock* lock) {
  if (!Usable(lock)) return 0;
  if (!Wait(&lock->ReaderMutex)) return 0;
  if (--lock->Readers == 0 && !Post(&lock->Resource)) {
    ++lock->Readers;
    Post(&lock->ReaderMutex);
    return 0;
  }
  return Post(&lock->ReaderMutex);
}

int RWLockWrite(RWLock* lock) {
  if (!Usable(lock)) return 0;
  if (!Wait(&lock->Gate)) return 0;
  if (!Wait(&lock->Resource)) {
    Post(&lock->Gate);
    return 0;
  }
  return 1;
}

int RWLockWriteUnlock(RWLock* lock) {
  if (!Usable(lock)) return 0;
  return Post(&lock->Resource) & Post(&lock->Gate);
}

int CreateMonitorLock() {
  Head = Tail = nullptr;
  MonitorNodeCount.store(0);
  return RWLockInit(&MonitorLock);
}

int AddMonitor(ConnectionRecord* c, uint32_t eventID) {
  if (c->MonitorCount >= MonitorsPerConnection()) return 0;
  if (MonitorEntryCount.fetch_add(1) >= MonitorsInAll()) {
    MonitorEntryCount.fetch_sub(1);
    return 0;
  }
  if (!RWLockWrite(&MonitorLock)) {
    MonitorEntryCount.fetch_sub(1);
    return 0;
  }
  MonitorNode* node = FindNode(eventID);
  if (node) ++node->References;
  else node = NewNode(eventID);
  RWLockWriteUnlock(&MonitorLock);
  if (node == nullptr) {
    MonitorEntryCount.fetch_sub(1);
    return 0;
  }
  if (c->MonitorCount == c->MonitorCapacity) {
    uint32_t capacity = c->MonitorCapacity + MONITOR_ARRAY_STEP;
    auto* grown = static_cast<MonitorNode**>(Reallocate(c->Monitors, capacity * sizeof(MonitorNode*)));
    if (grown == nullptr) {
      GiveBack(node);
      MonitorEntryCount.fetch_sub(1);
      return 0;
    }
    c->Monitors = grown;
    c->MonitorCapacity = capacity;
  }
  c->Monitors[c->MonitorCount++] = node;
  return 1;
}

int RemoveMonitor(ConnectionRecord* c, uint32_t eventID) {
  // A node cannot go away while this connection holds a reference to it, and
  // its EventID never changes: the search needs no lock.
  uint32_t i = 0;
  while (i < c->MonitorCount && c->Monitors[i]->EventID != eventID) ++i;
  if (i == c->MonitorCount) return 0;
  GiveBack(c->Monitors[i]);
  MonitorEntryCount.fetch_sub(1);
  memmove(c->Monitors + i, c->Monitors + i + 1, (c->MonitorCount - i - 1) * sizeof(MonitorNode*));
  --c->MonitorCount;
  return 1;
}

int RemoveAllMonitors(ConnectionRecord* c) {
  for (uint32_t i = 0; i < c->MonitorCount; ++i) GiveBack(c->Monitors[i]);
  MonitorEntryCount.fetch_sub(c->MonitorCount);
  free(c->Monitors);
  c->Monitors = nullptr;
  c->MonitorCount = 0;
  c->MonitorCapacity = 0;
  return 1;
}

int GatherMonitorReport(ConnectionRecord* c, std::vector<uint8_t>* reply) {
  try {
    reply->assign(4 + size_t(c->MonitorCount) * 8, 0);
  } catch (...) {
    return 0;
  }
  uint8_t* out = reply->data();
  StoreLE32(out, c->MonitorCount);
  if (c->MonitorCount == 0) return 1;
  if (!RWLockRead(&MonitorLock)) return 0;
  for (uint32_t i = 0; i < c->MonitorCount; ++i) {
    StoreLE32(out + 4 + 8 * size_t(i), c->Monitors[i]->EventID);
    StoreLE32(out + 8 + 8 * size_t(i), c->Monitors[i]->Counter.load(std::memory_order_relaxed));
  }
  RWLockReadUnlock(&MonitorLock);
  return 1;
}

int CountMonitoredEvent(const EventRecord* record) {
  if (!RWLockRead(&MonitorLock)) return 1;
  if (MonitorNode* n = FindNode(record->Header.EventID)) n->Counter.fetch_add(1, std::memory_order_relaxed);
  RWLockReadUnlock(&MonitorLock);
  return 1;
}

int FreeMonitors() {
  if (RWLockWrite(&MonitorLock)) {
    for (MonitorNode* n = Head; n;) {
      MonitorNode* next = n->Next;
      FreeNode(n);
      n = next;
    }
    Head = Tail = nullptr;
    delete Index;
    Index = nullptr;
    MonitorNodeCount.store(0);
    MonitorEntryCount.store(0);
    RWLockWriteUnlock(&MonitorLock);
  }
  RWLockDestroy(&MonitorLock);
  return 1;
}

void SetMonitorAllocator(void* (*reallocate)(void*, size_t)) {
  Reallocate = reallocate ? reallocate : realloc;
}
