// Shutdown flag, refuse-clients flag and the shared pause and thread helpers.
#include "serverstate.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "eventcache.h"
#include "taudit/osl.h"

std::atomic<int> ShutdownFlag{0};
std::atomic<int> RefuseClients{0};

namespace {

// Wakes the pauses when the shutdown flag is set. The flag itself stays an
// atomic; this lock only orders the wake-up against a pause that is starting.
std::mutex PauseLock;
std::condition_variable PauseWake;  // guarded by PauseLock

}  // namespace

uint32_t NumberSetting(const char* name, uint32_t fallback, uint32_t most) {
  const char* setting = getenv(name);
  if (!setting || !*setting) return fallback;
  uint32_t n = OSLStrToU32(setting, 10);
  return n == 0 || n > most ? fallback : n;
}

void SetShutdownFlag() {
  {
    std::lock_guard<std::mutex> hold(PauseLock);
    ShutdownFlag.store(1);
    PauseWake.notify_all();
  }
  WakeEventCacheWaiters();
}

void ClearShutdownFlag() {
  std::lock_guard<std::mutex> hold(PauseLock);
  ShutdownFlag.store(0);
}

int PauseUnlessShutdown(unsigned milliseconds) {
  std::unique_lock<std::mutex> hold(PauseLock);
  bool ended = PauseWake.wait_for(hold, std::chrono::milliseconds(milliseconds),
                                  [] { return ShutdownFlag.load() != 0; });
  return ended ? 0 : 1;
}

void PauseMilliseconds(unsigned milliseconds) {
  struct timespec left = {time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int StartDetachedThread(void* (*routine)(void*), void* argument, size_t stackBytes) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return 0;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, stackBytes);
  pthread_t thread;
  int result = pthread_create(&thread, &attributes, routine, argument);
  pthread_attr_destroy(&attributes);
  return result == 0 ? 1 : 0;
}
