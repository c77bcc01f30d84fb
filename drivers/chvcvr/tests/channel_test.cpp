// Reset channels on a real scratch store: Init and its failures, what
// ProcessEvent reads and writes, the identity's rights as the boundary, and
// one channel entered from two threads.
#include <gtest/gtest.h>
#include <string.h>

#include <thread>

#include "fixture.h"
#include "taudit/driveralloc.h"

namespace {

constexpr const char* kJdoe = "\\T1\\ORG\\Guarded\\jdoe";
constexpr const char* kAdmins = "\\T1\\ORG\\Guarded\\admins";

class Channel : public CVRTest {
 protected:
  void SetUp() override {
    CVRTest::SetUp();
    Create(kJdoe, "User");
    Create(kAdmins, "Group");
    Create("\\T1\\ORG\\Guarded\\admin", "User");
    Create("\\T1\\ORG\\Guarded\\backup", "User");
    Create("\\T1\\ORG\\Guarded\\intruder", "User");
    Create("\\T1\\ORG\\Other\\jdoe", "User");
    Calls.Reset();
  }
  void Process(CVRChannel* c, TestEvent&& event) { EXPECT_EQ(CVRProcessEvent(event.Build(), c), 1); }
};

TEST_F(Channel, ResetsAChangedValueAndLeavesAnEqualOneUnwritten) {
  CVRChannel* c = Open({"A,Login Disabled,FALSE"});
  ASSERT_NE(c, nullptr) << error_;
  Write(kJdoe, "Login Disabled", {"TRUE"});
  Process(c, ChangeEvent("jdoe.Guarded.ORG", "login disabled"));
  EXPECT_EQ(Read(kJdoe, "Login Disabled"), std::vector<std::string>{"FALSE"});
  EXPECT_EQ(Calls.reads, 1);
  EXPECT_EQ(Calls.writes, 1);

  // Now equal: one read, no write; also for another letter case.
  Calls.Reset();
  Process(c, ChangeEvent("jdoe.Guarded.ORG", "Login Disabled"));
  Write(kJdoe, "Login Disabled", {"false"});
  Process(c, ChangeEvent("jdoe.Guarded.ORG", "LOGIN DISABLED"));
  EXPECT_EQ(Read(kJdoe, "Login Disabled"), std::vector<std::string>{"false"});
  EXPECT_EQ(Calls.reads, 2);
  EXPECT_EQ(Calls.writes, 0);
}

TEST_F(Channel, FindsTheObjectThroughEachOfTheThreeMatches) {
  CVRChannel* c = Open({"A,Login Disabled,FALSE"});
  ASSERT_NE(c, nullptr) << error_;
  struct Case {
    std::optional<std::string> target, subTarget, text1, text2;
  } cases[] = {
      {{}, {}, "jdoe.Guarded.ORG", "Login Disabled"},
      {{}, {}, "Login Disabled", "jdoe.Guarded.ORG"},
      // The instrumentation's shape: the entry in Target, the attribute in SubTarget.
      {"CN=jdoe.OU=Guarded.O=ORG", "Login Disabled", {}, {}},
      {"CN=jdoe.Guarded.ORG", "Login Disabled", "something", "else"},
  };
  for (const Case& k : cases) {
    Write(kJdoe, "Login Disabled", {"TRUE"});
    TestEvent e = ChangeEvent(k.text1, k.text2);
    e.target = k.target;
    e.subTarget = k.subTarget;
    Process(c, std::move(e));
    EXPECT_EQ(Read(kJdoe, "Login Disabled"), std::vector<std::string>{"FALSE"});
  }
}

TEST_F(Channel, ComparesNamesInAnyOrderAndCaseAndWritesBothBack) {
  CVRChannel* c = Open({"B,Member,admin.Guarded.ORG,backup.Guarded.ORG"});
  ASSERT_NE(c, nullptr) << error_;
  Write(kAdmins, "Member", {"\\T1\\ORG\\Guarded\\BACKUP", "\\T1\\ORG\\Guarded\\admin"});
  Process(c, ChangeEvent("admins.Guarded.ORG", "Member"));
  EXPECT_EQ(Calls.writes, 0);

  Write(kAdmins, "Member", {"\\T1\\ORG\\Guarded\\admin", "\\T1\\ORG\\Guarded\\intruder", "\\T1\\ORG\\Guarded\\backup"});
  Process(c, ChangeEvent("admins.Guarded.ORG", "Member"));
  EXPECT_EQ(Calls.writes, 1);
  EXPECT_EQ(Read(kAdmins, "Member"),
            (std::vector<std::string>{"\\T1\\ORG\\Guarded\\admin", "\\T1\\ORG\\Guarded\\backup"}));
}

TEST_F(Channel, AWriteAttributeAfterASemicolonIsTheOneWritten) {
  CVRChannel* c = Open({"B,Member;Guarded Names,admin.Guarded.ORG"});
  ASSERT_NE(c, nullptr) << error_;
  Process(c, ChangeEvent("admins.Guarded.ORG", "Member"));
  EXPECT_EQ(Read(kAdmins, "Guarded Names"), std::vector<std::string>{"\\T1\\ORG\\Guarded\\admin"});
  EXPECT_TRUE(Read(kAdmins, "Member").empty());
}

TEST_F(Channel, CountsItsDirectoryCalls) {
  CVRChannel* c = Open({"A,Login Disabled,FALSE", "A,Description,x,y"});
  ASSERT_NE(c, nullptr) << error_;
  // No match: no directory call at all.
  Process(c, ChangeEvent("jdoe.Guarded.ORG", "Telephone"));
  Process(c, ChangeEvent({}, {}));
  EXPECT_EQ(Calls.reads + Calls.writes, 0);
  // An attribute without values counts as a difference: one read, one write;
  // the same event again finds the values in place.
  Process(c, ChangeEvent("jdoe.Guarded.ORG", "Description"));
  EXPECT_EQ(Calls.reads, 1);
  EXPECT_EQ(Calls.writes, 1);
  EXPECT_EQ(Read(kJdoe, "Description"), (std::vector<std::string>{"x", "y"}));
  Process(c, ChangeEvent("jdoe.Guarded.ORG", "Description"));
  EXPECT_EQ(Calls.reads, 2);
  EXPECT_EQ(Calls.writes, 1);
  // Values in another order and case, and lists of other lengths.
  Calls.Reset();
  for (const auto& held : std::vector<std::vector<std::string>>{{"Y", "X"}, {"x"}, {"x", "y", "z"}, {"y", "y"}}) {
    Write(kJdoe, "Description", held);
    Process(c, ChangeEvent("jdoe.Guarded.ORG", "Description"));
  }
  EXPECT_EQ(Calls.reads, 4);
  EXPECT_EQ(Calls.writes, 3);
}

TEST_F(Channel, AnEmptyValuesPartEmptiesTheAttribute) {
  CVRChannel* c = Open({"A,Description,"});
  ASSERT_NE(c, nullptr) << error_;
  Write(kJdoe, "Description", {"a", "b", "c", "d", "e"});
  Process(c, ChangeEvent("jdoe.Guarded.ORG", "Description"));
  EXPECT_TRUE(Read(kJdoe, "Description").empty());
  Calls.Reset();
  Process(c, ChangeEvent("jdoe.Guarded.ORG", "Description"));
  EXPECT_EQ(Calls.writes, 0);
}

TEST_F(Channel, SeveralItemsMatchingOneEventAreEachHandled) {
  CVRChannel* c = Open({"A,Description,one", "A,Description;Login Disabled,FALSE"});
  ASSERT_NE(c, nullptr) << error_;
  Write(kJdoe, "Login Disabled", {"TRUE"});
  Process(c, ChangeEvent("jdoe.Guarded.ORG", "Description"));
  EXPECT_EQ(Read(kJdoe, "Description"), std::vector<std::string>{"one"});
  EXPECT_EQ(Read(kJdoe, "Login Disabled"), std::vector<std::string>{"FALSE"});
}

TEST_F(Channel, NamesThatAreAbsentEmptyOrTooLongReachNoObject) {
  CVRChannel* c = Open({"A,Login Disabled,FALSE"});
  ASSERT_NE(c, nullptr) << error_;
  Process(c, ChangeEvent({}, "Login Disabled"));
  Process(c, ChangeEvent("", "Login Disabled"));
  Process(c, ChangeEvent(std::string(300, 'a') + ".Guarded.ORG", "Login Disabled"));
  Process(c, ChangeEvent("jdoe..ORG", "Login Disabled"));
  EXPECT_EQ(Calls.reads + Calls.writes, 0);
}

TEST_F(Channel, AnObjectOutsideTheIdentitysRightsIsNotChanged) {
  CVRChannel* c = Open({"A,Login Disabled,FALSE"});
  ASSERT_NE(c, nullptr) << error_;
  Write("\\T1\\ORG\\Other\\jdoe", "Login Disabled", {"TRUE"});
  Write(kJdoe, "Login Disabled", {"TRUE"});
  Process(c, ChangeEvent("jdoe.Other.ORG", "Login Disabled"));
  EXPECT_EQ(Read("\\T1\\ORG\\Other\\jdoe", "Login Disabled"), std::vector<std::string>{"TRUE"});
  Process(c, ChangeEvent("jdoe.Guarded.ORG", "Login Disabled"));
  EXPECT_EQ(Read(kJdoe, "Login Disabled"), std::vector<std::string>{"FALSE"});
}

TEST_F(Channel, TheEventIsUnchangedByteForByte) {
  CVRChannel* c = Open({"A,Login Disabled,FALSE", "B,Member,admin.Guarded.ORG"});
  ASSERT_NE(c, nullptr) << error_;
  Write(kJdoe, "Login Disabled", {"TRUE"});
  const std::pair<const char*, const char*> texts[] = {
      {"jdoe.Guarded.ORG", "Login Disabled"}, {"admins.Guarded.ORG", "member"}, {"j\\.doe.Guarded.ORG", "Login Disabled"}};
  for (const auto& [object, attribute] : texts) {
    TestEvent e = ChangeEvent(object, attribute);
    EventRecord* record = e.Build();
    std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(record), reinterpret_cast<uint8_t*>(record + 1));
    EXPECT_EQ(CVRProcessEvent(record, c), 1);
    EXPECT_EQ(memcmp(before.data(), record, sizeof *record), 0);
  }
}

