// Failure injection for tests (TAUDIT_QUILLON_FAIL): a comma list of entries
//   Call[:Type][@N[+]][=Code]
// Call is HCXCreateContext, HSXLoginAsServer, HCXGetServerName, HCXReadToCB,
// HCXReadToBuffer or HSXRegisterForEvent (":Type" only for the last: the one
// event type whose registrations fail). Without "@N" every call fails; "@N"
// fails the N-th call only and "@N+" the N-th and every later one, counting
// each call (of that type) from 1 since the process started. Code is the error
// returned, default -632. Unset in production.
#pragma once

#include <stdint.h>

namespace quillon {

// 0, or the error the call is to fail with; counts the call.
int InjectedFailure(const char* call, uint32_t type = 0);

// A slow name lookup (TAUDIT_QUILLON_LOOKUP_DELAY_MS, for tests): every
// HSXGetLocalEntryName sleeps that long first, so that a test can hold a
// module's callback inside the host.
void LookupDelay();

// The registration log (TAUDIT_QUILLON_REGISTRATION_LOG, for tests): one line
// "register|unregister PRIORITY TYPE RESULT" per call, in call order.
void LogRegistration(const char* what, int priority, uint32_t type, int result);

}  // namespace quillon
