// tessald: the logging server's entry point and its start-up, in order.
//
// Start-up runs in the main thread before any worker exists: it logs into the
// directory, reads the configuration, loads the server identity, builds the
// event cache, the applications, the channels and the logging channel, sets
// up TLS, starts the worker threads and finally becomes the primary
// listener. Every failure ends the process with status -1 (255) after its
// message (a store that cannot be opened, too); a failed TLS set-up only
// turns TLS off.
//
// Command line: "-n" as the first argument is accepted and has no effect;
// "-d" anywhere asks for the status console.
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include "applications.h"
#include "configuration.h"
#include "connection.h"
#include "console.h"
#include "directorylogin.h"
#include "dispatch.h"
#include "driverhost.h"
#include "dxb.h"
#include "eventcache.h"
#include "heartbeats.h"
#include "messages.h"
#include "monitors.h"
#include "pipeline.h"
#include "serverstate.h"
#include "shutdown.h"
#include "signals.h"
#include "tlsserver.h"

namespace {

// The secondary listener does little but accept; sanitizers need more stack.
#ifdef TAUDIT_SANITIZED
constexpr size_t LISTENER_STACK_BYTES = 16384 * 16;
#else
constexpr size_t LISTENER_STACK_BYTES = 16384;
#endif

[[noreturn]] void FailStart() { exit(-1); }

// Steps 9 to 13 failed: free what exists, then end.
[[noreturn]] void FailLoading(int message) {
  ServerError(message);
  FreeApplicationDNList();
  FreeApplications();
  FreeNotificationConfig();
  DestroyEventCache();
  FailStart();
}

}  // namespace

int main(int argc, char** argv) {
  TGid = 1;
  bool console = false;
  for (int i = 0; i < argc; ++i)
    if (strcasecmp(argv[i], "-d") == 0) console = true;

  if (!DXBInit()) {
    // A store that is missing, unreadable or damaged: said, not only ended.
    const char* store = getenv("TAUDIT_DXB_STORE");
    ServerError(MSG_NO_DIRECTORY_STORE, store && *store ? store : DXB_DEFAULT_STORE_PATH, DXBGetLastError());
    FailStart();
  }
  ServerDirectory = LoginToDirectory();
  if (!ServerDirectory) {
    ServerError(MSG_DXB_AUTH_FAILED);
    FailStart();
  }
  // "-n" (first argument) only switched the unload handler, which nothing calls.
  if (!InstallSignalHandling()) FailStart();
  if (!ReadConfiguration()) FailStart();
  if (!LoadServerIdentity(Configuration.Certificate, Configuration.PrivateKey)) FailStart();
  if (!InitEventQueues() || !CreateEventCache(Configuration.Cache)) {
    ServerError(MSG_NO_MEMORY);
    FailStart();
  }
  if (!LoadApplications()) FailLoading(MSG_NO_APPLICATIONS);
  if (!BuildApplicationDNList()) FailLoading(MSG_NO_DRIVERS);
  if (!LoadNotificationConfig(ServerDirectory, LoggingServerDN, ApplicationDNs)) FailLoading(MSG_NO_NOTIFICATION);
  if (!SelectLoggingChannel(ServerDirectory, LoggingServerDN)) FailLoading(MSG_NO_LOGGING);
  if (!CreateMonitorLock()) FailLoading(MSG_NO_MONITORING);
  // A console that cannot start says why and the server runs on without it.
  if (console) StartConsole();
  SetupServerTLS();
  InstallNotificationDispatch();
  StartPipelineThreads();
  StartHeartbeatThread(Configuration.HeartbeatInterval);
  MarkStartupComplete();
  if (Configuration.SecondaryServerPort != 0)
    StartDetachedThread(SecondaryListenerThread,
                        reinterpret_cast<void*>(uintptr_t(Configuration.SecondaryServerPort)),
                        LISTENER_STACK_BYTES);
  ListenerThread(Configuration.ServerPort, Configuration.SecondaryServerPort == Configuration.ServerPort);

  // The primary listener has ended. During a shutdown the process ends by the
  // shutdown's own hand; a listener that failed by itself stops the server
  // the same way. Returning from main would end the process with status 0.
  if (!ShutdownStarted) kill(getpid(), SIGTERM);
  for (;;) pause();
}
