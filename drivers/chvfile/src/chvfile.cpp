// The exported entry points of chvfile.so; everything else stays hidden.
#include "chvfile.h"
#include "taudit/driverframe.h"

extern "C" {

TAUDIT_EXPORT int CHVFILEInit(DriverInitBlock* block) { return FileInit(block); }

TAUDIT_EXPORT int CHVFILEProcessEvent(EventRecord* event, void* handle) {
  return FileProcessEvent(event, static_cast<FileChannel*>(handle));
}

TAUDIT_EXPORT int CHVFILEShutdown(void* handle) {
  return FileShutdown(static_cast<FileChannel*>(handle));
}
}
