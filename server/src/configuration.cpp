// ReadConfiguration: the logging-server object's settings (see configuration.h).
#include "configuration.h"

#include <string.h>
#include <strings.h>

#include "driverhost.h"
#include "dxblist.h"
#include "messages.h"
#include "taudit/osl.h"

ServerConfiguration Configuration;
char LoggingServerDN[LOGGING_SERVER_DN_CHARS + 1];
DXBContextRec* ServerDirectory = nullptr;

namespace {

bool StartsWithKey(std::string_view value, std::string_view key) {
  return value.size() >= key.size() && strncasecmp(value.data(), key.data(), key.size()) == 0;
}

// The first value of `attribute`, or none.
const char* FirstValue(DXBValueStruct* list, const char* object, const char* attribute) {
  DXBFreeValues(list);
  if (DXBRead(object, attribute, list) <= 0 || list->Count == 0) return nullptr;
  return list->Values[0];
}

void ReadNumber(DXBValueStruct* list, const char* attribute, uint32_t* out) {
  if (const char* v = FirstValue(list, LoggingServerDN, attribute)) *out = OSLStrToU32(v, 10);
}

void ReadCacheSize(DXBValueStruct* list, const char* attribute, uint32_t* out) {
  if (const char* v = FirstValue(list, LoggingServerDN, attribute))
    *out = CacheRecordsFromKB(OSLStrToU32(v, 10));
}

// A path setting; false when it is longer than its field (refused, not cut).
bool ReadPath(DXBValueStruct* list, const char* attribute, char* out, size_t capacity) {
  const char* v = FirstValue(list, LoggingServerDN, attribute);
  if (!v) return true;
  if (strlen(v) >= capacity) return false;
  OSLCopyText(out, capacity, v);
  return true;
}

}  // namespace

void ApplyConfigurationEntry(std::string_view value, ServerConfiguration* config) {
  struct Key {
    std::string_view key;
    uint32_t ServerConfiguration::*number;
  };
  static const Key keys[] = {
      {"ServerPort:", &ServerConfiguration::ServerPort},
      {"SecondaryServerPort:", &ServerConfiguration::SecondaryServerPort},
      {"HeartbeatInterval:", &ServerConfiguration::HeartbeatInterval},
  };
  if (StartsWithKey(value, "Secure:")) {
    config->Secure = 1;
    return;
  }
  for (const Key& k : keys) {
    if (!StartsWithKey(value, k.key)) continue;
    std::string_view rest = value.substr(k.key.size());
    size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    uint32_t number = 0;
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
      uint64_t next = uint64_t(number) * 10 + uint64_t(rest[i] - '0');
      number = next > UINT32_MAX ? UINT32_MAX : uint32_t(next);
    }
    config->*k.number = number;
    return;
  }
}

extern "C" int ReadConfiguration() {
  char serverName[256] = {}, treeName[256] = {};
  if (!DXBGetServerInfo(serverName, treeName, nullptr)) return 0;
  ValueList list(ServerDirectory);
  if (!list) return 0;

  DXBFreeValues(list.get());
  if (DXBReadDN(serverName, "TAuditLoggingServer", list.get()) <= 0 || list->Count == 0 ||
      strlen(list->Values[0]) > LOGGING_SERVER_DN_CHARS) {
    ServerError(MSG_NO_LOGGING_SERVER_ATTR, serverName);
    return 0;
  }
  OSLCopyText(LoggingServerDN, list->Values[0]);

  const char* disabled = FirstValue(list.get(), LoggingServerDN, "TAuditDisabled");
  if (disabled && disabled[0] == '1') {
    ServerError(MSG_SERVER_DISABLED, LoggingServerDN);
    return 0;
  }

  ServerConfiguration config;
  ReadCacheSize(list.get(), "TAuditEventCacheMin", &config.Cache.Min);
  ReadCacheSize(list.get(), "TAuditEventCacheNormal", &config.Cache.Normal);
  ReadCacheSize(list.get(), "TAuditEventCacheMax", &config.Cache.Max);
  ReadNumber(list.get(), "TAuditEventCacheRetries", &config.Cache.Retries);
  ReadNumber(list.get(), "TAuditEventCacheDelay", &config.Cache.Delay);
  ReadNumber(list.get(), "TAuditEventCacheBlockDelay", &config.Cache.BlockDelay);
  if (!ReadPath(list.get(), "TAuditDriverDirectory", DriverDir, sizeof DriverDir)) return 0;
  DXBFreeValues(list.get());
  if (DXBRead(LoggingServerDN, "TAuditConfiguration", list.get()) > 0)
    for (unsigned i = 0; i < list->Count; ++i) ApplyConfigurationEntry(list->Values[i], &config);
  if (!ReadPath(list.get(), "TAuditCertificate", config.Certificate, sizeof config.Certificate) ||
      !ReadPath(list.get(), "TAuditPrivateKey", config.PrivateKey, sizeof config.PrivateKey))
    return 0;
  Configuration = config;
  return 1;
}
