// The signal-waiting thread (see signals.h).
#include "signals.h"

#include <signal.h>

#include <atomic>

#include "serverstate.h"
#include "shutdown.h"

// Kept inside the program (see server/CMakeLists.txt): drivers loaded with
// RTLD_GLOBAL have a TGid of their own.
extern "C" {
int TGid = 0;
}

namespace {

std::atomic<void (*)()> WindowChangeHandler{nullptr};

sigset_t WaitedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGWINCH);
  return set;
}

void* SignalThread(void*) {
  sigset_t set = WaitedSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (signal == SIGTERM) ShutdownServer();
    else if (signal == SIGWINCH) {
      if (void (*handler)() = WindowChangeHandler.load()) handler();
    }
  }
  return nullptr;
}

}  // namespace

int InstallSignalHandling() {
  signal(SIGPIPE, SIG_IGN);
  // A write past a file-size limit (ulimit -f, some quotas) then fails with
  // EFBIG, and the logging channel's failed-write path takes over as for a
  // full disk, instead of the signal ending the server on every restart.
  signal(SIGXFSZ, SIG_IGN);
  sigset_t set = WaitedSignals();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return 0;
  return StartDetachedThread(SignalThread, nullptr, DRIVER_CALLER_STACK_BYTES);
}

void SetWindowChangeHandler(void (*handler)()) { WindowChangeHandler = handler; }
