// The status console (see console.h).
#include "console.h"

#include <curses.h>
#include <stdio.h>
#include <stdlib.h>
#include <term.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "connection.h"
#include "driverhost.h"
#include "eventcache.h"
#include "messages.h"
#include "monitors.h"
#include "pipeline.h"
#include "serverstate.h"
#include "shutdown.h"
#include "signals.h"
#include "taudit/osl.h"

namespace {

#ifdef TAUDIT_SANITIZED
constexpr size_t THREAD_STACK_BYTES = CONSOLE_STACK_BYTES * 8;
#else
constexpr size_t THREAD_STACK_BYTES = CONSOLE_STACK_BYTES;
#endif

constexpr short CONSOLE_PAIR = 1;
// What the thread waits for a refresh to end and the loop to be left: its
// one-second pause plus a refresh.
constexpr auto THREAD_END_WAIT = std::chrono::milliseconds(2500);

// Guards every ncurses call, Screen and Platform.
std::mutex ScreenLock;
SCREEN* Screen = nullptr;
std::string Platform = "Linux";

std::atomic<int> ConsoleRunning{0};
// Set by ResizeConsole, taken by the thread before its next refresh.
std::atomic<int> ResizeWanted{0};
std::atomic<time_t> StartTime{0};

// The thread's pause and its end; guarded by ThreadLock.
std::mutex ThreadLock;
std::condition_variable ThreadWake;
bool ThreadEnded = true;

void FormatInto(std::string& text, const char* format, auto... values) {
  char buffer[32];
  int n = snprintf(buffer, sizeof buffer, format, values...);
  text.assign(buffer, n > 0 ? std::min(size_t(n), sizeof buffer - 1) : 0);
}

// A printable copy of an outside text for a console line, at most 64 bytes.
std::string Printable(const char* text) {
  std::string out;
  for (; *text && out.size() < 64; ++text) out.push_back(*text >= 0x20 && *text < 0x7F ? *text : '?');
  return out;
}

void EndLocked() {
  if (!Screen) return;
  set_term(Screen);
  attrset(A_NORMAL);
  bkgdset(' ' | A_NORMAL);
  endwin();
  delscreen(Screen);
  Screen = nullptr;
}

int InitLocked(std::string& why) {
  if (!isatty(STDOUT_FILENO)) {
    why = "standard output is not a terminal";
    return 0;
  }
  const char* term = getenv("TERM");
  if (!term || !*term) {
    why = "TERM names no terminal type";
    return 0;
  }
  // newterm, unlike initscr, returns NULL for an unknown type instead of
  // ending the process.
  Screen = newterm(term, stdout, stdin);
  if (!Screen) {
    why = "unknown TERM \"" + Printable(term) + "\"";
    return 0;
  }
  set_term(Screen);
  const char* cup = tigetstr(const_cast<char*>("cup"));
  if (!cup || cup == reinterpret_cast<char*>(-1)) {
    endwin();
    delscreen(Screen);
    Screen = nullptr;
    why = "the terminal type \"" + Printable(term) + "\" has no cursor addressing";
    return 0;
  }
  raw();
  noecho();
  cbreak();
  curs_set(0);
  nodelay(stdscr, TRUE);
  leaveok(stdscr, TRUE);
  if (has_colors() && start_color() == OK) {
    init_pair(CONSOLE_PAIR, COLOR_WHITE, COLOR_BLUE);
    bkgd(' ' | COLOR_PAIR(CONSOLE_PAIR));
    attron(A_BOLD | COLOR_PAIR(CONSOLE_PAIR));
  } else {
    attron(A_BOLD);
  }
  clear();
  refresh();
  return 1;
}

void DrawLocked() {
  if (!Screen) return;
  erase();
  for (const ConsoleField& f : ConsoleLabelFields(Platform.c_str())) mvaddstr(f.Row, f.Column, f.Text.c_str());
  mvhline(1, 0, ACS_HLINE, 80);
  mvhline(3, 10, ACS_HLINE, 60);
  mvhline(21, 10, ACS_HLINE, 60);
  refresh();
}

ConsoleFigures ReadFigures() {
  ConsoleFigures f;
  f.Received = ReceivedCount.load(std::memory_order_relaxed);
  // Allocated − FreeCount, kept as an atomic so that no lock is needed.
  f.Queued = EventCache.InUse.load(std::memory_order_relaxed);
  f.Stored = StoredCount.load(std::memory_order_relaxed);
  f.Notified = NotifiedCount.load(std::memory_order_relaxed);
  f.Monitors = uint32_t(MonitorNodeCount.load(std::memory_order_relaxed));
  f.Connections = uint32_t(ConnectionCount.load(std::memory_order_relaxed));
  // Written by start-up before the console starts, read-only afterwards.
  f.Drivers = LoadedDrivers;
  f.Channels = LoadedChannels;
  f.Allocated = EventCache.Allocated.load(std::memory_order_relaxed);
  f.Max = EventCache.Max.load(std::memory_order_relaxed);
  return f;
}

}  // namespace

