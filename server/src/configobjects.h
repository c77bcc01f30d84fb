// Reading the configuration objects of the logging server: the container
// lookup that channels, filters and heartbeats share, the disabled test, the
// enumeration of a container and the configuration events that report what
// was found. Used only by the main thread at start-up.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "taudit/driverabi.h"

// The first `count` values of `list` (count as a DXBRead result: 0 or less
// for none).
std::vector<std::string> ValuesOf(const DXBValueStruct* list, int count);

// TAuditDisabled of `object` has a first value that begins with "1".
bool ObjectDisabled(const char* object, DXBValueStruct* list);

// The containers of one kind: the values of `attribute` (name syntax) on the
// logging-server object; when that gives none, the objects of `className` in
// "Logging Services"; when there are none, those in the logging-server
// object itself.
std::vector<std::string> ConfigurationContainers(const char* loggingServerDN, const char* attribute,
                                                 const char* className, DXBValueStruct* list);

// The objects of `className` (NULL: of any class) in `container`, in the
// directory's order.
std::vector<std::string> ObjectsIn(const std::string& container, const char* className,
                                   DXBValueStruct* list);

// A server-made event of the configuration component (severity 7) with the
// object's name as text1, an optional text2, and value1.
void RaiseConfigurationEvent(uint32_t eventID, const std::string& name, uint32_t value1,
                             const char* text2 = nullptr);

// The allocator of the notification configuration's own records (filters and
// heartbeats), calloc semantics; NULL restores calloc. Tests make it fail.
void* ConfigAllocate(size_t count, size_t bytes);
void SetConfigAllocator(void* (*allocate)(size_t count, size_t bytes));
