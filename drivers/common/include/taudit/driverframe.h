// The frame every channel driver library shares: its table of channel
// instances, the library-wide stop flag, the one monitor thread, and the
// common steps of Init (its opening, the configuration read and its tail) and
// Shutdown.
//
// The frame is a static library linked into each driver .so. Every global here
// is hidden, so each driver library has its own set: nothing is shared between
// libraries even though tessald loads them all with RTLD_GLOBAL. Only TGid is
// exported.
//
// Threads: Init and Shutdown come from tessald's main thread, one at a time;
// ProcessEvent from the storage and the notification thread at once; the
// monitor thread beside them. Lock order: DriverObjectsLock first, then an
// instance's own lock. ProcessEvent never takes DriverObjectsLock.
#pragma once

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string_view>

#include "taudit/driveralloc.h"
#include "taudit/driverabi.h"
#include "taudit/osl.h"

// Set to 1 at the start of every entry point; nothing reads it. Written
// atomically because the storage and notification threads set it at once.
// Exported, but bound inside its library (protected): tessald loads every
// driver with RTLD_GLOBAL, and each library writes its own TGid rather than
// the first loaded library's (which AddressSanitizer reports as a one-
// definition-rule violation).
extern "C" __attribute__((visibility("protected"))) int TGid;

// One slot per successful Init, in Init order; a Shutdown empties its slot;
// slots are never compacted or reused. Both guarded by DriverObjectsLock.
extern void** DriverObjects;
extern int DriverObjectCount;
extern std::mutex DriverObjectsLock;

// Library-wide stop flag: raised when the last live channel is shut down,
// cleared by every successful Init. Polled without a lock.
extern std::atomic<int> LogExiting;

// How long Shutdown pauses before it returns, in milliseconds. The setting
// TAUDIT_DRIVER_SHUTDOWN_PAUSE_MS (read at each Shutdown) overrides the
// default of 2000, so that tests of the real libraries need not wait.
constexpr unsigned DRIVER_SHUTDOWN_PAUSE_MS = 2000;
// The monitor thread's stack. Sanitized builds need far more for their
// instrumentation, so they get more.
#ifdef TAUDIT_SANITIZED
constexpr size_t DRIVER_MONITOR_STACK_BYTES = 1u << 20;
#else
constexpr size_t DRIVER_MONITOR_STACK_BYTES = 32768;
#endif

inline void DriverSetTGid() { __atomic_store_n(&TGid, 1, __ATOMIC_RELAXED); }

// Copies text (with its NUL, cut to 255 characters) into the block's ErrorText.
void DriverSetError(DriverInitBlock* block, const char* text);
constexpr const char* DRIVER_ERROR_NO_MEMORY = "Out of memory";
constexpr const char* DRIVER_ERROR_NO_CONFIGURATION = "Could not read configuration";

// Init step 6: appends the instance to DriverObjects under DriverObjectsLock.
// Returns 0, with the table and its instances unchanged, when the table
// cannot be enlarged.
int DriverRegister(void* instance);

// Shutdown step 2, first half: empties every slot that holds the instance.
void DriverUnregister(void* instance);

// Number of slots that hold an instance.
int DriverLiveCount();

// Init steps 7 and 8: clears LogExiting and, when `running` is 0, sets it and
// starts `body` as the library's monitor thread, detached, without argument,
// named `name` (its first 15 characters) so that it shows in ps and top. A
// failure to start the thread is ignored (the mark stays 1). Pass NULL for
// all three in libraries without a monitor.
void DriverStartRunning(std::atomic<int>* running, void* (*body)(void*), const char* name);

// The opening of every Init: sets TGid, makes the channel instance (zeroed,
// through DriverNew) and stores it as the block's DriverHandle at once, so
// that the Shutdown tessald calls after a failed Init finds what was built.
// NULL, with "Out of memory" in the block, when it cannot be made.
template <class Channel>
Channel* DriverBeginInit(DriverInitBlock* block) {
  DriverSetTGid();
  Channel* instance = DriverNew<Channel>();
  if (instance == nullptr) {
    DriverSetError(block, DRIVER_ERROR_NO_MEMORY);
    return nullptr;
  }
  block->DriverHandle = instance;
  return instance;
}

// The channel object's configuration: read(block->Directory, instance,
// channelDN), the name being a copy of the block's ChannelDN that ends in
// NUL whatever the block holds. 1 when read; 0, with "Could not read
// configuration" in the block, when `read` returns 0.
template <class Channel, class Read>
int DriverReadChannelConfiguration(DriverInitBlock* block, Channel* instance, Read read) {
  char channelDN[DRIVER_CHANNEL_DN_BYTES];
  OSLCopyText(channelDN, std::string_view(block->ChannelDN, strnlen(block->ChannelDN, sizeof channelDN)));
  if (read(block->Directory, instance, channelDN)) return 1;
  DriverSetError(block, DRIVER_ERROR_NO_CONFIGURATION);
  return 0;
}

// Init step 6 for an Init: DriverRegister, and "Out of memory" in the block
// (returning 0) when the table cannot be enlarged.
int DriverRegisterChannel(DriverInitBlock* block, void* instance);

// The tail of an Init whose instance is complete: DriverRegisterChannel,
// then DriverStartRunning(running, body, name) (steps 7 and 8, NULL for all
// three in libraries without a monitor). 1; 0 when the instance could not be
// registered, and then LogExiting is left as it was and no monitor starts.
int DriverFinishInit(DriverInitBlock* block, void* instance, std::atomic<int>* running = nullptr,
                     void* (*body)(void*) = nullptr, const char* name = nullptr);

// Shutdown steps 3 to 5: raises LogExiting when no slot holds an instance any
// more, pauses, and returns 1. When LogExiting is raised the pause also lasts
// until a running monitor has left the library's code, so that tessald may
// close the library as soon as Shutdown returns, and the emptied table is
// freed (DriverObjectCount 0 again).
int DriverFinishShutdown();

// The Shutdown of a channel that needs only to be let go: sets TGid, takes
// the instance (when there is one) out of the table and calls
// release(instance), then DriverFinishShutdown.
template <class Channel, class Release>
int DriverShutdownChannel(Channel* instance, Release release) {
  DriverSetTGid();
  if (instance != nullptr) {
    DriverUnregister(instance);
    release(instance);
  }
  return DriverFinishShutdown();
}

// For the monitor body: calls visit(instance) for every live slot in table
// order while holding DriverObjectsLock; stops early when visit returns false.
template <class Visit>
void DriverForEachObject(Visit&& visit) {
  std::lock_guard<std::mutex> hold(DriverObjectsLock);
  for (int i = 0; i < DriverObjectCount; ++i) {
    if (DriverObjects[i] != nullptr && !visit(DriverObjects[i])) break;
  }
}

// For the monitor body: sleeps one second in short steps and returns false
// as soon as LogExiting is set (also when it is set already).
bool DriverMonitorSleepSecond();

// The monitor body calls this last, right before it returns.
void DriverMonitorEnded();
