// The exported entry points of chvora.so; everything else stays hidden.
#include "chvora.h"
#include "taudit/driverframe.h"

extern "C" {

TAUDIT_EXPORT int CHVORAInit(DriverInitBlock* block) { return ORAInit(block); }

TAUDIT_EXPORT int CHVORAProcessEvent(EventRecord* event, void* handle) {
  return ORAProcessEvent(event, static_cast<OracleChannel*>(handle));
}

TAUDIT_EXPORT int CHVORAShutdown(void* handle) { return ORAShutdown(static_cast<OracleChannel*>(handle)); }
}