std::string FormatCount(uint32_t value) {
  std::string text;
  if (value <= 999) FormatInto(text, "%15u", value);
  else if (value <= 999999) FormatInto(text, "%11u,%03u", value / 1000, value % 1000);
  else FormatInto(text, "%7u,%03u,%03u", value / 1000000, value / 1000 % 1000, value % 1000);
  return text;
}

std::string FormatRate(uint32_t delta, uint32_t divisor) {
  if (divisor == 0) return "           0.00";
  uint32_t hundredths = uint32_t(delta * 100u) / divisor;
  std::string text;
  FormatInto(text, "%12u.%02u", hundredths / 100, hundredths % 100);
  return text;
}

std::string FormatUptime(uint32_t seconds) {
  std::string text;
  FormatInto(text, "%2ud %02uh %02um %02us", seconds / 86400, seconds / 3600 % 24, seconds / 60 % 60, seconds % 60);
  return text;
}

uint32_t BlocksToKB(uint32_t blocks) { return uint32_t(blocks * CONSOLE_BLOCK_BYTES) / 1024u; }

std::vector<ConsoleField> ConsoleFigureFields(const ConsoleFigures& now, const ConsoleSamples& samples,
                                              uint32_t seconds) {
  return {
      {5, 44, FormatRate(now.Received - samples.Received[0], 3)},
      {5, 33, FormatCount(now.Received)},
      {6, 33, FormatCount(now.Queued)},
      {7, 44, FormatRate(now.Stored - samples.Stored[0], 3)},
      {7, 33, FormatCount(now.Stored)},
      {8, 44, FormatRate(now.Notified, seconds)},
      {8, 33, FormatCount(now.Notified)},
      {9, 33, FormatCount(now.Monitors)},
      {12, 33, FormatCount(now.Connections)},
      {13, 33, FormatCount(now.Drivers)},
      {14, 33, FormatCount(now.Channels)},
      {17, 44, FormatCount(now.Allocated)},
      {17, 33, FormatCount(BlocksToKB(now.Allocated))},
      {18, 44, FormatCount(now.Max)},
      {18, 33, FormatCount(BlocksToKB(now.Max))},
      {20, 37, FormatUptime(seconds)},
  };
}

std::vector<ConsoleField> ConsoleLabelFields(const char* platform) {
  int platformColumn = 78 - int(std::string_view(platform).size());
  return {
      {0, 2, "Brennick Tessal Audit Console"},
      {0, platformColumn < 0 ? 0 : platformColumn, platform},
      {2, 37, "Status"},
      {4, 15, "Events"},
      {5, 22, "received :"},
      {5, 60, "per/s"},
      {6, 24, "queued :"},
      {7, 24, "stored :"},
      {7, 60, "per/s"},
      {8, 22, "notified :"},
      {8, 60, "per/s"},
      {9, 22, "monitors :"},
      {11, 15, "Counters"},
      {12, 19, "connections :"},
      {13, 23, "drivers :"},
      {14, 22, "channels :"},
      {16, 15, "Memory"},
      {17, 21, "allocated :"},
      {17, 60, "blocks"},
      {18, 23, "allowed :"},
      {18, 60, "blocks"},
      {20, 15, "Uptime          :"},
  };
}

