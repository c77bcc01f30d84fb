// A driver library that lacks one entry point (built three times, each
// without another one), for the host's missing-entry-point checks.
#include "taudit/driverabi.h"

extern "C" {
TAUDIT_EXPORT int TGid = 0;
}

#define ENTRY(base, name) base##name
#define CONCAT(base, name) ENTRY(base, name)

#ifndef WITHOUT_INIT
extern "C" TAUDIT_EXPORT int CONCAT(PARTIAL_BASE, Init)(DriverInitBlock*) { return 1; }
#endif
#ifndef WITHOUT_SHUTDOWN
extern "C" TAUDIT_EXPORT int CONCAT(PARTIAL_BASE, Shutdown)(void*) { return 1; }
#endif
#ifndef WITHOUT_PROCESS_EVENT
extern "C" TAUDIT_EXPORT int CONCAT(PARTIAL_BASE, ProcessEvent)(EventRecord*, void*) { return 1; }
#endif
