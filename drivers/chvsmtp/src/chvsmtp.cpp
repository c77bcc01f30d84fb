// The exported entry points of chvsmtp.so; everything else stays hidden.
#include "chvsmtp.h"
#include "taudit/driverframe.h"

extern "C" {

TAUDIT_EXPORT int CHVSMTPInit(DriverInitBlock* block) { return SMTPInit(block); }

TAUDIT_EXPORT int CHVSMTPProcessEvent(EventRecord* event, void* handle) {
  return SMTPProcessEvent(event, static_cast<SMTPChannel*>(handle));
}

TAUDIT_EXPORT int CHVSMTPShutdown(void* handle) {
  return SMTPShutdown(static_cast<SMTPChannel*>(handle));
}
}
