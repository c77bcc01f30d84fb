// The exported entry points of chvjava.so; everything else stays hidden.
#include "chvjava.h"
#include "taudit/driverframe.h"

extern "C" {

TAUDIT_EXPORT int CHVJAVAInit(DriverInitBlock* block) { return JavaInit(block); }

TAUDIT_EXPORT int CHVJAVAProcessEvent(EventRecord* event, void* handle) {
  return JavaProcessEvent(event, static_cast<JavaChannel*>(handle));
}

TAUDIT_EXPORT int CHVJAVAShutdown(void* handle) { return JavaShutdown(static_cast<JavaChannel*>(handle)); }
}
