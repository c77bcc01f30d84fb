// The driver module frame: instance table, stop flag, monitor start and the
// common Init and Shutdown steps (see driverframe.h).
#include "taudit/driverframe.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "taudit/driveralloc.h"
#include "taudit/osl.h"

int TGid = 0;

void** DriverObjects = nullptr;
int DriverObjectCount = 0;
std::mutex DriverObjectsLock;
std::atomic<int> LogExiting{0};

void* (*DriverAllocate)(size_t) = malloc;
void* (*DriverReallocate)(void*, size_t) = realloc;

namespace {

// 1 from the start of a monitor thread until it is about to return.
std::atomic<int> MonitorActive{0};

void SleepMilliseconds(unsigned ms) {
  timespec pause{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0) {
  }
}

unsigned ShutdownPauseMilliseconds() {
  const char* setting = getenv("TAUDIT_DRIVER_SHUTDOWN_PAUSE_MS");
  if (setting == nullptr || *setting == '\0') return DRIVER_SHUTDOWN_PAUSE_MS;
  return OSLStrToU32(setting, 10);
}

}  // namespace

void DriverSetError(DriverInitBlock* block, const char* text) {
  OSLCopyText(block->ErrorText, text);
}

int DriverRegister(void* instance) {
  std::lock_guard<std::mutex> hold(DriverObjectsLock);
  void* grown = DriverReallocate(DriverObjects, sizeof(void*) * size_t(DriverObjectCount + 1));
  if (grown == nullptr) return 0;
  DriverObjects = static_cast<void**>(grown);
  DriverObjects[DriverObjectCount++] = instance;
  return 1;
}

void DriverUnregister(void* instance) {
  std::lock_guard<std::mutex> hold(DriverObjectsLock);
  for (int i = 0; i < DriverObjectCount; ++i)
    if (DriverObjects[i] == instance) DriverObjects[i] = nullptr;
}

int DriverLiveCount() {
  std::lock_guard<std::mutex> hold(DriverObjectsLock);
  int live = 0;
  for (int i = 0; i < DriverObjectCount; ++i) live += DriverObjects[i] != nullptr;
  return live;
}

void DriverStartRunning(std::atomic<int>* running, void* (*body)(void*), const char* name) {
  LogExiting.store(0);
  if (running == nullptr || body == nullptr || running->exchange(1) != 0) return;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, DRIVER_MONITOR_STACK_BYTES);
  MonitorActive.store(1);
  pthread_t thread;
  if (pthread_create(&thread, &attributes, body, nullptr) != 0) {
    MonitorActive.store(0);
  } else if (name != nullptr) {
    char shortName[16];
    OSLCopyText(shortName, name);
    pthread_setname_np(thread, shortName);
  }
  pthread_attr_destroy(&attributes);
}

int DriverRegisterChannel(DriverInitBlock* block, void* instance) {
  if (DriverRegister(instance)) return 1;
  DriverSetError(block, DRIVER_ERROR_NO_MEMORY);
  return 0;
}

int DriverFinishInit(DriverInitBlock* block, void* instance, std::atomic<int>* running, void* (*body)(void*),
                     const char* name) {
  if (!DriverRegisterChannel(block, instance)) return 0;
  DriverStartRunning(running, body, name);
  return 1;
}

int DriverFinishShutdown() {
  bool exiting = DriverLiveCount() == 0;
  if (exiting) LogExiting.store(1);
  SleepMilliseconds(ShutdownPauseMilliseconds());
  if (exiting) {
    // The monitor sees the flag within a sleep step; a slow flush or
    // directory pass may keep it a little longer, and the library must not
    // be closed under it.
    while (MonitorActive.load() != 0) SleepMilliseconds(10);
    SleepMilliseconds(20);
    // Nothing walks the table any more: its empty slots go, so a library
    // that is closed now leaves nothing behind.
    std::lock_guard<std::mutex> hold(DriverObjectsLock);
    if (LogExiting.load() != 0 && std::none_of(DriverObjects, DriverObjects + DriverObjectCount,
                                                [](void* slot) { return slot != nullptr; })) {
      free(DriverObjects);
      DriverObjects = nullptr;
      DriverObjectCount = 0;
    }
  }
  return 1;
}

bool DriverMonitorSleepSecond() {
  for (int step = 0; step < 10; ++step) {
    if (LogExiting.load() != 0) return false;
    SleepMilliseconds(100);
  }
  return LogExiting.load() == 0;
}

void DriverMonitorEnded() { MonitorActive.store(0); }
