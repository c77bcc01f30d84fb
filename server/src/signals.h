// Signals of tessald: SIGTERM stops the server, SIGPIPE is ignored (a write
// to a vanished client fails with an error instead of ending the process),
// and so is SIGXFSZ (a write past a file-size limit fails with EFBIG).
//
// SIGTERM and SIGWINCH are blocked in every thread and taken by one
// signal-waiting thread, so the shutdown sequence, which prints, frees and
// waits, never runs inside a signal handler. Anything that wants the server
// to stop sends SIGTERM to the process (kill(getpid(), SIGTERM); raise()
// would direct it at the calling thread, which never takes it).
#pragma once

extern "C" {
// Set to 1 by main and by the shutdown; nothing reads it.
extern int TGid;
}

// Blocks the signals in the calling thread (the main thread, before any other
// thread exists, so that every later thread inherits the mask), ignores
// SIGPIPE and SIGXFSZ and starts the signal-waiting thread. Returns 1, 0 on failure.
int InstallSignalHandling();

// Called by the signal-waiting thread for SIGWINCH; the status console
// installs its redraw here. NULL: nothing happens.
void SetWindowChangeHandler(void (*handler)());
