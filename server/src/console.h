// The status console of tessald ("-d"): a full-screen text console on the
// server's terminal, redrawn every second with the event counts and rates,
// the cache blocks in use, monitors, connections, loaded drivers and
// channels, the cache's size and limit, and the uptime. It only reads
// process-wide counters of the other modules and has no input.
//
// The console runs only when standard output is a terminal whose type (TERM)
// ncurses knows and which has cursor addressing; otherwise start-up prints
// one line saying why and the server runs on without it, so no escape
// sequence ever goes to a file or a pipe.
//
// Every ncurses call is made under one lock and, but for the end at
// shutdown, in the console thread: SIGWINCH (taken by the signal-waiting
// thread, which calls ResizeConsole) only asks the thread to restart ncurses
// before its next refresh, so the refresh, the redraw and the end never
// overlap.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// The size of one event block as the console counts it (the in-memory event
// record), for the KB figures of the memory rows.
constexpr uint32_t CONSOLE_BLOCK_BYTES = 5192;
// The stack of the console thread.
constexpr size_t CONSOLE_STACK_BYTES = 204800;

// Starts the console: InitConsole, the start time, the running flag and
// ConsoleThread. Installs ResizeConsole as the window-change handler and
// StopConsole as the shutdown's console stop. Returns 1 when the console
// runs; 0 after printing why it does not (the server goes on).
int StartConsole();
// Clears the running flag, waits until the thread has left its loop (at
// most one pause and one refresh), then EndConsole. Nothing without a
// running console.
void StopConsole();
// ncurses on standard output and input for the terminal TERM names, with the
// console's modes and colours. Returns 1, or 0 with `why` set (nothing of
// ncurses is left then).
int InitConsole(std::string& why);
// Switches the attributes off, restores the terminal's colours and modes and
// frees the screen.
void EndConsole();
// Draws every fixed element (title, platform text, lines, labels) and
// refreshes; the platform text is kept for the redraw after a resize.
void DrawConsole(const char* platform);
// SIGWINCH while the console runs: the thread starts ncurses again at the
// terminal's new size and redraws the fixed elements before its next
// refresh (at once, not after its pause). Nothing without a running console.
void ResizeConsole();
// The refresh loop (thread start routine).
void* ConsoleThread(void*);

// What the console shows, as plain functions of their inputs.

// The figures of one refresh, read from the counters.
struct ConsoleFigures {
  uint32_t Received = 0, Queued = 0, Stored = 0, Notified = 0, Monitors = 0;
  uint32_t Connections = 0, Drivers = 0, Channels = 0, Allocated = 0, Max = 0;
};

// The received and stored counters of the previous three refreshes, oldest
// first; all 0 at start.
struct ConsoleSamples {
  uint32_t Received[3] = {0, 0, 0};
  uint32_t Stored[3] = {0, 0, 0};
};

// One text at a screen position.
struct ConsoleField {
  int Row, Column;
  std::string Text;
};

// A count in 15 characters: "%15u" up to 999, "%11u,%03u" up to 999999,
// "%7u,%03u,%03u" above.
std::string FormatCount(uint32_t value);
// delta × 100 ÷ divisor (unsigned 32-bit) as "%12u.%02u"; a divisor of 0
// gives "           0.00".
std::string FormatRate(uint32_t delta, uint32_t divisor);
// "%2ud %02uh %02um %02us".
std::string FormatUptime(uint32_t seconds);
// blocks × 5192 ÷ 1024 in unsigned 32-bit arithmetic (it wraps for caches
// above about 827,000 blocks).
uint32_t BlocksToKB(uint32_t blocks);

// The figure fields of one refresh in drawing order: within a row the field
// at column 44 comes before the one at column 33, which covers its first
// four characters. `seconds`: time since the console started.
std::vector<ConsoleField> ConsoleFigureFields(const ConsoleFigures& now, const ConsoleSamples& samples,
                                              uint32_t seconds);
// The fixed texts (title, platform text, "Status", headings, labels, units).
std::vector<ConsoleField> ConsoleLabelFields(const char* platform);
// After a refresh: the oldest sample goes, `now` becomes the newest.
void ShiftSamples(ConsoleSamples& samples, const ConsoleFigures& now);
