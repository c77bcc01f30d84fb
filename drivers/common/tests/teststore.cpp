// The scratch directory store for driver tests (see teststore.h).
#include "teststore.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

namespace {

constexpr const char* kPassword = "store-admin-secret";
constexpr const char* kAdministrator = "\\T1\\ORG\\Admin";

}  // namespace

std::string MakeScratchFolder(const std::string& prefix) {
  std::string path = "/tmp/" + prefix + ".XXXXXX";
  return mkdtemp(path.data()) ? path : std::string();
}

void RemoveScratchFolder(const std::string& path) {
  if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
}

TestStore::TestStore(const std::string& dxbadmin, const std::string& folder) {
  const std::string store = folder + "/directory.db";
  setenv("TAUDIT_DXB_STORE", store.c_str(), 1);
  setenv("TAUDIT_DXB_HASH_ITERATIONS", "1000", 1);
  unsetenv("TAUDIT_DXB_FAIL");
  const std::string create = "printf '%s\\n' '" + std::string(kPassword) + "' | '" + dxbadmin +
                             "' create T1 ORG SRV Admin >/dev/null";
  if (std::system(create.c_str()) != 0) {
    ADD_FAILURE() << "dxbadmin create failed";
    return;
  }
  DXBTerminate();
  if (!DXBInit()) {
    ADD_FAILURE() << "DXBInit: " << DXBGetLastError();
    return;
  }
  context_ = DXBAuthenticate("TESSALD", kAdministrator, kPassword);
  EXPECT_NE(context_, nullptr) << DXBGetLastError();
  if (!context_) return;
  for (const char* c : {"TAuditFile", "TAuditLogApp"}) DefineClass(c);
}

void TestStore::DefineClass(const std::string& className) {
  std::string lower = className;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  if (!classes_.insert(lower).second) return;
  DXBValueStruct* containment = List({"Organization"});
  DXBValueStruct* naming = List({"CN"});
  DXBValueStruct* result = List({});
  EXPECT_EQ(DXBDefineClass(className.c_str(), nullptr, 0, nullptr, containment, naming, nullptr, nullptr, result), 1)
      << className << " " << result->LastError;
  DXBDestroyValueStruct(containment);
  DXBDestroyValueStruct(naming);
  DXBDestroyValueStruct(result);
}

TestStore::~TestStore() {
  if (context_) DXBRelease(context_);
  DXBTerminate();
}

DXBValueStruct* TestStore::List(const std::vector<std::string>& values) {
  DXBValueStruct* list = DXBCreateValueStruct(context_, nullptr);
  for (const std::string& v : values) DXBAddValue(v.c_str(), list);
  return list;
}

void TestStore::Set(const std::string& object, const std::string& className,
                    const std::string& attribute, const std::vector<std::string>& values) {
  DefineClass(className);
  DXBValueStruct* result = List({});
  std::string key = className + "/" + attribute;
  std::transform(key.begin(), key.end(), key.begin(), ::tolower);
  if (attributes_.insert(key).second) {
    std::string lower = attribute;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    // Defined once for the store, then added to each class that uses it.
    if (!attributes_.count("*/" + lower)) {
      attributes_.insert("*/" + lower);
      EXPECT_EQ(DXBDefineAttribute(attribute.c_str(), nullptr, DXB_SYNTAX_TEXT, 0, 1, 0, result), 1)
          << attribute << " " << result->LastError;
    }
    EXPECT_EQ(DXBAddAttribute(attribute.c_str(), className.c_str(), result), 1)
        << attribute << " " << result->LastError;
  }
  if (objects_.insert(object).second) {
    EXPECT_EQ(DXBCreateObject(object.c_str(), className.c_str(), nullptr, nullptr, result), 1)
        << object << " " << result->LastError;
  }
  DXBValueStruct* list = List(values);
  EXPECT_EQ(DXBWrite(object.c_str(), attribute.c_str(), list), 1) << attribute << " " << list->LastError;
  DXBDestroyValueStruct(list);
  DXBDestroyValueStruct(result);
}

void TestStore::FailValueLists() {
  DXBTerminate();
  setenv("TAUDIT_DXB_FAIL", "DXBCreateValueStruct", 1);
  EXPECT_EQ(DXBInit(), 1);
  unsetenv("TAUDIT_DXB_FAIL");
}
