// An in-memory stand-in for the few directory reads the driver module code
// makes (DXBCreateValueStruct, DXBRead, DXBDestroyValueStruct), for unit
// tests in builds where the directory library itself is not built. Objects
// and attributes compare without regard to case, as in the real library.
#pragma once

#include <string>
#include <vector>

namespace fakedxb {

void Clear();
void Set(const std::string& object, const std::string& attribute,
         const std::vector<std::string>& values);
// Makes every DXBCreateValueStruct fail while set.
void FailCreate(bool fail);
// How many DXBRead calls named this attribute (any object).
int Reads(const std::string& attribute);

}  // namespace fakedxb
