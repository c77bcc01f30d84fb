// Test support for tesscfg (see tooltest.h).
#include "tooltest.h"

#include "commandline.h"
#include "login.h"
#include "names.h"
#include "taudit/testenv.h"
#include "toolstate.h"

namespace tooltest {

bool CreateStore(const std::string& store) {
  ProgramResult r = RunProgram("dxbadmin", {"--store", store, "create", kTree, "ORG", "SRV1", "Admin"},
                               std::string(kAdminPassword) + "\n", {"TAUDIT_DXB_HASH_ITERATIONS=1000"});
  if (r.Status != 0) ADD_FAILURE() << "dxbadmin create: " << r.Err;
  return r.Status == 0;
}

std::string DumpStore(const std::string& store) {
  ProgramResult r = RunProgram("dxbadmin", {"--store", store, "dump"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  return r.Out;
}

void RecordingDisplay::Heading(int message) {
  if (Headings.empty() || Headings.back() != message) Headings.push_back(message);
}

void RecordingDisplay::Item(std::string_view name, std::string_view result) {
  Items.emplace_back(std::string(name), std::string(result));
}

void RecordingDisplay::ProgressText(int, std::string_view text) { Texts.emplace_back(text); }

int RecordingDisplay::ConfirmDialog(int message) {
  Dialogs.push_back(message);
  return ConfirmAnswer;
}

std::vector<std::string> RecordingDisplay::ResultsOf(const std::string& name) const {
  std::vector<std::string> results;
  for (const auto& [n, r] : Items)
    if (n == name) results.push_back(r);
  return results;
}

int RecordingDisplay::Count(const std::string& result) const {
  int n = 0;
  for (const auto& item : Items) n += item.second == result;
  return n;
}

void RecordingDisplay::Clear() {
  Rows.clear();
  Headings.clear();
  Dialogs.clear();
  Windows.clear();
  Items.clear();
  Texts.clear();
  Failures.clear();
}

void ConfigurationTest::SetUp() {
  ASSERT_FALSE(dir_.Path().empty());
  // A folder of its own for each set-up, so that a test may start over.
  run_ = dir_.File("run" + std::to_string(++runs_));
  ASSERT_EQ(mkdir(run_.c_str(), 0700), 0);
  store_ = run_ + "/directory.db";
  secret_ = run_ + "/etc/server.secret";
  ASSERT_TRUE(CreateStore(store_));
  setenv("TAUDIT_DXB_STORE", store_.c_str(), 1);
  setenv("TAUDIT_SERVER_SECRET", secret_.c_str(), 1);
  setenv("TAUDIT_DXB_HASH_ITERATIONS", "1000", 1);
  unsetenv("TAUDIT_ADMIN_PASSWORD");
  unsetenv("TAUDIT_MYSQL_PASSWORD");
  DXBTerminate();
  ResetToolState(&display_);
  ASSERT_TRUE(OpenDirectory());
  Tool.LogSchemaDirectory = RepositorySchemas();
  ASSERT_EQ(AdministratorLogin(kAdmin, kAdminPassword, true), LoginResult::LoggedIn);
  list_ = DXBCreateValueStruct(Tool.Directory, nullptr);
  ASSERT_NE(list_, nullptr);
}

void ConfigurationTest::TearDown() {
  if (list_) DXBDestroyValueStruct(list_);
  ReleaseLogin();
  ResetToolState(nullptr);
  DXBTerminate();
}

std::vector<std::string> ConfigurationTest::Read(const std::string& object, const std::string& attribute) {
  std::vector<std::string> values;
  int n = DXBRead(object.c_str(), attribute.c_str(), list_);
  for (int i = 0; i < n; ++i) values.emplace_back(list_->Values[i]);
  return values;
}

bool ConfigurationTest::Exists(const std::string& object) { return DXBIsObject(object.c_str(), list_) != 0; }

std::string ConfigurationTest::ClassOf(const std::string& object) {
  char name[DXB_CLASS_NAME_BYTES] = "";
  return DXBGetObjectDetails(object.c_str(), name, nullptr, nullptr, list_) ? name : "";
}

std::vector<std::string> ConfigurationTest::Objects(const std::string& container) {
  std::vector<std::string> names;
  int n = DXBEnumerateObjects(container.c_str(), nullptr, DXB_ENUM_SUBTREE, list_);
  for (int i = 0; i < n; ++i) names.emplace_back(list_->Values[i]);
  return names;
}

std::string ConfigurationTest::RepositorySchemas() { return taudit_test::SourceDir() + "/configtool/logschema"; }

}  // namespace tooltest
