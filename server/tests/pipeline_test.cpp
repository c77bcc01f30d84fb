// The storage and notification pipeline with testdriver.so as the logging
// channel: order and batching, the failing channel with its retries and the
// refused clients, the shutdown while it fails, the LargeData cap and the
// acknowledgement of synchronous events.
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "coretest.h"
#include "messages.h"
#include "pipeline.h"
#include "servercore.h"
#include "serverstate.h"
#include "sockettable.h"

namespace {

// What the notification thread's dispatch saw.
struct Notified {
  std::string text1;
  uint32_t dataSize;
  long thread;
  bool ackSignal;
  std::vector<uint8_t> data;
};
std::mutex NotifiedLock;
std::vector<Notified> NotifiedEvents;  // guarded by NotifiedLock

void RecordDispatch(EventRecord* r) {
  Notified n{r->Text1 ? r->Text1 : "", r->Header.DataSize, long(syscall(SYS_gettid)),
             r->AckSignal != nullptr, {}};
  if (r->Data) n.data.assign(r->Data, r->Data + r->Header.DataSize);
  std::lock_guard<std::mutex> hold(NotifiedLock);
  NotifiedEvents.push_back(std::move(n));
}

std::vector<Notified> NotifiedSoFar() {
  std::lock_guard<std::mutex> hold(NotifiedLock);
  return NotifiedEvents;
}

std::string Text1(const TestDriverCall& c) {
  EventHeader h = c.Header();
  return c.PayloadText(h.ComponentLength, h.Text1Length);
}

class PipelineTest : public CoreFixture {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> hold(NotifiedLock);
    NotifiedEvents.clear();
    SetNotificationDispatch(RecordDispatch);
  }
  void Queue(const std::string& text1, uint32_t dataSize = 0) {
    EventRecord* r = MakeClientEvent("Test", text1, dataSize);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(QueueIncomingEvent(r), 1);
  }
  void Touch(const std::string& path) { std::ofstream(path) << ""; }
};

TEST_F(PipelineTest, EventsBehindABlockedChannelAreStoredInOrderAndHandedOnAsOneBatch) {
  std::string gate = scratch_.File("gate");
  Touch(gate);
  StartCore("block=" + gate);
  Queue("first");
  // The first event is in the channel; three more queue up behind it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Queue("second");
  Queue("third");
  Queue("fourth");
  unlink(gate.c_str());
  ASSERT_TRUE(WaitFor([] { return NotifiedSoFar().size() == 4; }));

  std::vector<TestDriverCall> stored = Events();
  ASSERT_EQ(stored.size(), 4u);
  const char* order[] = {"first", "second", "third", "fourth"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(Text1(stored[i]), order[i]);
    EXPECT_EQ(NotifiedSoFar()[i].text1, order[i]);
    EXPECT_FALSE(stored[i].HasFilter) << "FilterName is NULL for the logging channel";
  }
  EXPECT_EQ(NotificationHandovers.load(), 1u) << "one hand-over for the whole list";
  EXPECT_EQ(StoredCount.load(), 4u);
  EXPECT_EQ(ReceivedCount.load(), 4u);
  EXPECT_NE(stored[0].Thread, NotifiedSoFar()[0].thread)
      << "storage and notification run on their own threads";
}

TEST_F(PipelineTest, EventsQueuedBeforeTheStorageThreadRunsFormOneBatch) {
  StartCore("", false);
  Queue("a");
  Queue("b");
  Queue("c");
  ASSERT_EQ(StartPipelineThreads(), 3);
  ASSERT_TRUE(WaitFor([] { return NotifiedSoFar().size() == 3; }));
  EXPECT_EQ(NotificationHandovers.load(), 1u);
  std::vector<TestDriverCall> stored = Events();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(Text1(stored[0]), "a");
  EXPECT_EQ(Text1(stored[2]), "c");
  EXPECT_GE(stored[0].Header().ClientTimestamp, 0u);
}

