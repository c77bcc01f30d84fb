// The process-wide flags that tessald's worker loops poll, and the thread and
// pause helpers they share.
//
// The shutdown flag goes from 0 to 1 once, when the shutdown begins; the
// refuse-clients flag is set and cleared only by the storage thread while the
// logging channel fails, and read by each new connection before its greeting.
// Both are atomics: they are read without a lock from every thread.
#pragma once

#include <stddef.h>

#include <atomic>

extern std::atomic<int> ShutdownFlag;   // written by SetShutdownFlag only
extern std::atomic<int> RefuseClients;  // written by the storage thread only

// Sets the shutdown flag and wakes every PauseUnlessShutdown at once, so that
// the worker loops see it without sitting out their pauses.
void SetShutdownFlag();

// Clears the flag again. Only for tests and benchmarks that run the server
// core several times in one process; a running server never clears it.
void ClearShutdownFlag();

// Sleeps `milliseconds`, or less when the shutdown flag is set meanwhile.
// Returns 1 after the full pause, 0 when the shutdown flag ended it (or was
// already set).
int PauseUnlessShutdown(unsigned milliseconds);

// Sleeps `milliseconds` whatever happens.
void PauseMilliseconds(unsigned milliseconds);

// Starts `routine(argument)` as a detached thread with a stack of
// `stackBytes`. Returns 1, or 0 when the thread could not be started.
int StartDetachedThread(void* (*routine)(void*), void* argument, size_t stackBytes);

// A positive decimal number from the environment variable `name`, at most
// `most`; `fallback` when it is unset, 0 or above `most`. For the settings
// that bound what clients may hold.
uint32_t NumberSetting(const char* name, uint32_t fallback, uint32_t most = 0xFFFFFFFFu);

// Stack of the trimmer and connection threads.
constexpr size_t SERVER_THREAD_STACK_BYTES = 204800;
// Stack of the threads that call channel drivers: the storage and
// notification threads (ProcessEvent) and the signal-waiting thread, which
// runs the shutdown (every driver's Shutdown). The Java driver runs its class
// on the calling thread's stack and cannot attach a thread of 64 KiB; 1 MiB
// is Java's own default. Sanitized builds need more for their
// instrumentation.
#ifdef TAUDIT_SANITIZED
constexpr size_t DRIVER_CALLER_STACK_BYTES = 4u << 20;
#else
constexpr size_t DRIVER_CALLER_STACK_BYTES = 1u << 20;
#endif
