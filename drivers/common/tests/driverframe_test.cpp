// The frame's instance table, stop flag, monitor start and Shutdown tail,
// in-process. (chvfile's tests load the real library through dlopen.)
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "taudit/driveralloc.h"
#include "taudit/driverframe.h"

namespace {

class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TAUDIT_DRIVER_SHUTDOWN_PAUSE_MS", "0", 1);
    std::lock_guard<std::mutex> hold(DriverObjectsLock);
    free(DriverObjects);
    DriverObjects = nullptr;
    DriverObjectCount = 0;
    LogExiting = 0;
  }
  int a_ = 1, b_ = 2;
};

TEST_F(Frame, SlotsAreKeptInInitOrderAndOnlyEmptied) {
  ASSERT_EQ(DriverRegister(&a_), 1);
  ASSERT_EQ(DriverRegister(&b_), 1);
  DriverUnregister(&a_);
  EXPECT_EQ(DriverFinishShutdown(), 1);
  {
    std::lock_guard<std::mutex> hold(DriverObjectsLock);
    ASSERT_EQ(DriverObjectCount, 2);
    EXPECT_EQ(DriverObjects[0], nullptr);
    EXPECT_EQ(DriverObjects[1], &b_);
  }
  EXPECT_EQ(LogExiting.load(), 0);  // b is still live
  ASSERT_EQ(DriverRegister(&a_), 1);  // a new Init takes a new slot
  EXPECT_EQ(DriverObjectCount, 3);
  EXPECT_EQ(DriverLiveCount(), 2);
}

TEST_F(Frame, LastShutdownRaisesTheStopFlag) {
  ASSERT_EQ(DriverRegister(&a_), 1);
  EXPECT_EQ(DriverFinishShutdown(), 1);  // a NULL handle changes no slot
  EXPECT_EQ(DriverLiveCount(), 1);
  EXPECT_EQ(LogExiting.load(), 0);
  DriverUnregister(&a_);
  EXPECT_EQ(DriverFinishShutdown(), 1);
  EXPECT_EQ(LogExiting.load(), 1);
  EXPECT_EQ(DriverObjectCount, 0);  // the emptied table is freed
  EXPECT_EQ(DriverObjects, nullptr);
  DriverStartRunning(nullptr, nullptr, nullptr);  // a later Init clears it
  EXPECT_EQ(LogExiting.load(), 0);
}

TEST_F(Frame, FailedRegistrationKeepsTheTable) {
  ASSERT_EQ(DriverRegister(&a_), 1);
  DriverReallocate = [](void*, size_t) -> void* { return nullptr; };
  EXPECT_EQ(DriverRegister(&b_), 0);
  DriverReallocate = realloc;
  std::lock_guard<std::mutex> hold(DriverObjectsLock);
  ASSERT_EQ(DriverObjectCount, 1);
  EXPECT_EQ(DriverObjects[0], &a_);
}

// The opening and the tail of an Init: the instance is the block's handle
// as soon as it exists; a failure at either end leaves the reason in the
// block, and a failed registration neither clears the stop flag nor counts
// as a live channel.
TEST_F(Frame, InitOpeningAndTailReportTheirFailures) {
  DriverInitBlock block{};
  DriverAllocate = [](size_t) -> void* { return nullptr; };
  EXPECT_EQ(DriverBeginInit<int>(&block), nullptr);
  DriverAllocate = malloc;
  EXPECT_EQ(block.DriverHandle, nullptr);
  EXPECT_STREQ(block.ErrorText, "Out of memory");

  block = DriverInitBlock{};
  int* instance = DriverBeginInit<int>(&block);
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(block.DriverHandle, instance);
  EXPECT_EQ(*instance, 0);
  LogExiting = 1;
  DriverReallocate = [](void*, size_t) -> void* { return nullptr; };
  EXPECT_EQ(DriverFinishInit(&block, instance), 0);
  DriverReallocate = realloc;
  EXPECT_STREQ(block.ErrorText, "Out of memory");
  EXPECT_EQ(LogExiting.load(), 1);
  EXPECT_EQ(DriverLiveCount(), 0);

  block = DriverInitBlock{};
  EXPECT_EQ(DriverFinishInit(&block, instance), 1);
  EXPECT_STREQ(block.ErrorText, "");
  EXPECT_EQ(LogExiting.load(), 0);
  EXPECT_EQ(DriverLiveCount(), 1);
  DriverUnregister(instance);
  DriverDelete(instance);
}

