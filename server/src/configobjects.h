// Reading the configuration objects of the logging server: the container
// lookup that channels, filters and heartbeats share, the disabled test, the
// enumeration of a container and the configuration events that report what
// was found. Used only by the main thread at start-up.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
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

// The objects of `className` (filters or heartbeats) in the filter
// containers, each with its TAuditFilter values. A disabled container is
// skipped, after `containerEvent` with value1 0 when that is not 0 (else
// `containerEvent` with value1 1 is raised for it). A disabled object raises
// `objectEvent` with value1 0; an object with values raises it with value1 1
// and is visited (with a value list of its own for further reads); one
// without values gives nothing.
void ForEachDefinitionObject(
    DXBContextRec* directory, const std::vector<std::string>& containers, const char* className,
    uint32_t containerEvent, uint32_t objectEvent,
    const std::function<void(const std::string& object, const std::vector<std::string>& values,
                             DXBValueStruct* list)>& visit);

// A server-made event of the configuration component (severity 7) with the
// object's name as text1, an optional text2, and value1.
void RaiseConfigurationEvent(uint32_t eventID, const std::string& name, uint32_t value1,
                             const char* text2 = nullptr);

// Frees a list linked through Next, record by record, leaving `head` empty.
template <typename Record>
void FreeRecordList(Record*& head, void (*freeOne)(Record*)) {
  while (Record* r = head) {
    head = r->Next;
    freeOne(r);
  }
}

// The allocator of the notification configuration's own records (filters and
// heartbeats), calloc semantics; NULL restores calloc. Tests make it fail.
void* ConfigAllocate(size_t count, size_t bytes);
void SetConfigAllocator(void* (*allocate)(size_t count, size_t bytes));
