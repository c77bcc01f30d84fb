// The LargeData budget: the bytes of LargeData buffers that the server holds
// at once, over all connections and every event on its way through the
// pipeline.
//
// The event cache bounds the number of records, but each record can carry a
// LargeData buffer of up to MaxLargeDataBytes; while storage stalls, clients
// could fill the records with such buffers and take the server's memory. A
// connection whose next buffer would pass the budget waits, reading nothing
// more, until buffers come back (as a reception waits for records).
#pragma once

#include <stddef.h>
#include <stdint.h>

// TAUDIT_LARGE_DATA_BUDGET (bytes), read once; by default 512 MiB, and never
// more than a quarter of the physical memory unless the setting asks for it
// (a setting is still held to the physical memory).
uint64_t LargeDataBudget();

// A buffer of `bytes` within the budget, or NULL when it cannot be had now
// (the budget is spent, or memory ran out). Never waits.
uint8_t* TryTakeLargeData(size_t bytes);
// The same, waiting while the budget is spent. NULL for more bytes than the
// whole budget, when memory ran out, or once the server shuts down.
uint8_t* TakeLargeData(size_t bytes);
// Frees a buffer: one taken above returns its bytes to the budget (and wakes
// the waiting), any other is only freed. NULL is ignored.
void FreeLargeData(uint8_t* data);

// Bytes of the budget in use (tests and the console).
uint64_t LargeDataHeld();
