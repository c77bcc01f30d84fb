// Directory value lists and enumerations owned for one scope.
#pragma once

#include <memory>

#include "dxb.h"

struct ValueListDeleter {
  void operator()(DXBValueStruct* list) const { DXBDestroyValueStruct(list); }
};
using ValueListPtr = std::unique_ptr<DXBValueStruct, ValueListDeleter>;

// A new empty list on `context` (names relative to the tree root), or empty.
inline ValueListPtr NewValueList(DXBContext context) {
  return ValueListPtr(DXBCreateValueStruct(context, nullptr));
}
// A new empty list on the context of `list`, or empty.
inline ValueListPtr SharedValueList(const ValueListPtr& list) {
  return ValueListPtr(list ? DXBShareContext(list.get()) : nullptr);
}
