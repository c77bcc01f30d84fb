// A directory value list for reading a channel object's settings, freed on
// every way out of the reader.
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
