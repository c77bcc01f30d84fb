// The channel configuration in the directory: containers, channel objects,
// their driver settings and the logging channel (see driverhost.h).
#include <string.h>

#include <string>
#include <vector>

#include "configobjects.h"
#include "driverhost.h"
#include "filters.h"
#include "heartbeats.h"
#include "dxb.h"
#include "dxblist.h"
#include "serverevents.h"

int LoadNotificationConfig(DXBContextRec* directory, const char* loggingServerDN,
                           const DXBValueStruct* applicationDNs) {
  ValueList reads(directory), walks(directory);
  if (reads.get() == nullptr || walks.get() == nullptr) return 1;
  for (const std::string& container : ConfigurationContainers(loggingServerDN, "TAuditChannelContainers",
                                                               "TAuditChannelContainer", reads.get())) {
    if (ObjectDisabled(container.c_str(), reads.get())) {
      RaiseConfigurationEvent(EVENT_CHANNEL_CONTAINER, container, 0);
      continue;
    }
    RaiseConfigurationEvent(EVENT_CHANNEL_CONTAINER, container, 1);
    for (const std::string& object : ObjectsIn(container, nullptr, walks.get())) {
      if (ObjectDisabled(object.c_str(), reads.get())) {
        RaiseConfigurationEvent(EVENT_CHANNEL_OBJECT, object, 0);
        continue;
      }
      if (ChannelRecord* record = LoadChannel(object.c_str(), directory, applicationDNs)) {
        AppendChannel(record);
        RaiseConfigurationEvent(EVENT_CHANNEL_OBJECT, object, 1);
      }
    }
  }
  // The filters and heartbeats, after the channels they name.
  std::vector<std::string> filterContainers = FilterContainers(directory, loggingServerDN);
  LoadFilters(directory, filterContainers);
  LoadHeartbeats(directory, filterContainers);
  return 1;
}

ChannelRecord* LoadChannel(const char* dn, DXBContextRec* directory,
                           const DXBValueStruct* applicationDNs) {
  ValueList values(directory);
  if (values.get() == nullptr || DXBRead(dn, "TAuditDriverName", values.get()) <= 0) {
    ChannelNotLoaded(DRIVER_LOAD_NO_NAME, nullptr, nullptr);
    return nullptr;
  }
  std::string name(values.get()->Values[0], strnlen(values.get()->Values[0], DRIVER_NAME_CHARS));
  std::string arguments;
  if (DXBRead(dn, "TAuditDriverArguments", values.get()) > 0) arguments = values.get()->Values[0];
  return LoadChannelDriver(dn, name.c_str(), arguments.c_str(), directory, applicationDNs);
}

int SelectLoggingChannel(DXBContextRec* directory, const char* loggingServerDN) {
  ValueList values(directory);
  if (values.get() == nullptr || DXBReadDN(loggingServerDN, "TAuditChannel", values.get()) <= 0)
    return 0;
  std::string name(values.get()->Values[0], strnlen(values.get()->Values[0], CHANNEL_DN_CHARS));
  if (ChannelRecord* record = FindChannelByDN(name.c_str())) {
    LoggingChannel = record;
    RaiseConfigurationEvent(EVENT_LOGGING_CHANNEL_SELECTED, name, 0);
    return 1;
  }
  RaiseConfigurationEvent(EVENT_LOGGING_CHANNEL_NOT_FOUND, name, 0);
  return 0;
}