TEST_F(Channel, InitFailuresSayCouldNotReadConfigurationAndReleaseOnce) {
  struct Case {
    const char* what;
    Settings settings;
  } cases[] = {
      {"no object", {{"A,Login Disabled,FALSE"}, false, true}},
      {"no credentials", {{"A,Login Disabled,FALSE"}, true, false}},
      {"wrong password", {{"A,Login Disabled,FALSE"}, true, true, "wrong"}},
      {"no reset list", {{}, true, true}},
  };
  int n = 0;
  for (const Case& k : cases) {
    EXPECT_EQ(Open("Broken" + std::to_string(n++), k.settings), nullptr) << k.what;
    EXPECT_EQ(error_, "Could not read configuration") << k.what;
  }
}

TEST_F(Channel, AnItemTableThatCannotBeAllocatedFailsInit) {
  static int allocations;
  allocations = 0;
  DriverAllocate = [](size_t bytes) -> void* { return ++allocations == 2 ? nullptr : malloc(bytes); };
  CVRChannel* c = Open({"A,Login Disabled,FALSE"});
  DriverAllocate = malloc;
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(error_, "Could not read configuration");
  EXPECT_EQ(allocations, 2);
}

TEST_F(Channel, ALoginNameLongerThanItsBufferIsRefused) {
  // A name of 272 characters under the organization: the login buffer holds 271.
  std::string name = "\\T1\\ORG\\" + std::string(272 - 8, 'u');
  Create(name, "User");
  Create("\\T1\\ORG\\LongLogin", "TAuditCVR");
  Write("\\T1\\ORG\\LongLogin", "TAuditCVRObject", {name});
  Write("\\T1\\ORG\\LongLogin", "TAuditCVRCredentials", {"x"});
  Write("\\T1\\ORG\\LongLogin", "TAuditCVRResetList", {"A,Login Disabled,FALSE"});
  DriverInitBlock block;
  memset(&block, 0, sizeof block);
  strcpy(block.ChannelDN, "\\T1\\ORG\\LongLogin");
  block.Directory = store_->Context();
  EXPECT_EQ(CVRInit(&block), 0);
  EXPECT_STREQ(block.ErrorText, "Could not read configuration");
  EXPECT_EQ(CVRShutdown(static_cast<CVRChannel*>(block.DriverHandle)), 1);
}

