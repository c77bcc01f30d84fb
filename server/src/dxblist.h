// A directory value list owned for one scope: created on a context, destroyed
// when the scope ends, whatever path leaves it.
#pragma once

#include "dxb.h"

class ValueList {
 public:
  explicit ValueList(DXBContext context) : list_(context ? DXBCreateValueStruct(context, nullptr) : nullptr) {}
  ~ValueList() {
    if (list_) DXBDestroyValueStruct(list_);
  }
  ValueList(const ValueList&) = delete;
  ValueList& operator=(const ValueList&) = delete;

  explicit operator bool() const { return list_ != nullptr; }
  DXBValueStruct* get() const { return list_; }
  DXBValueStruct* operator->() const { return list_; }

 private:
  DXBValueStruct* list_;
};
