// The channel configuration in the directory: containers, channel objects,
// their driver settings and the logging channel (see driverhost.h).
#include <string.h>

#include <string>
#include <vector>

#include "driverhost.h"
#include "dxb.h"
#include "serverevents.h"

namespace {

// A value list on the server's context, destroyed with its scope.
struct ValueList {
  explicit ValueList(DXBContext context) : list(DXBCreateValueStruct(context, nullptr)) {}
  ~ValueList() { DXBDestroyValueStruct(list); }
  ValueList(const ValueList&) = delete;
  ValueList& operator=(const ValueList&) = delete;
  DXBValueStruct* list;
};

std::vector<std::string> Values(const DXBValueStruct* list, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count && unsigned(i) < list->Count; ++i) out.emplace_back(list->Values[i]);
  return out;
}

// TAuditDisabled: a first value that begins with "1".
bool Disabled(const char* object, DXBValueStruct* list) {
  return DXBRead(object, "TAuditDisabled", list) > 0 && list->Values[0][0] == '1';
}

void ConfigurationEvent(uint32_t eventID, const std::string& name, uint32_t value1) {
  PostServerEvent(COMPONENT_CONFIGURATION, eventID, SEVERITY_SERVER, name.c_str(), nullptr, value1,
                  0, 0, nullptr);
}

std::vector<std::string> ChannelContainers(const char* loggingServerDN, DXBValueStruct* list) {
  std::vector<std::string> found =
      Values(list, DXBReadDN(loggingServerDN, "TAuditChannelContainers", list));
  if (found.empty())
    found = Values(list, DXBEnumerateObjects("Logging Services", "TAuditChannelContainer", 0, list));
  if (found.empty())
    found = Values(list, DXBEnumerateObjects(loggingServerDN, "TAuditChannelContainer", 0, list));
  return found;
}

std::vector<std::string> ObjectsIn(const std::string& container, DXBValueStruct* list) {
  std::vector<std::string> objects;
  DXBEnumStruct* walk = DXBCreateEnumStruct(list);
  if (walk == nullptr) return objects;
  while (const char* name = DXBEnumerateObjectsEx(container.c_str(), nullptr, 0, nullptr, walk, list))
    objects.emplace_back(name);
  DXBDestroyEnumStruct(walk, list);
  return objects;
}

}  // namespace

int LoadNotificationConfig(DXBContextRec* directory, const char* loggingServerDN,
                           const DXBValueStruct* applicationDNs) {
  ValueList reads(directory), walks(directory);
  if (reads.list == nullptr || walks.list == nullptr) return 1;
  for (const std::string& container : ChannelContainers(loggingServerDN, reads.list)) {
    if (Disabled(container.c_str(), reads.list)) {
      ConfigurationEvent(EVENT_CHANNEL_CONTAINER, container, 0);
      continue;
    }
    ConfigurationEvent(EVENT_CHANNEL_CONTAINER, container, 1);
    for (const std::string& object : ObjectsIn(container, walks.list)) {
      if (Disabled(object.c_str(), reads.list)) {
        ConfigurationEvent(EVENT_CHANNEL_OBJECT, object, 0);
        continue;
      }
      if (ChannelRecord* record = LoadChannel(object.c_str(), directory, applicationDNs)) {
        AppendChannel(record);
        ConfigurationEvent(EVENT_CHANNEL_OBJECT, object, 1);
      }
    }
  }
  // The filters and heartbeats of the filter containers are loaded here,
  // after the channels they name, once they exist.
  return 1;
}

ChannelRecord* LoadChannel(const char* dn, DXBContextRec* directory,
                           const DXBValueStruct* applicationDNs) {
  ValueList values(directory);
  if (values.list == nullptr || DXBRead(dn, "TAuditDriverName", values.list) <= 0) {
    ChannelNotLoaded(DRIVER_LOAD_NO_NAME, nullptr, nullptr);
    return nullptr;
  }
  std::string name(values.list->Values[0], strnlen(values.list->Values[0], DRIVER_NAME_CHARS));
  std::string arguments;
  if (DXBRead(dn, "TAuditDriverArguments", values.list) > 0) arguments = values.list->Values[0];
  return LoadChannelDriver(dn, name.c_str(), arguments.c_str(), directory, applicationDNs);
}

int SelectLoggingChannel(DXBContextRec* directory, const char* loggingServerDN) {
  ValueList values(directory);
  if (values.list == nullptr || DXBReadDN(loggingServerDN, "TAuditChannel", values.list) <= 0)
    return 0;
  std::string name(values.list->Values[0], strnlen(values.list->Values[0], CHANNEL_DN_CHARS));
  if (ChannelRecord* record = FindChannelByDN(name.c_str())) {
    LoggingChannel = record;
    ConfigurationEvent(EVENT_LOGGING_CHANNEL_SELECTED, name, 0);
    return 1;
  }
  ConfigurationEvent(EVENT_LOGGING_CHANNEL_NOT_FOUND, name, 0);
  return 0;
}

