// The critical-value-reset channel in a real tessald on the embedded store:
// events submitted with evpost reach chvcvr through a filter, and the store,
// read back through libdxb, shows which values were written back. A test
// channel after the reset channel in the same filter records the bytes it is
// given, which must be those the logging channel stored.
#include <unistd.h>

#include <string>
#include <vector>

#include "dxb.h"
#include "e2e.h"
#include "taudit/scrambled.h"
#include "taudit/testenv.h"

namespace {

constexpr uint32_t kChangeEvent = 0x000B0005;
const std::string kGuarded = "\\T1\\ORG\\Guarded";
const std::string kIdentity = kGuarded + "\\cvr";

std::string Num(uint32_t v) {
  char text[24];
  snprintf(text, sizeof text, "%020u", v);
  return text;
}

std::string Scrambled(const std::string& key, const std::string& password) {
  char stored[SCRAMBLED_FIELD_BYTES];
  return DoBase64(key.c_str(), password.c_str(), stored, sizeof stored) > 0 ? stored : "";
}

class ResetChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    TessaldFixtureOptions o;
    o.Channels = {{"Reset", "", "TAuditCVR", "chvcvr",
                   {{"TAuditCVRObject", {kIdentity}},
                    {"TAuditCVRCredentials", {Scrambled("cvr", "cvr-secret")}},
                    {"TAuditCVRResetList",
                     {"A,Login Disabled,FALSE", "B,Member,admin.Guarded.ORG,backup.Guarded.ORG"}}}},
                  {"After", ""}};
    o.FilterObjects = {{"Critical", "TAuditFilter", {"008Critical" "A " + Num(kChangeEvent)}, {"Reset", "After"}}};
    auto user = [](const std::string& name, const std::string& disabled) {
      return FixtureObject{name, "User", {{"Login Disabled", {disabled}}}};
    };
    o.Objects = {
        {kGuarded, "Organizational Unit"},
        {kGuarded + "\\dept.x", "Organizational Unit"},
        {"\\T1\\ORG\\Other", "Organizational Unit"},
        {kIdentity, "User", {}, "cvr-secret"},
        user(kGuarded + "\\jdoe", "TRUE"),
        user(kGuarded + "\\keeper", "false"),
        user(kGuarded + "\\jdoe3", "TRUE"),
        user(kGuarded + "\\dept.x\\jdoe4", "TRUE"),
        user(kGuarded + "\\jdoe5", "TRUE"),
        user("\\T1\\ORG\\Other\\jdoe", "TRUE"),
        {kGuarded + "\\admin", "User"},
        {kGuarded + "\\backup", "User"},
        {kGuarded + "\\intruder", "User"},
        {kGuarded + "\\admins", "Group", {{"Member", {kGuarded + "\\BACKUP", kGuarded + "\\admin"}}}},
        {kGuarded + "\\crowd", "Group",
         {{"Member", {kGuarded + "\\admin", kGuarded + "\\intruder", kGuarded + "\\backup"}}}},
    };
    o.Grants = {{kGuarded, "Login Disabled", kIdentity, true, true}, {kGuarded, "Member", kIdentity, true, true}};
    server_ = StartServer(o);
    ASSERT_NE(server_, nullptr);
    cert_ = server_->ClientCertificate("QuilInst");
    key_ = server_->ClientKey("QuilInst");
    ASSERT_TRUE(DXBInit());
    admin_ = DXBAuthenticate("TESTS", "\\T1\\ORG\\Admin", "admin-secret");
    ASSERT_NE(admin_, nullptr);
  }
  void TearDown() override {
    if (admin_) DXBRelease(admin_);
    DXBTerminate();
  }

  // Submits one change event with evpost; texts by option name.
  void Send(const std::vector<std::string>& texts) {
    std::vector<std::string> argv = {taudit_test::BinDir() + "/evpost", "-cert", cert_, "-key", key_,
                                     "-component", "Quillon\\Value", "-id", std::to_string(kChangeEvent)};
    argv.insert(argv.end(), texts.begin(), texts.end());
    std::string output;
    ASSERT_EQ(TessaldFixture::Run(argv, server_->EvpostEnvironment(), &output), 0) << output;
    ++sent_;
  }
  std::vector<std::string> Read(const std::string& object, const std::string& attribute) {
    DXBValueStruct* list = DXBCreateValueStruct(admin_, nullptr);
    int n = DXBRead(object.c_str(), attribute.c_str(), list);
    std::vector<std::string> values(list->Values, list->Values + std::max(n, 0));
    DXBDestroyValueStruct(list);
    return values;
  }
  // The notification thread handles events in order: once a later event's
  // write is in the store, every earlier event has been handled.
  bool WaitFor(const std::string& object, const std::string& attribute, const std::vector<std::string>& values) {
    for (int i = 0; i < 2000; ++i) {
      if (Read(object, attribute) == values) return true;
      usleep(10000);
    }
    return false;
  }

  std::unique_ptr<TessaldFixture> server_;
  std::string cert_, key_;
  DXBContext admin_ = nullptr;
  size_t sent_ = 0;
};

