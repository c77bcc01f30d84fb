// tessald's settings: what ReadConfiguration takes from the logging-server
// object, and the process-wide values that start-up fills for every Part of
// the server.
//
// Everything here is written by the main thread during start-up, before any
// other thread exists, and only read afterwards, without locks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "eventcache.h"
#include "taudit/driverabi.h"

constexpr size_t LOGGING_SERVER_DN_CHARS = 256;
constexpr size_t SETTING_PATH_CHARS = 4095;

struct ServerConfiguration {
  EventCacheSettings Cache;                     // in records, converted from KB
  char Certificate[SETTING_PATH_CHARS + 1] = {};  // TAuditCertificate, empty: the default pair
  char PrivateKey[SETTING_PATH_CHARS + 1] = {};   // TAuditPrivateKey
  uint32_t ServerPort = 289;                    // "ServerPort:"
  uint32_t SecondaryServerPort = 0;             // "SecondaryServerPort:", 0: none
  int Secure = 0;                               // "Secure:" present
  uint32_t HeartbeatInterval = 10;              // "HeartbeatInterval:", seconds
};
extern ServerConfiguration Configuration;

// The logging-server object, from TAuditLoggingServer of the directory
// server's own object. A longer name is refused, never cut (a cut name would
// be another object's).
extern char LoggingServerDN[LOGGING_SERVER_DN_CHARS + 1];

// The logged-in directory context of the server's own object (Part of the
// login); connection threads and drivers make their own value lists on it.
extern DXBContextRec* ServerDirectory;

// Reads the settings of the logging-server object into Configuration,
// DriverDir and LoggingServerDN. Returns 1, or 0 after printing its message
// (60 without TAuditLoggingServer, 63 for a disabled object).
extern "C" int ReadConfiguration();

// One value of TAuditConfiguration applied to `config`: the key is compared
// without regard to case over its full length (colon included), the rest is
// read as a decimal number. Values that begin with no key are ignored.
void ApplyConfigurationEntry(std::string_view value, ServerConfiguration* config);
