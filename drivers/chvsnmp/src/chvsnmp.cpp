// The exported entry points of chvsnmp.so; everything else stays hidden.
#include "chvsnmp.h"
#include "taudit/driverframe.h"

extern "C" {

TAUDIT_EXPORT int CHVSNMPInit(DriverInitBlock* block) { return SNMPInit(block); }

TAUDIT_EXPORT int CHVSNMPProcessEvent(EventRecord* event, void* handle) {
  return SNMPProcessEvent(event, static_cast<SNMPChannel*>(handle));
}

TAUDIT_EXPORT int CHVSNMPShutdown(void* handle) { return SNMPShutdown(static_cast<SNMPChannel*>(handle)); }
}