TEST_F(ResetChannel, WritesBackExactlyTheValuesThatDiffer) {
  const std::vector<std::string> kFalse = {"FALSE"};
  // Object in Text1, attribute in Text2 (any case).
  Send({"-text1", "jdoe.Guarded.ORG", "-text2", "login disabled"});
  EXPECT_TRUE(WaitFor(kGuarded + "\\jdoe", "Login Disabled", kFalse));

  // Equal values (another case, another order) are not written; the
  // following event's write shows both were handled.
  Send({"-text1", "Login Disabled", "-text2", "keeper.Guarded.ORG"});
  Send({"-text1", "admins.Guarded.ORG", "-text2", "Member"});
  Send({"-text1", "crowd.Guarded.ORG", "-text2", "Member"});
  EXPECT_TRUE(WaitFor(kGuarded + "\\crowd", "Member", {kGuarded + "\\admin", kGuarded + "\\backup"}));
  EXPECT_EQ(Read(kGuarded + "\\keeper", "Login Disabled"), std::vector<std::string>{"false"});
  EXPECT_EQ(Read(kGuarded + "\\admins", "Member"),
            (std::vector<std::string>{kGuarded + "\\BACKUP", kGuarded + "\\admin"}));

  // The instrumentation's shape: the entry, typed, in Target and the
  // attribute in SubTarget; an escaped dot inside a middle component.
  Send({"-target", "CN=jdoe3.Guarded.ORG", "-subtarget", "Login Disabled"});
  EXPECT_TRUE(WaitFor(kGuarded + "\\jdoe3", "Login Disabled", kFalse));
  Send({"-target", "CN=jdoe4.dept\\.x.Guarded.ORG", "-subtarget", "Login Disabled"});
  EXPECT_TRUE(WaitFor(kGuarded + "\\dept.x\\jdoe4", "Login Disabled", kFalse));

  // Outside the identity's rights nothing changes, and later events are
  // still handled.
  Send({"-text1", "jdoe.Other.ORG", "-text2", "Login Disabled"});
  Send({"-text1", "jdoe5.Guarded.ORG", "-text2", "Login Disabled"});
  EXPECT_TRUE(WaitFor(kGuarded + "\\jdoe5", "Login Disabled", kFalse));
  EXPECT_EQ(Read("\\T1\\ORG\\Other\\jdoe", "Login Disabled"), std::vector<std::string>{"TRUE"});

  // The channel after the reset channel got every event with the bytes the
  // logging channel stored.
  std::vector<TestDriverCall> stored = server_->ClientEvents();
  std::vector<TestDriverCall> after;
  for (int i = 0; i < 500 && after.size() < sent_; ++i, usleep(10000))
    after = TestDriverCalls(ReadTestDriverLog(server_->ChannelLog("After")), "EVENT");
  ASSERT_EQ(stored.size(), sent_);
  ASSERT_EQ(after.size(), sent_);
  for (size_t i = 0; i < sent_; ++i) {
    EXPECT_EQ(after[i].Record, stored[i].Record) << i;
    EXPECT_EQ(after[i].Filter, "Critical") << i;
  }
}

}  // namespace
