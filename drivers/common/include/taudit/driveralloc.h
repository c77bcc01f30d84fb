// The allocation seam of the driver module code.
//
// Everything the module code allocates (channel instances, the instance
// table, template elements, log-schema entries) goes through these two
// pointers, so that unit tests can make a chosen allocation fail and show that
// nothing already built is lost. Drivers never change them; they are hidden
// inside each library like every other module global.
#pragma once

#include <stddef.h>
#include <stdlib.h>

#include <new>
#include <utility>

extern void* (*DriverAllocate)(size_t bytes);
extern void* (*DriverReallocate)(void* block, size_t bytes);

// A zero-initialised T through DriverAllocate, or NULL; freed by DriverDelete.
template <class T>
T* DriverNew() {
  void* block = DriverAllocate(sizeof(T));
  if (block == nullptr) return nullptr;
  return new (block) T{};
}

template <class T>
void DriverDelete(T* object) {
  if (object == nullptr) return;
  object->~T();
  free(object);
}
