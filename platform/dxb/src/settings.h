// The library's settings (TAUDIT_DXB_* environment variables, described in
// dxb.h and README.md) and the failure injection that tests of the callers
// use to reach their directory error paths.
#pragma once

#include <string>

#include "dxb.h"

namespace dxb {

constexpr const char* DEFAULT_STORE_PATH = DXB_DEFAULT_STORE_PATH;
constexpr unsigned DEFAULT_BUSY_TIMEOUT_MS = 10000;

struct Settings {
  std::string StorePath;   // TAUDIT_DXB_STORE
  unsigned BusyTimeoutMs;  // TAUDIT_DXB_BUSY_TIMEOUT
  unsigned HashIterations; // TAUDIT_DXB_HASH_ITERATIONS, for passwords set from now on
};

// Reads the settings from the environment; unset or unreadable numbers keep
// their defaults.
Settings ReadSettings();

// The calls whose failure can be injected through TAUDIT_DXB_FAIL.
enum class Injectable { Init, Authenticate, CreateValueStruct };

// Re-reads TAUDIT_DXB_FAIL and restarts the call counts.
void ResetFailureInjection();
// Counts one call of `call` and tells whether it is to fail.
bool InjectFailure(Injectable call);

}  // namespace dxb