// A long list (queued in one go, as a connection queues events that came
// back to back) is stored in order and handed on in groups of 256, so that
// blocks come back while the rest is still being stored.
TEST_F(PipelineTest, ALongListIsStoredInOrderAndHandedOnInGroups) {
  EventCacheSettings room = SmallCache();
  room.Normal = room.Max = 1024;
  StartCore("", false, room);
  constexpr int kEvents = 600;
  EventRecord* first = nullptr;
  EventRecord* last = nullptr;
  for (int i = 0; i < kEvents; ++i) {
    EventRecord* r = MakeClientEvent("Test", std::to_string(i));
    ASSERT_NE(r, nullptr);
    r->Next = nullptr;
    if (last) last->Next = r;
    else first = r;
    last = r;
  }
  ASSERT_EQ(QueueIncomingEvents(first, last, kEvents), 1);
  EXPECT_EQ(ReceivedCount.load(), uint32_t(kEvents));
  ASSERT_EQ(StartPipelineThreads(), 3);
  ASSERT_TRUE(WaitFor([] { return NotifiedSoFar().size() == kEvents; }));
  EXPECT_EQ(NotificationHandovers.load(), 3u) << "256 + 256 + 88";
  std::vector<TestDriverCall> stored = Events();
  ASSERT_EQ(stored.size(), size_t(kEvents));
  auto notified = NotifiedSoFar();
  for (int i = 0; i < kEvents; ++i) {
    EXPECT_EQ(Text1(stored[i]), std::to_string(i));
    EXPECT_EQ(notified[i].text1, std::to_string(i));
  }
  EXPECT_EQ(StoredCount.load(), uint32_t(kEvents));
}

// During shutdown a list is refused whole: none of its records is queued.
TEST_F(PipelineTest, AListIsRefusedWholeDuringShutdown) {
  StartCore("", false);
  EventRecord* a = MakeClientEvent("Test", "a");
  EventRecord* b = MakeClientEvent("Test", "b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  a->Next = b;
  b->Next = nullptr;
  SetShutdownFlag();
  EXPECT_EQ(QueueIncomingEvents(a, b, 2), 0);
  EXPECT_EQ(ReceivedCount.load(), 0u);
  EXPECT_EQ(IncomingQueue.Head, nullptr);
  FreeEventRecord(a);
  FreeEventRecord(b);
}

struct Client {
  int server, client;
};

Client Connect() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  EXPECT_EQ(ClientSocketEnter(fds[0]), 1);
  return {fds[0], fds[1]};
}

TEST_F(PipelineTest, AFailingChannelIsRetriedEverySecondWhileClientsAreRefused) {
  Client a = Connect(), b = Connect();
  testing::internal::CaptureStdout();
  StartCore("fail=2");
  Queue("one");
  Queue("two");
  ASSERT_TRUE(WaitFor([] { return RefuseClients.load() == 1; }));
  // Every client connection is ended; closing is left to its owner.
  char byte;
  EXPECT_EQ(recv(a.client, &byte, 1, 0), 0);
  EXPECT_EQ(recv(b.client, &byte, 1, 0), 0);
  EXPECT_NE(fcntl(a.server, F_GETFD), -1);
  EXPECT_EQ(ClientSocketCount(), 0);
  ASSERT_TRUE(WaitFor([] { return StoredCount.load() == 2; }));
  EXPECT_EQ(RefuseClients.load(), 0) << "cleared once the channel took the event";
  ASSERT_TRUE(WaitFor([] { return NotifiedSoFar().size() == 2; }));
  StopCore();
  std::string out = testing::internal::GetCapturedStdout();

  std::vector<TestDriverCall> calls = Events();
  ASSERT_EQ(calls.size(), 4u);
  const struct {
    const char* text1;
    int result;
  } expected[] = {{"one", 0}, {"one", 0}, {"one", 1}, {"two", 1}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(Text1(calls[i]), expected[i].text1) << i;
    EXPECT_EQ(calls[i].Result, expected[i].result) << i;
  }
  const std::string line44 =
      "Tessal Audit: Event could not be logged; driver failed. Waiting for driver to recover.\r\n";
  EXPECT_EQ(out, line44) << "message 44 once, nothing else";
  ClientSocketClose(a.server);
  ClientSocketClose(b.server);
  close(a.client);
  close(b.client);
}

// SIGTERM while the logging channel fails, handed to an ordinary thread that
// begins the shutdown.
class ShutdownWhileFailing : public PipelineTest,
                             public ::testing::WithParamInterface<const char*> {};

