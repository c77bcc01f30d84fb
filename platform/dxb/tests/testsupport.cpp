// Shared test helpers (see testsupport.h).
#include "testsupport.h"

#include <stdlib.h>

namespace dxbtest {

const char* const kFixtureText = R"(# A tree as tesscfg leaves it, cut down to what the tests need.
format 1
tree "T1"
server "\T1\ORG\SRV1"
administrator "\T1\ORG\Admin"

attribute "TAuditConfiguration" text oid "2.16.840.1.417302.1.347.4.1" immediate
attribute "TAuditDisabled" text oid "2.16.840.1.417302.1.347.4.77" immediate
attribute "TAuditLoggingServer" name oid "2.16.840.1.417302.1.347.4.2" immediate public-read
attribute "TAuditIdentifier" text oid "2.16.840.1.417302.1.347.4.4" immediate public-read
attribute "TAuditChannel" name oid "2.16.840.1.417302.1.347.4.47" immediate
attribute "TAuditChannelContainers" name oid "2.16.840.1.417302.1.347.4.23" immediate
attribute "TAuditSNMPDescription" text oid "2.16.840.1.417302.1.347.4.13" single-valued immediate
attribute "TAuditDriverName" text oid "2.16.840.1.417302.1.347.4.26" immediate

class "TAuditServices"
  oid "2.16.840.1.417302.1.347.6.16"
  container
  contained-by "Top"
  naming "O"
  mandatory "O"
  optional "TAuditConfiguration"
  optional "TAuditDisabled"
class "TAuditServer"
  oid "2.16.840.1.417302.1.347.6.1"
  container
  contained-by "TAuditServices"
  contained-by "Organization"
  naming "OU"
  mandatory "OU"
  optional "TAuditConfiguration"
  optional "TAuditDisabled"
  optional "TAuditIdentifier"
  optional "TAuditChannel"
  optional "TAuditChannelContainers"
  optional "TAuditSNMPDescription"
class "TAuditChannelContainer"
  oid "2.16.840.1.417302.1.347.6.2"
  container
  contained-by "TAuditServices"
  contained-by "TAuditServer"
  naming "OU"
  mandatory "OU"
  optional "TAuditDisabled"
class "TAuditChannel"
  oid "2.16.840.1.417302.1.347.6.5"
  contained-by "TAuditChannelContainer"
  naming "CN"
  mandatory "CN"
  optional "TAuditDriverName"
  optional "TAuditDisabled"
class "TAuditFile"
  superclass "TAuditChannel"
  oid "2.16.840.1.417302.1.347.6.10"

add-optional "ZCP Server" "TAuditLoggingServer"

object "\T1\ORG" class "Organization"
object "\T1\ORG\SRV1" class "ZCP Server"
  value "TAuditLoggingServer" "Logging Services\Srv1 Logging Server"
object "\T1\ORG\Admin" class "User"
  password input
object "\T1\ORG\Other" class "User"
  password input
object "\T1\ORG\Private" class "Organizational Unit"
  value "Description" "not for the logging server"
object "\T1\Logging Services" class "TAuditServices"
object "\T1\Logging Services\Srv1 Logging Server" class "TAuditServer"
  value "TAuditIdentifier" "0123456789abcdef0123456789abcdef"
  value "TAuditConfiguration" "ServerPort:300"
  value "TAuditConfiguration" "Secure:"
  value "TAuditChannel" "\T1\Logging Services\Channels\File"
  password input
object "\T1\Logging Services\Channels" class "TAuditChannelContainer"
object "\T1\Logging Services\Channels\File" class "TAuditFile"
  value "TAuditDriverName" "chvfile"

grant "\T1\Logging Services" to "\T1\Logging Services\Srv1 Logging Server" object browse
grant "\T1\Logging Services" to "\T1\Logging Services\Srv1 Logging Server" attribute all read
grant "\T1\Logging Services\Srv1 Logging Server" to "\T1\Logging Services\Srv1 Logging Server" attribute "TAuditSNMPDescription" read write
)";

const char* const kFixturePasswords = "admin-pw\nother-pw\nlogger-pw\n";

void DirectoryTest::SetUp() {
  // Fast hashes keep the many logins of the tests quick; the stored form
  // records the count, so nothing else changes.
  setenv("TAUDIT_DXB_HASH_ITERATIONS", "1000", 1);
  unsetenv("TAUDIT_DXB_FAIL");
  store_ = dir_.File("directory.db");
  WriteFile(dir_.File("fixture.txt"), kFixtureText);
  WriteFile(dir_.File("passwords"), kFixturePasswords);
  ProgramResult r = RunProgram(
      "dxbadmin", {"--store", store_, "load", dir_.File("fixture.txt"), "--password-file",
                   dir_.File("passwords")});
  ASSERT_EQ(r.Status, 0) << r.Err;
  setenv("TAUDIT_DXB_STORE", store_.c_str(), 1);
  DXBTerminate();
  ASSERT_EQ(DXBInit(), 1) << DXBGetLastError();
  admin_ = Login(kAdmin, kAdminPassword);
  logger_ = Login(kLogger, kLoggerPassword);
  other_ = Login(kOther, kOtherPassword);
  anonymous_ = Login(nullptr, nullptr);
  ASSERT_TRUE(admin_ && logger_ && other_ && anonymous_);
}

void DirectoryTest::TearDown() {
  for (DXBValueStruct* l : lists_) DXBDestroyValueStruct(l);
  for (DXBContext c : contexts_) DXBRelease(c);
  DXBTerminate();
}

DXBContext DirectoryTest::Login(const char* name, const char* password) {
  DXBContext c = DXBAuthenticate("TEST", name, password);
  if (c) contexts_.push_back(c);
  return c;
}

DXBValueStruct* DirectoryTest::List(DXBContext context, const char* nameContext) {
  DXBValueStruct* l = DXBCreateValueStruct(context, nameContext);
  EXPECT_NE(l, nullptr);
  if (l) lists_.push_back(l);
  return l;
}

SharedList::SharedList(DXBValueStruct* base, const std::vector<std::string>& values)
    : list_(DXBShareContext(base)) {
  EXPECT_NE(list_, nullptr);
  if (list_) SetValues(list_, values);
}

SharedList::~SharedList() { DXBDestroyValueStruct(list_); }

std::vector<std::string> Values(const DXBValueStruct* list) {
  std::vector<std::string> v;
  for (unsigned i = 0; i < list->Count; ++i) v.emplace_back(list->Values[i]);
  return v;
}

void SetValues(DXBValueStruct* list, const std::vector<std::string>& values) {
  DXBFreeValues(list);
  for (const std::string& v : values) ASSERT_EQ(DXBAddValue(v.c_str(), list), 1);
}

}  // namespace dxbtest
