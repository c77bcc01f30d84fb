// A scratch directory store for driver tests: made by dxbadmin, opened with
// the directory library, logged in as its administrator, with the channel and
// application classes the tests need. Attributes are defined (as text, on the
// class of the object) the first time a test writes them.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "dxb.h"

// A new scratch folder under /tmp ("" on failure), and its removal with
// everything in it.
std::string MakeScratchFolder(const std::string& prefix);
void RemoveScratchFolder(const std::string& path);

class TestStore {
 public:
  // dxbadmin: the path of the admin tool; folder: where the store file goes.
  TestStore(const std::string& dxbadmin, const std::string& folder);
  ~TestStore();
  TestStore(const TestStore&) = delete;
  TestStore& operator=(const TestStore&) = delete;

  bool Ready() const { return context_ != nullptr; }
  DXBContext Context() const { return context_; }
  // The absolute name of an object directly in the organization.
  static std::string Name(const std::string& relative) { return "\\T1\\ORG\\" + relative; }
  // Writes the values of an attribute of an object of class TAuditLogApp (an
  // application) or of a channel class (TAuditFile, TAuditSyslog, ...),
  // defining the class and the attribute and creating the object as needed.
  void Set(const std::string& object, const std::string& className, const std::string& attribute,
           const std::vector<std::string>& values);
  // From now on every new value list of this process fails to be made.
  void FailValueLists();

 private:
  DXBValueStruct* List(const std::vector<std::string>& values);
  void DefineClass(const std::string& className);
  std::set<std::string> classes_;  // lower case
  DXBContext context_ = nullptr;
  std::set<std::string> attributes_;  // lower case
  std::set<std::string> objects_;
};