TEST_P(ShutdownWhileFailing, PrintsMessage45AndNoEventReachesAChannel) {
  sigset_t term, previous;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &previous), 0);
  std::thread handler([&] {
    int signal = 0;
    sigwait(&term, &signal);
    SetShutdownFlag();
    WakePipelineThreads();
  });
  testing::internal::CaptureStdout();
  StartCore(GetParam(), false);
  Queue("one");
  Queue("two");
  ASSERT_EQ(StartPipelineThreads(), 3);
  ASSERT_TRUE(WaitFor([] { return RefuseClients.load() == 1; }));
  Queue("three");  // arrives while the channel fails
  kill(getpid(), SIGTERM);
  handler.join();
  ASSERT_EQ(WaitPipelineThreadsEnded(10000), 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(EventCache.InUse.load(), 0u) << "every block is back";
  EXPECT_NE(out.find("Tessal Audit: Tessal Audit unload request received. Dropping all pending "
                     "events due to driver failure.\r\n"),
            std::string::npos);
  EXPECT_TRUE(NotifiedSoFar().empty()) << "no notification channel saw an event";
  for (const TestDriverCall& c : Events()) {
    if (c.Result == 1) {
      EXPECT_EQ(Text1(c), "one") << "only an event stored before the failure";
    }
  }
  StopCore();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Pipeline, ShutdownWhileFailing,
    ::testing::Values("fail=always",                // the failing record is the first of its pass
                      "failafter=1 fail=always"),   // it follows a stored record of the same pass
    [](const auto& info) {
      return std::string(info.index == 0 ? "FailingRecordFirstOfPass" : "FailingRecordLaterInPass");
    });

// The logging channel gets at most its declared size of LargeData; the
// notification side always sees the whole data.
struct LargeDataCase {
  const char* name;
  const char* arguments;
  uint32_t dataSize, stored;
};

class LargeDataCap : public PipelineTest, public ::testing::WithParamInterface<LargeDataCase> {};

TEST_P(LargeDataCap, TheLoggingChannelSeesAtMostItsMaximum) {
  const LargeDataCase& c = GetParam();
  StartCore(c.arguments);
  Queue("big", c.dataSize);
  ASSERT_TRUE(WaitFor([] { return NotifiedSoFar().size() == 1; }));
  std::vector<TestDriverCall> stored = Events();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].DataSize, c.stored);
  ASSERT_EQ(stored[0].Data.size(), c.stored);
  for (uint32_t i = 0; i < c.stored; ++i) ASSERT_EQ(stored[0].Data[i], uint8_t(i % 251));
  Notified n = NotifiedSoFar()[0];
  EXPECT_EQ(n.dataSize, c.dataSize);
  ASSERT_EQ(n.data.size(), c.dataSize);
  EXPECT_EQ(n.data.back(), uint8_t((c.dataSize - 1) % 251));
}

