// The server core in one piece, for tests and benchmarks that run it in-process:
// the event cache, the queues and the three worker threads, and a stop that
// drains them and puts every process-wide value back, so that the next run in
// the same process starts clean.
//
// The server itself makes the same calls one by one in its start-up order
// (CreateEventCache, InitEventQueues, ... StartPipelineThreads) and stops
// through its shutdown sequence.
#pragma once

#include "eventcache.h"

// CreateEventCache(settings) and InitEventQueues(), then, with
// `startThreads`, StartPipelineThreads(). Channels (LoggingChannel) are
// loaded by the caller between the two steps or before. Returns 1, or 0 (with
// nothing left created) on failure.
int StartServerCore(const EventCacheSettings& settings, int startThreads = 1);

// Sets the shutdown flag, wakes the threads and waits (at most `timeoutMs`)
// until they have ended; then shuts the channels down, frees the cache, the
// queues, the socket table and the signature chain, and clears the flags.
// Returns the number of event blocks that were still in use when the threads
// had ended (0 in a sound run), or -1 when the threads did not end in time (the
// core is then left as it is).
int StopServerCore(unsigned timeoutMs = 30000);