void ShiftSamples(ConsoleSamples& samples, const ConsoleFigures& now) {
  for (int i = 0; i < 2; ++i) {
    samples.Received[i] = samples.Received[i + 1];
    samples.Stored[i] = samples.Stored[i + 1];
  }
  samples.Received[2] = now.Received;
  samples.Stored[2] = now.Stored;
}

int InitConsole(std::string& why) {
  std::lock_guard<std::mutex> hold(ScreenLock);
  return InitLocked(why);
}

void EndConsole() {
  std::lock_guard<std::mutex> hold(ScreenLock);
  EndLocked();
}

void DrawConsole(const char* platform) {
  std::lock_guard<std::mutex> hold(ScreenLock);
  Platform = platform;
  DrawLocked();
}

// The restart is handed to the console thread: the signal-waiting thread's
// small stack does not hold what ncurses needs to read a terminal entry.
void ResizeConsole() {
  if (!ConsoleRunning.load()) return;
  {
    std::lock_guard<std::mutex> hold(ThreadLock);
    ResizeWanted = 1;
  }
  ThreadWake.notify_all();
}

namespace {

// In the console thread: ncurses again at the terminal's new size. A
// terminal that cannot be opened again leaves the console blank and the
// server running.
void RestartLocked() {
  if (!Screen) return;
  EndLocked();
  std::string why;
  if (InitLocked(why)) DrawLocked();
}

}  // namespace

void* ConsoleThread(void*) {
  DrawConsole("Linux");
  ConsoleSamples samples;
  while (ConsoleRunning.load()) {
    time_t now = time(nullptr);
    ConsoleFigures figures = ReadFigures();
    uint32_t seconds = uint32_t(now - StartTime.load());
    {
      std::lock_guard<std::mutex> hold(ScreenLock);
      if (!ConsoleRunning.load()) break;
      if (ResizeWanted.exchange(0)) RestartLocked();
      if (Screen) {
        for (const ConsoleField& f : ConsoleFigureFields(figures, samples, seconds))
          mvaddstr(f.Row, f.Column, f.Text.c_str());
        refresh();
      }
    }
    ShiftSamples(samples, figures);
    std::unique_lock<std::mutex> pause(ThreadLock);
    ThreadWake.wait_for(pause, std::chrono::seconds(1),
                        [] { return !ConsoleRunning.load() || ResizeWanted.load(); });
  }
  {
    std::lock_guard<std::mutex> hold(ThreadLock);
    ThreadEnded = true;
  }
  ThreadWake.notify_all();
  return nullptr;
}

int StartConsole() {
  std::string why;
  if (!InitConsole(why)) {
    OSLError(TAUDIT_TITLE, "Status console not started: %s", why.c_str());
    return 0;
  }
  StartTime = time(nullptr);
  ThreadEnded = false;
  ConsoleRunning = 1;
  if (!StartDetachedThread(ConsoleThread, nullptr, THREAD_STACK_BYTES)) {
    ConsoleRunning = 0;
    ThreadEnded = true;
    EndConsole();
    OSLError(TAUDIT_TITLE, "Status console not started: its thread could not be started");
    return 0;
  }
  SetWindowChangeHandler(ResizeConsole);
  SetShutdownConsoleStop(StopConsole);
  return 1;
}

void StopConsole() {
  {
    std::unique_lock<std::mutex> hold(ThreadLock);
    if (!ConsoleRunning.exchange(0)) return;
    ThreadWake.notify_all();
    ThreadWake.wait_for(hold, THREAD_END_WAIT, [] { return ThreadEnded; });
  }
  // A thread that has not left its loop by now sees the cleared flag under
  // ScreenLock and draws nothing more.
  EndConsole();
}
