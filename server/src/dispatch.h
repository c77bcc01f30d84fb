// The notification thread's work on one stored event: the heartbeat renewal,
// the filter evaluation with the calls of every matching filter's channels,
// and the monitor count. Installed into the pipeline as its notification
// dispatch before the worker threads start; runs only in the notification
// thread, reading the filters and channels without locks (they do not change
// while the server runs).
//
// A filter's conditions combine strictly left to right from a running result
// that starts at 0: "&" gives c AND running, "|" c OR running, "!" running
// AND NOT c, any other combinator c alone. A filter without conditions never
// matches.
//
// Text tests ignore the case of the 26 Latin letters and fail on an absent
// part; "contains" finds the operand anywhere in the part (a complete
// substring search). The bytes test needs a data pointer as well as a
// non-zero DataSize: a client may announce a size without sending data.
#pragma once

#include <stdint.h>

#include "filters.h"
#include "taudit/eventrecord.h"

// The result (0 or 1) of one condition's own test against the record.
int ConditionHolds(const FilterCondition& condition, const EventRecord& record);

// 1 when the filter's conditions, combined, give 1.
int FilterMatches(const FilterRecord& filter, const EventRecord& record);

// Renews the first heartbeat of the record's EventID, then, for each filter
// that matches, in order, sets FilterName to the filter's name for each of
// its channels and calls the ones that are loaded (raising NotifiedCount per
// call; the result is ignored). FilterName keeps the last matching filter's
// name afterwards. Returns 1.
int DispatchEvent(EventRecord* record);

// DispatchEvent, then CountMonitoredEvent: what the notification thread does
// with each event before its block goes back to the cache.
void NotifyStoredEvent(EventRecord* record);

// SetNotificationDispatch(NotifyStoredEvent); start-up, before the threads.
void InstallNotificationDispatch();
