// Heartbeats: an event that a source is expected to send regularly. Each
// value of TAuditFilter on a TAuditHeartbeat object of a filter container is
// one HeartbeatDefinition, comma-separated fields:
//
//   name, event ID, interval (seconds), originator, text1, text2, text3,
//   value1, value2, value3
//
// the first three required, the event ID and the interval not 0. A comma
// inside a double-quoted stretch does not separate; a backslash before a
// double quote or a backslash keeps that character from opening, closing or
// escaping anything. Texts are unquoted by UnquoteText; numbers are read
// from the start of their field as a decimal conversion reads them.
//
// Each stored event with a watched ID renews the first heartbeat of that ID
// (DispatchEvent, in the notification thread). The heartbeat thread checks
// every HeartbeatInterval seconds and raises event 0x10001 (component
// "Tessal Audit\Heartbeat", severity 2, the definition's texts and values)
// for each heartbeat that has not been renewed for longer than its interval,
// which then counts as renewed.
//
// The thread is started with the worker threads and stopped and joined by
// the shutdown before the heartbeats and the event cache are freed; it looks
// at the shutdown flag before each event it raises.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "taudit/driverabi.h"

struct HeartbeatRecord {
  uint32_t EventID;
  char* Name;        // kept with the record, used for nothing else
  char* Originator;  // NULL when absent, like the texts
  char* Text1;
  char* Text2;
  char* Text3;
  uint32_t Value1;
  uint32_t Value2;
  uint32_t Value3;
  int32_t Interval;  // seconds
  // Seconds since 1970 of the last renewal or report: written by the
  // notification thread and the heartbeat thread, one word without a lock
  // (either write renews; a lost one shifts a report by one check).
  std::atomic<uint32_t> LastSeen;
  HeartbeatRecord* Next;
};

// The heartbeats in load order. Built by the main thread at start-up; only
// LastSeen changes afterwards.
extern HeartbeatRecord* HeartbeatList;

// Default seconds between checks (HeartbeatInterval).
constexpr uint32_t HEARTBEAT_CHECK_SECONDS = 10;
constexpr size_t HEARTBEAT_THREAD_STACK_BYTES = 204800;

// A new copy of `text` without its quoting: every double quote not escaped
// by a backslash is dropped; backslash n, r and t become line feed, carriage
// return and tab; backslash followed by a double quote or a backslash becomes
// that character; a backslash before anything else stays. NULL for a NULL
// text or when memory runs out. Released with free().
char* UnquoteText(const char* text);
char* UnquoteText(std::string_view text);

// The fields of a definition, split as described above (at most `maxFields`;
// later text is ignored).
std::vector<std::string_view> SplitHeartbeatFields(std::string_view text, size_t maxFields);

// Parses one definition (the text itself is not changed), LastSeen := now.
// NULL when the event ID or the interval is missing or reads as 0, or when
// memory runs out.
HeartbeatRecord* ParseHeartbeat(const char* text);

void FreeHeartbeat(HeartbeatRecord* record);
// Stops the heartbeat thread, then frees every record. Returns 1.
int FreeHeartbeats();

// The heartbeat part of the notification configuration, over the filter
// containers: a disabled container is skipped (the filter part reported
// it); 0x10012 per object, 0x10013 (with the whole rejected value) for each
// value that ParseHeartbeat rejects. Returns 1.
int LoadHeartbeats(DXBContextRec* directory, const std::vector<std::string>& containers);

// The renewal of DispatchEvent: the first heartbeat with `eventID`.
void RenewHeartbeat(uint32_t eventID, uint32_t now);

// One check at `now`: each heartbeat whose Interval + LastSeen (unsigned
// 32-bit) is below `now` is renewed and reported, unless the shutdown flag is
// set. Returns the number of events raised.
int CheckHeartbeats(uint32_t now);

// Starts the heartbeat thread when HeartbeatList is not empty, checking every
// `checkSeconds` (0 counts as 1, so the thread never spins). Returns 1 when
// the thread runs.
int StartHeartbeatThread(uint32_t checkSeconds);

// Asks the thread to end and joins it; returns at once when none runs.
void StopHeartbeatThread();
