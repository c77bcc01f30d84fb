// Shared reading of the configuration objects (see configobjects.h).
#include "configobjects.h"

#include <stdlib.h>

#include "dxb.h"
#include "serverevents.h"

namespace {

void* (*Allocator)(size_t, size_t) = calloc;  // main thread at start-up; tests

}  // namespace

std::vector<std::string> ValuesOf(const DXBValueStruct* list, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count && unsigned(i) < list->Count; ++i) out.emplace_back(list->Values[i]);
  return out;
}

bool ObjectDisabled(const char* object, DXBValueStruct* list) {
  return DXBRead(object, "TAuditDisabled", list) > 0 && list->Count > 0 && list->Values[0][0] == '1';
}

std::vector<std::string> ConfigurationContainers(const char* loggingServerDN, const char* attribute,
                                                 const char* className, DXBValueStruct* list) {
  std::vector<std::string> found = ValuesOf(list, DXBReadDN(loggingServerDN, attribute, list));
  if (found.empty()) found = ValuesOf(list, DXBEnumerateObjects("Logging Services", className, 0, list));
  if (found.empty()) found = ValuesOf(list, DXBEnumerateObjects(loggingServerDN, className, 0, list));
  return found;
}

std::vector<std::string> ObjectsIn(const std::string& container, const char* className,
                                   DXBValueStruct* list) {
  std::vector<std::string> objects;
  DXBEnumStruct* walk = DXBCreateEnumStruct(list);
  if (walk == nullptr) return objects;
  while (const char* name = DXBEnumerateObjectsEx(container.c_str(), className, 0, nullptr, walk, list))
    objects.emplace_back(name);
  DXBDestroyEnumStruct(walk, list);
  return objects;
}

void RaiseConfigurationEvent(uint32_t eventID, const std::string& name, uint32_t value1,
                             const char* text2) {
  PostServerEvent(COMPONENT_CONFIGURATION, eventID, SEVERITY_SERVER, name.c_str(), text2, value1, 0,
                  0, nullptr);
}

void* ConfigAllocate(size_t count, size_t bytes) { return Allocator(count, bytes); }

void SetConfigAllocator(void* (*allocate)(size_t, size_t)) { Allocator = allocate ? allocate : calloc; }
