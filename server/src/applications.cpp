// Loading and looking up the logging applications (see applications.h).
//
// Names, credentials and object names longer than their fields are refused:
// the object counts as unreadable (0x10005). A cut name would match another
// application, and cut credentials would be another secret.
#include "applications.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <vector>
#include <string>

#include "configobjects.h"
#include "configuration.h"
#include "dxblist.h"
#include "serverevents.h"
#include "taudit/osl.h"

ApplicationRecord* ApplicationList = nullptr;
DXBValueStruct* ApplicationDNs = nullptr;

namespace {

// ReadApplication: a zeroed record, or NULL when the object cannot be read.
ApplicationRecord* ReadApplication(const char* dn) {
  if (strlen(dn) > APPLICATION_DN_CHARS) return nullptr;
  ValueList list(ServerDirectory);
  ApplicationRecord* record = static_cast<ApplicationRecord*>(calloc(1, sizeof(ApplicationRecord)));
  if (!list || !record) {
    free(record);
    return nullptr;
  }
  if (DXBRead(dn, "TAuditAppName", list.get()) <= 0 || list->Count == 0 ||
      strlen(list->Values[0]) > APPLICATION_NAME_CHARS) {
    free(record);
    return nullptr;
  }
  OSLCopyText(record->Name, list->Values[0]);
  DXBFreeValues(list.get());
  if (DXBRead(dn, "TAuditCredentials", list.get()) > 0 && list->Count > 0) {
    if (strlen(list->Values[0]) > APPLICATION_NAME_CHARS) {
      free(record);
      return nullptr;
    }
    OSLCopyText(record->Credentials, list->Values[0]);
  }
  OSLCopyText(record->DN, dn);
  return record;
}

}  // namespace

int LoadApplications() {
  ValueList list(ServerDirectory);
  ValueList objects(ServerDirectory);
  if (!list || !objects) return 0;
  ApplicationRecord** tail = &ApplicationList;
  while (*tail) tail = &(*tail)->Next;
  for (const std::string& container : ConfigurationContainers(LoggingServerDN, "TAuditAppContainers",
                                                              "TAuditLogAppContainer", list.get())) {
    if (ObjectDisabled(container.c_str(), list.get())) {
      RaiseConfigurationEvent(EVENT_APP_CONTAINER, container, 0);
      continue;
    }
    RaiseConfigurationEvent(EVENT_APP_CONTAINER, container, 1);
    for (const std::string& dn : ObjectsIn(container, nullptr, objects.get())) {
      if (ObjectDisabled(dn.c_str(), list.get())) {
        RaiseConfigurationEvent(EVENT_APP_OBJECT, dn, 0);
        continue;
      }
      RaiseConfigurationEvent(EVENT_APP_OBJECT, dn, 1);
      if (ApplicationRecord* record = ReadApplication(dn.c_str())) {
        *tail = record;
        tail = &record->Next;
      } else {
        RaiseConfigurationEvent(EVENT_APP_UNREADABLE, dn, 0);
      }
    }
  }
  return 1;
}

int BuildApplicationDNList() {
  ApplicationDNs = ServerDirectory ? DXBCreateValueStruct(ServerDirectory, nullptr) : nullptr;
  if (!ApplicationDNs) return 0;
  for (const ApplicationRecord* a = ApplicationList; a; a = a->Next) DXBAddValue(a->DN, ApplicationDNs);
  return 1;
}

int FindApplication(const char* name) {
  for (const ApplicationRecord* a = ApplicationList; a; a = a->Next)
    if (strcasecmp(a->Name, name) == 0) return 1;
  return 0;
}

int GetApplicationCredentials(const char* name, char credentials[APPLICATION_NAME_CHARS + 1],
                              const ApplicationRecord** record) {
  if (record) *record = nullptr;
  for (const ApplicationRecord* a = ApplicationList; a; a = a->Next) {
    if (strcasecmp(a->Name, name) != 0) continue;
    OSLCopyText(credentials, APPLICATION_NAME_CHARS + 1, a->Credentials);
    if (record) *record = a;
    return 1;
  }
  return 0;
}

int FreeApplicationDNList() {
  if (ApplicationDNs) DXBDestroyValueStruct(ApplicationDNs);
  ApplicationDNs = nullptr;
  return 1;
}

int FreeApplications() {
  while (ApplicationRecord* a = ApplicationList) {
    ApplicationList = a->Next;
    free(a);
  }
  return 1;
}
