// The shutdown sequence (see shutdown.h).
#include "shutdown.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "applications.h"
#include "configuration.h"
#include "connection.h"
#include "driverhost.h"
#include "dxb.h"
#include "eventcache.h"
#include "heartbeats.h"
#include "messages.h"
#include "monitors.h"
#include "pipeline.h"
#include "serverstate.h"
#include "signals.h"
#include "sockettable.h"
#include "tlsserver.h"

std::atomic<int> ShutdownStarted{0};

namespace {

std::atomic<void (*)()> ConsoleStop{nullptr};
std::atomic<int> StartupComplete{0};

// How long the sequence waits for threads that should end by themselves.
constexpr unsigned PIPELINE_END_MS = 10000;
constexpr unsigned CONNECTIONS_END_MS = 2000;

void PauseMicroseconds(long microseconds) {
  struct timespec left = {microseconds / 1000000, (microseconds % 1000000) * 1000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Connection threads end once their sockets are shut down; true when none is
// left within `timeoutMs`.
bool ConnectionsEnded(unsigned timeoutMs) {
  for (unsigned waited = 0; ConnectionCount.load() > 0; ++waited) {
    if (waited >= timeoutMs) return false;
    PauseMilliseconds(1);
  }
  return true;
}

[[noreturn]] void EndProcess() {
  fflush(stdout);
  fflush(stderr);
  // Only a group leader may take its group along: a server started inside
  // another program's group must not end that program.
  if (getpgrp() == getpid()) kill(-getpid(), SIGKILL);
  kill(getpid(), SIGKILL);
  for (;;) pause();
}

}  // namespace

void MarkStartupComplete() { StartupComplete.store(1); }

void SetShutdownConsoleStop(void (*stopConsole)()) { ConsoleStop.store(stopConsole); }

int CleanupCryptoLibrary() {
  OPENSSL_thread_stop();
  return 1;
}

void ShutdownServer() {
  TGid = 1;
  if (ShutdownStarted.exchange(1)) {
    // A second request while the sequence runs: nothing more; the running
    // sequence ends the process.
    for (;;) pause();
  }
  while (!StartupComplete.load()) PauseMilliseconds(10);

  ServerDebug(MSG_CLOSING_SERVER_SOCKETS);
  CloseListeners();

  ServerDebug(MSG_CLOSING_CLIENT_SOCKETS, EndAllClientConnections());
  PauseMicroseconds(150);

  SetShutdownFlag();
  WakePipelineThreads();
  // The heartbeat thread raises events into the cache: it goes before the
  // wait for the blocks, and long before the cache and the heartbeats.
  StopHeartbeatThread();

  // The count printed is the count tested, so the last line says 0: a
  // count that falls to 0 between a print and a second read would end the
  // wait on a line that still says events remain.
  uint32_t remaining = EventCache.InUse.load();
  ServerDebug(MSG_WAITING_FOR_EVENTS, int(remaining));
  while (remaining != 0) {
    PauseMicroseconds(500);
    remaining = EventCache.InUse.load();
    ServerDebug(MSG_WAITING_FOR_EVENTS, int(remaining));
  }

  if (WaitPipelineThreadsEnded(PIPELINE_END_MS)) DestroyEventQueues();
  // Every block is back and none is given out any more.
  DestroyEventCache();
  bool connectionsEnded = ConnectionsEnded(CONNECTIONS_END_MS);

  ServerDebug(MSG_SHUTTING_DOWN_DRIVERS);
  FreeApplicationDNList();

  ServerDebug(MSG_SHUTTING_DOWN_MONITORS);
  if (connectionsEnded) FreeMonitors();

  ServerDebug(MSG_SHUTTING_DOWN_NOTIFICATION);
  FreeNotificationConfig();

  ServerDebug(MSG_SHUTTING_DOWN_APPLICATIONS);
  if (connectionsEnded) FreeApplications();

  ServerDebug(MSG_WAITING_FOR_THREADS);
  PauseMilliseconds(2000);

  if (connectionsEnded) {
    ReleaseServerTLS();
    CleanupCryptoLibrary();
    if (ServerDirectory) {
      DXBRelease(ServerDirectory);
      ServerDirectory = nullptr;
    }
  }

  if (void (*stop)() = ConsoleStop.load()) stop();

  FreeClientSocketTable();
  ServerDebug(MSG_SHUTDOWN_COMPLETE);
  EndProcess();
}
