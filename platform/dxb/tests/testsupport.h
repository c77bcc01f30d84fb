// What the directory library's tests share: running the real dxbadmin and
// probe programs, temporary folders, and a fixture that loads a small
// configured tree into a fresh store and opens it through libdxb.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "dxb.h"
#include "taudit/testsupport.h"

namespace dxbtest {

using taudit_test::FileExists;
using taudit_test::ProgramResult;
using taudit_test::ReadFile;
using taudit_test::RunProgram;
using taudit_test::StartProgram;
using taudit_test::TempDir;
using taudit_test::WaitProgram;
using taudit_test::WriteFile;

// Names of the fixture tree.
constexpr const char* kServer = "\\T1\\ORG\\SRV1";
constexpr const char* kAdmin = "\\T1\\ORG\\Admin";
constexpr const char* kOther = "\\T1\\ORG\\Other";
constexpr const char* kServices = "\\T1\\Logging Services";
constexpr const char* kLogger = "\\T1\\Logging Services\\Srv1 Logging Server";
constexpr const char* kChannels = "\\T1\\Logging Services\\Channels";
constexpr const char* kFileChannel = "\\T1\\Logging Services\\Channels\\File";
constexpr const char* kPrivate = "\\T1\\ORG\\Private";
constexpr const char* kAdminPassword = "admin-pw";
constexpr const char* kOtherPassword = "other-pw";
constexpr const char* kLoggerPassword = "logger-pw";

// The fixture tree as dxbadmin load text, and the passwords it reads.
extern const char* const kFixtureText;
extern const char* const kFixturePasswords;

// A fresh store with the fixture tree, opened through DXBInit; the
// contexts made by Login are released at the end.
class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  DXBContext Login(const char* name, const char* password);
  // A list on `context`, destroyed at the end.
  DXBValueStruct* List(DXBContext context, const char* nameContext = nullptr);

  TempDir dir_;
  std::string store_;
  DXBContext admin_ = nullptr;
  DXBContext logger_ = nullptr;
  DXBContext other_ = nullptr;
  DXBContext anonymous_ = nullptr;

 private:
  std::vector<DXBContext> contexts_;
  std::vector<DXBValueStruct*> lists_;
};

// A list on another list's context holding `values`, destroyed with the
// object: the extra lists of DXBDefineClass and DXBCreateObject.
class SharedList {
 public:
  SharedList(DXBValueStruct* base, const std::vector<std::string>& values);
  ~SharedList();
  SharedList(const SharedList&) = delete;
  SharedList& operator=(const SharedList&) = delete;
  operator DXBValueStruct*() const { return list_; }

 private:
  DXBValueStruct* list_;
};

// The list's values as strings.
std::vector<std::string> Values(const DXBValueStruct* list);
// Fills a list with values.
void SetValues(DXBValueStruct* list, const std::vector<std::string>& values);

}  // namespace dxbtest
