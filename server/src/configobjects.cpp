// Shared reading of the configuration objects (see configobjects.h).
#include "configobjects.h"

#include <stdlib.h>

#include "dxb.h"
#include "dxblist.h"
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

void ForEachDefinitionObject(
    DXBContextRec* directory, const std::vector<std::string>& containers, const char* className,
    uint32_t containerEvent, uint32_t objectEvent,
    const std::function<void(const std::string&, const std::vector<std::string>&, DXBValueStruct*)>& visit) {
  ValueList reads(directory), walks(directory);
  if (!reads || !walks) return;
  for (const std::string& container : containers) {
    bool disabled = ObjectDisabled(container.c_str(), reads.get());
    if (containerEvent) RaiseConfigurationEvent(containerEvent, container, disabled ? 0 : 1);
    if (disabled) continue;
    for (const std::string& object : ObjectsIn(container, className, walks.get())) {
      if (ObjectDisabled(object.c_str(), reads.get())) {
        RaiseConfigurationEvent(objectEvent, object, 0);
        continue;
      }
      std::vector<std::string> values =
          ValuesOf(reads.get(), DXBRead(object.c_str(), "TAuditFilter", reads.get()));
      if (values.empty()) continue;
      RaiseConfigurationEvent(objectEvent, object, 1);
      visit(object, values, reads.get());
    }
  }
}

void RaiseConfigurationEvent(uint32_t eventID, const std::string& name, uint32_t value1,
                             const char* text2) {
  PostServerEvent(COMPONENT_CONFIGURATION, eventID, SEVERITY_SERVER, name.c_str(), text2, value1, 0,
                  0, nullptr);
}

void* ConfigAllocate(size_t count, size_t bytes) { return Allocator(count, bytes); }

void SetConfigAllocator(void* (*allocate)(size_t, size_t)) { Allocator = allocate ? allocate : calloc; }