// A plain Shutdown lets its own instance go, and a NULL handle (a failed
// Init's) releases nothing; the last one raises the stop flag.
TEST_F(Frame, ShutdownOfAChannelReleasesOnlyItsInstance) {
  static std::vector<int*> released;
  released.clear();
  auto release = [](int* instance) { released.push_back(instance); };
  ASSERT_EQ(DriverRegister(&a_), 1);
  ASSERT_EQ(DriverRegister(&b_), 1);
  EXPECT_EQ(DriverShutdownChannel(static_cast<int*>(nullptr), release), 1);
  EXPECT_TRUE(released.empty());
  EXPECT_EQ(DriverShutdownChannel(&a_, release), 1);
  EXPECT_EQ(released, std::vector<int*>{&a_});
  EXPECT_EQ(DriverLiveCount(), 1);
  EXPECT_EQ(LogExiting.load(), 0);
  EXPECT_EQ(DriverShutdownChannel(&b_, release), 1);
  EXPECT_EQ(LogExiting.load(), 1);
}

// The reader gets a name that ends in NUL even when the block's field is full,
// and its failure is reported as the configuration's.
TEST(FrameConfiguration, ReaderGetsABoundedNameAndItsFailureIsReported) {
  DriverInitBlock block{};
  memset(block.ChannelDN, 'n', sizeof block.ChannelDN);
  struct Seen {
    size_t length = 0;
    bool answer = true;
  } seen;
  auto read = [](DXBContextRec*, Seen* s, const char* channelDN) {
    s->length = strlen(channelDN);
    return s->answer ? 1 : 0;
  };
  EXPECT_EQ(DriverReadChannelConfiguration(&block, &seen, read), 1);
  EXPECT_EQ(seen.length, sizeof block.ChannelDN - 1);
  EXPECT_STREQ(block.ErrorText, "");
  seen.answer = false;
  EXPECT_EQ(DriverReadChannelConfiguration(&block, &seen, read), 0);
  EXPECT_STREQ(block.ErrorText, "Could not read configuration");
}

std::atomic<int> MonitorStarts{0};
std::atomic<int> MonitorRounds{0};

void* CountingMonitor(void*) {
  ++MonitorStarts;
  while (LogExiting.load() == 0) {
    ++MonitorRounds;
    DriverForEachObject([](void*) { return true; });
    if (!DriverMonitorSleepSecond()) break;
  }
  DriverMonitorEnded();
  return nullptr;
}

// One monitor per library whatever the number of Inits; it ends when the
// last channel goes, and Shutdown returns only after it has.
TEST_F(Frame, OneMonitorThatEndsWithTheLastChannel) {
  std::atomic<int> running{0};
  ASSERT_EQ(DriverRegister(&a_), 1);
  DriverStartRunning(&running, CountingMonitor, "CountingMonitor");
  ASSERT_EQ(DriverRegister(&b_), 1);
  DriverStartRunning(&running, CountingMonitor, "CountingMonitor");
  for (int i = 0; i < 100 && MonitorRounds.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(MonitorStarts.load(), 1);
  EXPECT_EQ(running.load(), 1);
  DriverUnregister(&a_);
  DriverFinishShutdown();
  EXPECT_EQ(LogExiting.load(), 0);
  DriverUnregister(&b_);
  auto start = std::chrono::steady_clock::now();
  DriverFinishShutdown();
  // Within about a second (one sleep step), generously bounded.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  int rounds = MonitorRounds.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(MonitorRounds.load(), rounds);  // it has ended
  // The mark stays: a later Init does not start it again.
  ASSERT_EQ(DriverRegister(&a_), 1);
  DriverStartRunning(&running, CountingMonitor, "CountingMonitor");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(MonitorStarts.load(), 1);
}

TEST_F(Frame, ShutdownPausesTwoSecondsByDefault) {
  unsetenv("TAUDIT_DRIVER_SHUTDOWN_PAUSE_MS");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(DriverFinishShutdown(), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
}

TEST(FrameError, TextIsCutToTheField) {
  DriverInitBlock block{};
  DriverSetError(&block, DRIVER_ERROR_NO_CONFIGURATION);
  EXPECT_STREQ(block.ErrorText, "Could not read configuration");
  std::string longText(400, 'e');
  DriverSetError(&block, longText.c_str());
  EXPECT_EQ(strlen(block.ErrorText), 255u);
}

}  // namespace
