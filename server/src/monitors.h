// Monitors: per-client counters of stored events of chosen event IDs (the
// requests 'D', 'X', 'S' and 'M').
//
// Until the monitor list is built, every client is a client without
// monitors: nothing can be added, so 'D' and 'X' answer 2, 'S' answers 1 and
// 'M' reports a count of 0. The functions below are the seam the monitor
// list fills in; the connection code calls nothing else.
#pragma once

#include <stdint.h>

#include <vector>

struct ConnectionRecord;

// 1 (the request 'D' answers 1), or 0 when no node or array entry can be had.
int AddMonitor(ConnectionRecord* connection, uint32_t eventID);
// 1 when an entry for the ID was removed, 0 when the connection has none.
int RemoveMonitor(ConnectionRecord* connection, uint32_t eventID);
// Gives back every entry and frees the array. Returns 1.
int RemoveAllMonitors(ConnectionRecord* connection);
// The 'M' reply: the number of the connection's monitors, then event ID and
// counter of each in the order they were added, all little-endian words.
// Gathered under the monitor list's read lock; the caller sends it after.
// Returns 1, or 0 when the reply cannot be made (the connection then ends).
int GatherMonitorReport(ConnectionRecord* connection, std::vector<uint8_t>* reply);
// The monitor lock (start-up step 13). Returns 1.
int CreateMonitorLock();
