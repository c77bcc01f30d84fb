// The exported entry points of chvsyslg.so; everything else stays hidden.
#include "chvsyslg.h"
#include "taudit/driverframe.h"

extern "C" {

TAUDIT_EXPORT int CHVSYSLGInit(DriverInitBlock* block) { return SyslogInit(block); }

TAUDIT_EXPORT int CHVSYSLGProcessEvent(EventRecord* event, void* handle) {
  return SyslogProcessEvent(event, static_cast<SyslogChannel*>(handle));
}

TAUDIT_EXPORT int CHVSYSLGShutdown(void* handle) {
  return SyslogShutdown(static_cast<SyslogChannel*>(handle));
}
}
