// The server's way out: SIGTERM, taken by the signal-waiting thread
// (signals.h), runs ShutdownServer in an ordinary thread context.
//
// The full sequence (flushing the pipeline, shutting the channels down,
// freeing everything) replaces the body of ShutdownServer; until then it
// closes the listeners and ends the process. Either way the process ends by
// SIGKILL, never with an exit status, so that nothing can mistake a stopped
// server for one that finished its work.
#pragma once

#include <atomic>

// 1 once ShutdownServer has begun; a second SIGTERM does nothing more.
extern std::atomic<int> ShutdownStarted;

void ShutdownServer();
