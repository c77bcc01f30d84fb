// Where a test finds this build's programs, libraries and the source tree.
// The environment variables TAUDIT_BIN_DIR, TAUDIT_LIB_DIR and
// TAUDIT_SOURCE_DIR override the paths compiled in by taudit_add_test.
#pragma once

#include <stdlib.h>

#include <string>

namespace taudit_test {

inline std::string PathSetting(const char* name, const char* compiled) {
  const char* value = getenv(name);
  return value && *value ? value : compiled;
}

inline std::string BinDir() { return PathSetting("TAUDIT_BIN_DIR", TAUDIT_TEST_BIN_DIR); }
inline std::string LibDir() { return PathSetting("TAUDIT_LIB_DIR", TAUDIT_TEST_LIB_DIR); }
inline std::string SourceDir() { return PathSetting("TAUDIT_SOURCE_DIR", TAUDIT_TEST_SOURCE_DIR); }

}  // namespace taudit_test
