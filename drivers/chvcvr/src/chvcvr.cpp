// The exported entry points of chvcvr.so; everything else stays hidden.
#include "chvcvr.h"
#include "taudit/driverframe.h"

extern "C" {

TAUDIT_EXPORT int CHVCVRInit(DriverInitBlock* block) { return CVRInit(block); }

TAUDIT_EXPORT int CHVCVRProcessEvent(EventRecord* event, void* handle) {
  return CVRProcessEvent(event, static_cast<CVRChannel*>(handle));
}

TAUDIT_EXPORT int CHVCVRShutdown(void* handle) { return CVRShutdown(static_cast<CVRChannel*>(handle)); }
}
