// A reset channel under test: a scratch store with the reset channel's class,
// the driver's identity (a user with a password and rights on the
// organization's guarded unit), users and groups to guard, and counters of
// the directory calls the driver makes (the test binary wraps DXBRead,
// DXBReadDN and DXBWriteTyped with the linker's --wrap).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "chvcvr.h"
#include "dxb.h"
#include "testevent.h"
#include "teststore.h"

struct DirectoryCalls {
  std::atomic<int> reads{0}, writes{0};
  void Reset() { reads = 0, writes = 0; }
};
extern DirectoryCalls Calls;

// The identity's password and its stored (scrambled) form's key: the last
// component of its name.
constexpr const char* kIdentity = "\\T1\\ORG\\Guarded\\cvr";
constexpr const char* kIdentityPassword = "cvr-secret";

class CVRTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Inits a channel object \T1\ORG\<name> with this reset list (and the
  // identity's name and scrambled password unless told otherwise). NULL on
  // failure, with the error text in error_; the Shutdown after a failed Init
  // is made here.
  struct Settings {
    std::vector<std::string> resetList;
    bool object = true, credentials = true;
    std::string password = kIdentityPassword;
  };
  CVRChannel* Open(const std::string& name, const Settings& settings);
  CVRChannel* Open(const std::vector<std::string>& resetList) { return Open("Reset", Settings{resetList}); }
  void Close(CVRChannel* channel);

  // Directory work as the administrator.
  void Create(const std::string& name, const std::string& className);
  void Write(const std::string& name, const std::string& attribute, const std::vector<std::string>& values);
  std::vector<std::string> Read(const std::string& name, const std::string& attribute);

  std::string root_;
  std::unique_ptr<TestStore> store_;
  std::string error_;
  std::vector<CVRChannel*> open_;
};

// An event whose texts name an object and an attribute.
TestEvent ChangeEvent(std::optional<std::string> text1, std::optional<std::string> text2);
