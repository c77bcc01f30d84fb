// TAUDIT_DXB_FAIL makes chosen calls fail, so that the callers' error paths
// (tessald's messages 25, 58 and 59, a driver's failed list) can be tested
// against the real library.
#include <stdlib.h>

#include "testsupport.h"

namespace dxbtest {
namespace {

// Re-opens the store with the setting, as a starting process would.
void Restart(const char* setting) {
  if (setting)
    setenv("TAUDIT_DXB_FAIL", setting, 1);
  else
    unsetenv("TAUDIT_DXB_FAIL");
  DXBTerminate();
}

TEST_F(DirectoryTest, InjectedInitFailure) {
  Restart("DXBInit");
  EXPECT_EQ(DXBInit(), 0);
  EXPECT_EQ(DXBGetLastError(), DXB_ERR_SYSTEM_FAILURE);
  EXPECT_EQ(DXBAuthenticate("TESSALD", nullptr, nullptr), nullptr) << "no store without DXBInit";
  EXPECT_EQ(DXBGetLastError(), DXB_ERR_INVALID_CONTEXT);
  Restart(nullptr);
  EXPECT_EQ(DXBInit(), 1);
}

struct CountCase {
  const char* Behaviour;
  const char* Setting;
  std::vector<bool> Fails;  // for the first, second, ... call
};

const CountCase kAuthenticateFailures[] = {
    {"every call", "DXBAuthenticate", {true, true, true}},
    {"only the second", "DXBAuthenticate@2", {false, true, false}},
    {"the second and later", "DXBAuthenticate@2+", {false, true, true}},
    {"among other entries", "DXBInit@9,DXBAuthenticate@3", {false, false, true}},
    {"a count of zero is no rule", "DXBAuthenticate@0", {false, false, false}},
    {"unknown names are ignored", "DXBSomething", {false, false, false}},
};

TEST_F(DirectoryTest, InjectedAuthenticateFailures) {
  for (const CountCase& c : kAuthenticateFailures) {
    SCOPED_TRACE(c.Behaviour);
    Restart(c.Setting);
    ASSERT_EQ(DXBInit(), 1);
    for (size_t i = 0; i < c.Fails.size(); ++i) {
      // tessald's first login is the anonymous one (message 58), the second
      // with its derived password (message 25).
      DXBContext login = i % 2 ? DXBAuthenticate("TESSALD", kLogger, kLoggerPassword)
                               : DXBAuthenticate("TESSALD", nullptr, nullptr);
      EXPECT_EQ(login == nullptr, c.Fails[i]) << "call " << i + 1;
      if (!login) {
        EXPECT_EQ(DXBGetLastError(), DXB_ERR_SYSTEM_FAILURE);
      }
      DXBRelease(login);
    }
  }
  Restart(nullptr);
}

TEST_F(DirectoryTest, InjectedCreateValueStructFailure) {
  Restart("DXBCreateValueStruct@1");
  ASSERT_EQ(DXBInit(), 1);
  EXPECT_EQ(DXBCreateValueStruct(logger_, nullptr), nullptr);  // message 59
  EXPECT_EQ(DXBGetLastError(), DXB_ERR_SYSTEM_FAILURE);
  DXBValueStruct* l = DXBCreateValueStruct(logger_, nullptr);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(DXBRead(kLogger, "TAuditConfiguration", l), 2) << "contexts made before keep working";
  DXBDestroyValueStruct(l);
  Restart(nullptr);
}

TEST_F(DirectoryTest, InitFailsWithoutAStore) {
  Restart(nullptr);
  setenv("TAUDIT_DXB_STORE", dir_.File("missing.db").c_str(), 1);
  EXPECT_EQ(DXBInit(), 0);
  EXPECT_EQ(DXBGetLastError(), DXB_ERR_INVALID_CONTEXT);
  EXPECT_FALSE(FileExists(dir_.File("missing.db"))) << "DXBInit never makes a store";
  WriteFile(dir_.File("junk.db"), "this is no store");
  setenv("TAUDIT_DXB_STORE", dir_.File("junk.db").c_str(), 1);
  EXPECT_EQ(DXBInit(), 0);
  EXPECT_EQ(DXBGetLastError(), DXB_ERR_SYSTEM_FAILURE);
}

}  // namespace
}  // namespace dxbtest
