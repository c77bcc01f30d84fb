// ShutdownServer until the full shutdown sequence exists (see shutdown.h).
#include "shutdown.h"

#include <signal.h>
#include <unistd.h>

#include "connection.h"
#include "messages.h"
#include "signals.h"

std::atomic<int> ShutdownStarted{0};

void ShutdownServer() {
  TGid = 1;
  if (ShutdownStarted.exchange(1)) return;
  ServerDebug(MSG_CLOSING_SERVER_SOCKETS);
  CloseListeners();
  kill(getpid(), SIGKILL);
}
