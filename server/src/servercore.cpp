// In-process start and stop of the server core (see servercore.h).
#include "servercore.h"

#include "driverhost.h"
#include "pipeline.h"
#include "serverevents.h"
#include "serverstate.h"
#include "sockettable.h"

int StartServerCore(const EventCacheSettings& settings, int startThreads) {
  if (!CreateEventCache(settings)) return 0;
  if (!InitEventQueues()) {
    DestroyEventCache();
    return 0;
  }
  if (startThreads && StartPipelineThreads() != 3) {
    StopServerCore();
    return 0;
  }
  return 1;
}

int StopServerCore(unsigned timeoutMs) {
  SetShutdownFlag();
  WakePipelineThreads();
  if (!WaitPipelineThreadsEnded(timeoutMs)) return -1;
  int inUse = int(EventCache.InUse.load());
  FreeNotificationConfig();
  ResetEventQueues();
  DestroyEventCache();
  ResetSignatureChain();
  FreeClientSocketTable();
  RefuseClients.store(0);
  ClearShutdownFlag();
  return inUse;
}
