// Reading a channel object's settings: one directory value list for the
// reads of a configuration reader, freed on every way out.
#pragma once

#include "dxb.h"

struct DriverValueList {
  explicit DriverValueList(DXBContextRec* context) : list(DXBCreateValueStruct(context, nullptr)) {}
  ~DriverValueList() { DXBDestroyValueStruct(list); }
  DriverValueList(const DriverValueList&) = delete;
  DriverValueList& operator=(const DriverValueList&) = delete;
  // The first value of the attribute, or NULL.
  const char* First(const char* object, const char* attribute) {
    return DXBRead(object, attribute, list) > 0 ? list->Values[0] : nullptr;
  }
  DXBValueStruct* list;
};
