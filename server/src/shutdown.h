// The server's way out. SIGTERM, taken by the signal-waiting thread
// (signals.h), runs ShutdownServer in an ordinary thread context: it closes
// the way in, lets the storage and notification threads finish what they
// hold, takes the server apart in a fixed order with messages 49 to 57, and
// ends the process by SIGKILL, never with an exit status.
//
// The sequence runs once, however many SIGTERMs arrive. It destroys or frees
// nothing that another thread may still use: the queue signals only after the
// pipeline threads have ended, the cache only once every block is back, the
// heartbeats only after their thread has been joined, and what connection
// threads use (monitors, applications, the TLS context, the directory
// session) only once every connection thread has ended; a connection that
// never ends (one waiting for the acknowledgement of a dropped event) leaves
// those to the end of the process. The final SIGKILL goes to the server's
// process group only when the server leads that group; otherwise only to the
// server itself, so that a parent shell or test runner in the same group
// lives on.
#pragma once

#include <atomic>

// 1 once ShutdownServer has begun; a second SIGTERM does nothing more.
extern std::atomic<int> ShutdownStarted;

// The whole sequence; does not return. Asked for during start-up (SIGTERM is
// taken from start-up step 4 on), it first waits until start-up is complete,
// so that it never takes apart what the main thread is still building.
[[noreturn]] void ShutdownServer();

// Start-up has started the worker threads; called by main before it becomes
// the listener.
void MarkStartupComplete();

// The status console's stop (mark stopped, pause, end ncurses), run at step
// 16 when the console runs. Set by the console when it starts.
void SetShutdownConsoleStop(void (*stopConsole)());

// Frees the TLS library's per-thread error state of the calling thread (the
// library's tables free themselves at the end of the process). Returns 1.
int CleanupCryptoLibrary();
