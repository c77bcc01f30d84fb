// The reset channel test fixture (see fixture.h).
#include "fixture.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "taudit/driverframe.h"
#include "taudit/osl.h"
#include "taudit/scrambled.h"
#include "taudit/testenv.h"

DirectoryCalls Calls;

// The driver's directory calls, counted; everything else reaches libdxb as
// it stands.
extern "C" {
int __real_DXBRead(const char*, const char*, DXBValueStruct*);
int __real_DXBReadDN(const char*, const char*, DXBValueStruct*);
int __real_DXBWriteTyped(const char*, const char*, int, DXBValueStruct*);
int __wrap_DXBRead(const char* o, const char* a, DXBValueStruct* l) {
  ++Calls.reads;
  return __real_DXBRead(o, a, l);
}
int __wrap_DXBReadDN(const char* o, const char* a, DXBValueStruct* l) {
  ++Calls.reads;
  return __real_DXBReadDN(o, a, l);
}
int __wrap_DXBWriteTyped(const char* o, const char* a, int s, DXBValueStruct* l) {
  ++Calls.writes;
  return __real_DXBWriteTyped(o, a, s, l);
}
}

namespace {

struct List {
  explicit List(DXBContext context, const std::vector<std::string>& values = {})
      : list(DXBCreateValueStruct(context, nullptr)) {
    for (const std::string& v : values) DXBAddValue(v.c_str(), list);
  }
  ~List() { DXBDestroyValueStruct(list); }
  DXBValueStruct* list;
};

}  // namespace

void CVRTest::SetUp() {
  root_ = MakeScratchFolder("chvcvr");
  ASSERT_FALSE(root_.empty());
  setenv("TAUDIT_DRIVER_SHUTDOWN_PAUSE_MS", "0", 1);
  store_ = std::make_unique<TestStore>(taudit_test::BinDir() + "/dxbadmin", root_);
  ASSERT_TRUE(store_->Ready());
  DXBContext admin = store_->Context();
  List result(admin);
  ASSERT_EQ(DXBDefineAttribute("TAuditCVRObject", nullptr, DXB_SYNTAX_NAME, 0, 1, 0, result.list), 1);
  ASSERT_EQ(DXBDefineAttribute("TAuditCVRCredentials", nullptr, DXB_SYNTAX_TEXT, 0, 1, 0, result.list), 1);
  ASSERT_EQ(DXBDefineAttribute("TAuditCVRResetList", nullptr, DXB_SYNTAX_TEXT, 0, 1, 0, result.list), 1);
  ASSERT_EQ(DXBDefineAttribute("Guarded Names", nullptr, DXB_SYNTAX_NAME, 0, 1, 0, result.list), 1);
  List containment(admin, {"Organization"}), naming(admin, {"CN"}),
      optional(admin, {"TAuditCVRObject", "TAuditCVRCredentials", "TAuditCVRResetList"});
  ASSERT_EQ(DXBDefineClass("TAuditCVR", nullptr, 0, nullptr, containment.list, naming.list, nullptr,
                           optional.list, result.list),
            1)
      << result.list->LastError;
  ASSERT_EQ(DXBAddAttribute("Guarded Names", "Group", result.list), 1);

  // The identity guards the unit "Guarded"; "Other" is outside its rights.
  Create("\\T1\\ORG\\Guarded", "Organizational Unit");
  Create("\\T1\\ORG\\Other", "Organizational Unit");
  Create(kIdentity, "User");
  ASSERT_EQ(DXBChangePasswordEx(kIdentity, nullptr, kIdentityPassword, result.list), 1);
  for (const char* attribute : {"Login Disabled", "Member", "Description", "Guarded Names"})
    ASSERT_EQ(DXBGrantAttributeRights("\\T1\\ORG\\Guarded", attribute, kIdentity, 1, 1, 0, result.list), 1);
  Calls.Reset();
}

void CVRTest::TearDown() {
  for (CVRChannel* c : open_) CVRShutdown(c);
  open_.clear();
  store_.reset();
  RemoveScratchFolder(root_);
}

CVRChannel* CVRTest::Open(const std::string& name, const Settings& s) {
  const std::string dn = TestStore::Name(name);
  Create(dn, "TAuditCVR");
  if (s.object) Write(dn, "TAuditCVRObject", {kIdentity});
  if (s.credentials) {
    char stored[SCRAMBLED_FIELD_BYTES];
    EXPECT_GT(DoBase64("cvr", s.password.c_str(), stored, sizeof stored), 0);
    Write(dn, "TAuditCVRCredentials", {stored});
  }
  if (!s.resetList.empty()) Write(dn, "TAuditCVRResetList", s.resetList);
  DriverInitBlock block;
  memset(&block, 0, sizeof block);
  OSLCopyText(block.ChannelDN, dn);
  block.Directory = store_->Context();
  if (CVRInit(&block) != 1) {
    error_ = block.ErrorText;
    EXPECT_EQ(CVRShutdown(static_cast<CVRChannel*>(block.DriverHandle)), 1);
    return nullptr;
  }
  CVRChannel* c = static_cast<CVRChannel*>(block.DriverHandle);
  open_.push_back(c);
  Calls.Reset();
  return c;
}

void CVRTest::Close(CVRChannel* c) {
  open_.erase(std::remove(open_.begin(), open_.end(), c), open_.end());
  EXPECT_EQ(CVRShutdown(c), 1);
}

void CVRTest::Create(const std::string& name, const std::string& className) {
  List result(store_->Context());
  ASSERT_EQ(DXBCreateObject(name.c_str(), className.c_str(), nullptr, nullptr, result.list), 1)
      << name << " " << result.list->LastError;
}

void CVRTest::Write(const std::string& name, const std::string& attribute, const std::vector<std::string>& values) {
  List list(store_->Context(), values);
  ASSERT_EQ(DXBWrite(name.c_str(), attribute.c_str(), list.list), 1)
      << name << " " << attribute << " " << list.list->LastError;
}

std::vector<std::string> CVRTest::Read(const std::string& name, const std::string& attribute) {
  List list(store_->Context());
  int n = __real_DXBRead(name.c_str(), attribute.c_str(), list.list);  // not counted
  return std::vector<std::string>(list.list->Values, list.list->Values + std::max(n, 0));
}

TestEvent ChangeEvent(std::optional<std::string> text1, std::optional<std::string> text2) {
  TestEvent t;
  t.component = "Quillon\\Value";
  t.header.EventID = 0x000B0005;
  t.header.Severity = 7;
  t.text1 = std::move(text1);
  t.text2 = std::move(text2);
  return t;
}