INSTANTIATE_TEST_SUITE_P(
    Pipeline, LargeDataCap,
    ::testing::Values(LargeDataCase{"NoDeclaredMaximumGives3072", "", 10000, 3072},
                      LargeDataCase{"SmallDataIsUntouched", "", 100, 100},
                      LargeDataCase{"DeclaredMaximumAboveTheSize", "maxdata=20000", 10000, 10000},
                      LargeDataCase{"DeclaredMaximumBelowTheSize", "maxdata=5000", 10000, 5000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PipelineTest, ASynchronousEventIsAcknowledgedOnlyOnceStored) {
  StartCore("fail=1");
  sem_t ack;
  sem_init(&ack, 0, 0);
  EventRecord* r = MakeClientEvent("Test", "sync");
  r->Header.Flags |= EVF_SYNCHRONOUS;
  r->AckSignal = &ack;
  ASSERT_EQ(QueueIncomingEvent(r), 1);
  ASSERT_TRUE(WaitFor([] { return RefuseClients.load() == 1; }));
  EXPECT_NE(sem_trywait(&ack), 0) << "not acknowledged while the channel fails";
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 10;
  ASSERT_EQ(sem_timedwait(&ack, &deadline), 0);
  EXPECT_EQ(StoredCount.load(), 1u);
  sem_destroy(&ack);  // as the connection does: the pipeline holds no pointer to it
  ASSERT_TRUE(WaitFor([] { return NotifiedSoFar().size() == 1; }));
  EXPECT_FALSE(NotifiedSoFar()[0].ackSignal);
}

// Synchronous events queued together form one run: their acknowledgements
// wait for the run's last record, also while a record of the run fails; the
// failing record alone is given again (a record the channel took is stored:
// giving it again would store it twice).
TEST_F(PipelineTest, ARunThatFailsWaitsForItsFailingRecordWhichAloneIsGivenAgain) {
  std::string gate = scratch_.File("gate");
  Touch(gate);
  // Call 1 (the gate) and 2 (a) succeed, call 3 (b) fails, then all succeed.
  StartCore("block=" + gate + " blockid=0x000B0002 failafter=2 fail=1");
  EventRecord* first = MakeClientEvent("Test", "gate");
  ASSERT_NE(first, nullptr);
  first->Header.EventID = 0x000B0002;
  ASSERT_EQ(QueueIncomingEvent(first), 1);
  ASSERT_TRUE(WaitFor([this] { return ReadTestDriverLog(log()).size() >= 2; }));  // INIT, WAIT
  sem_t acks[2];
  const char* texts[] = {"a", "b"};
  for (int i = 0; i < 2; ++i) {
    sem_init(&acks[i], 0, 0);
    EventRecord* r = MakeClientEvent("Test", texts[i]);
    ASSERT_NE(r, nullptr);
    r->Header.Flags |= EVF_SYNCHRONOUS;
    r->AckSignal = &acks[i];
    ASSERT_EQ(QueueIncomingEvent(r), 1);
  }
  Queue("c");
  unlink(gate.c_str());
  ASSERT_TRUE(WaitFor([] { return RefuseClients.load() == 1; }));
  EXPECT_NE(sem_trywait(&acks[0]), 0) << "a waits: b of its run failed";
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 10;
  for (sem_t& ack : acks) ASSERT_EQ(sem_timedwait(&ack, &deadline), 0);
  ASSERT_TRUE(WaitFor([] { return NotifiedSoFar().size() == 4; }));
  std::vector<std::string> given;
  for (const TestDriverCall& call : Events()) given.push_back(Text1(call) + (call.Result ? "" : " failed"));
  EXPECT_EQ(given, (std::vector<std::string>{"gate", "a", "b failed", "b", "c"}));
  EXPECT_EQ(StoredCount.load(), 4u);
  for (sem_t& ack : acks) sem_destroy(&ack);
}

// A synchronous event the shutdown gives back unstored is never
// acknowledged: its connection's wait ends once the storage thread has
// ended (the connection then closes without the reply) instead of waiting
// for ever; a post that did come is still taken.
TEST_F(PipelineTest, AnAcknowledgementWaitEndsUnacknowledgedOnceTheStorageThreadEnded) {
  StartCore();
  sem_t ack;
  sem_init(&ack, 0, 0);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = WaitForAcknowledgement(&ack); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(result.load(), -1) << "waits while the storage thread runs";
  SetShutdownFlag();
  WakePipelineThreads();
  ASSERT_EQ(WaitPipelineThreadsEnded(10000), 1);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  sem_post(&ack);
  EXPECT_EQ(WaitForAcknowledgement(&ack), 1);
  sem_destroy(&ack);
}

TEST_F(PipelineTest, AtShutdownTheListInHandIsStoredAndThenDrainedWithoutDispatch) {
  std::string gate = scratch_.File("gate");
  Touch(gate);
  StartCore("block=" + gate);
  Queue("one");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Queue("two");
  EventRecord* late = MakeClientEvent("Test", "late");
  SetShutdownFlag();
  WakePipelineThreads();
  EXPECT_EQ(QueueIncomingEvent(late), 0) << "refused during shutdown";
  FreeEventRecord(late);
  unlink(gate.c_str());
  ASSERT_EQ(WaitPipelineThreadsEnded(10000), 1);
  EXPECT_EQ(Events().size(), 2u) << "the list in hand is finished";
  EXPECT_TRUE(NotifiedSoFar().empty()) << "the notification thread drains without dispatching";
}

}  // namespace