TEST_F(Channel, ValuesThatDoNotParseAreSkippedAndTheChannelStarts) {
  CVRChannel* c = Open({"A", "A,Description", "A,Login Disabled,FALSE", "B,Member,a..b"});
  ASSERT_NE(c, nullptr) << error_;
  EXPECT_EQ(c->itemCount, 1u);
}

TEST_F(Channel, OneChannelEnteredFromTwoThreads) {
  CVRChannel* c = Open({"A,Login Disabled,FALSE", "B,Member,admin.Guarded.ORG"});
  ASSERT_NE(c, nullptr) << error_;
  auto run = [&](const char* object, const char* attribute) {
    for (int i = 0; i < 100; ++i) {
      TestEvent e = ChangeEvent(object, attribute);
      EXPECT_EQ(CVRProcessEvent(e.Build(), c), 1);
    }
  };
  std::thread storage(run, "jdoe.Guarded.ORG", "Login Disabled");
  std::thread notification(run, "admins.Guarded.ORG", "Member");
  storage.join();
  notification.join();
  EXPECT_EQ(Read(kJdoe, "Login Disabled"), std::vector<std::string>{"FALSE"});
  EXPECT_EQ(Read(kAdmins, "Member"), std::vector<std::string>{"\\T1\\ORG\\Guarded\\admin"});
  EXPECT_EQ(Calls.reads, 200);
  EXPECT_EQ(Calls.writes, 2);
}

}  // namespace
