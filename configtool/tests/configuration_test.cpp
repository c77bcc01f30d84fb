// The schema extension, the default objects, the logging-server object and
// the removal, in-process on a real store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "defaultobjects.h"
#include "directorylists.h"
#include "messages.h"
#include "schema.h"
#include "schematables.h"
#include "taudit/scrambled.h"
#include "taudit/serverpassword.h"
#include "toolstate.h"
#include "tooltest.h"

namespace {

using tooltest::ConfigurationTest;
using tooltest::kLoggingServer;
using tooltest::kServer;
using tooltest::kServices;
using tooltest::ReadFile;
using tooltest::WriteFile;

// The objects of a fresh tree; everything else was made by the tool.
const std::set<std::string> kBaseObjects = {"\\T1\\ORG", "\\T1\\ORG\\SRV1", "\\T1\\ORG\\Admin"};

class ExtensionTest : public ConfigurationTest {
 protected:
  std::set<std::string> MadeObjects() {
    std::set<std::string> made;
    for (const std::string& o : Objects("\\T1"))
      if (!kBaseObjects.count(o)) made.insert(o);
    return made;
  }
  // The password tessald derives for the object named `shortName`.
  std::string DerivedPassword(const std::string& shortName) {
    uint8_t id[MD5_DIGEST_BYTES];
    ComputeServerIdentifier(shortName, "T1", id);
    char password[SERVER_PASSWORD_BYTES];
    EXPECT_EQ(DeriveServerPassword(id, "T1", password, secret_.c_str()), 1);
    return password;
  }
  int MatchingPairs() {
    int pairs = 0;
    for (const ClassRow& c : ClassTable)
      for (const AttributeRow& a : AttributeTable) pairs += AttributeBelongsToClass(a, c);
    return pairs;
  }
};

TEST_F(ExtensionTest, FirstRunDefinesEverythingAndASecondChangesNothing) {
  ASSERT_EQ(ExtendSchema(), 1);
  EXPECT_EQ(Tool.Failures, 0u) << display_.Failures.front();
  EXPECT_EQ(display_.Rows.front(), 6);
  EXPECT_EQ(display_.Count(" created"), 88 + 3 + 1);  // the attributes, the applications, File
  EXPECT_EQ(display_.Count(" defined"), 17);
  EXPECT_EQ(display_.Count(" added"), MatchingPairs() + 8);  // and the system attributes on two classes
  EXPECT_EQ(display_.ResultsOf("TAuditLoggingServer -> ZCP Server"), std::vector<std::string>{" added"});
  EXPECT_EQ(display_.ResultsOf("TAuditInstrumentation -> ZCP Server"), std::vector<std::string>{" added"});
  ASSERT_EQ(CreateLoggingServer(nullptr), 1);
  EXPECT_EQ(Tool.Failures, 0u) << display_.Failures.front();
  const std::string first = Dump();

  display_.Clear();
  ASSERT_EQ(ExtendSchema(), 1);
  ASSERT_EQ(CreateLoggingServer(nullptr), 1);
  EXPECT_EQ(Tool.Failures, 0u) << display_.Failures.front();
  EXPECT_EQ(display_.Count(" not created"), 88 + 3 + 1 + 1);  // attributes, applications, File, the server
  EXPECT_EQ(display_.Count(" already defined"), 17);
  EXPECT_EQ(display_.Count(" already added"), MatchingPairs() + 8);
  EXPECT_EQ(display_.Count(" added"), 0);
  EXPECT_EQ(Dump(), first);  // the log schemas were written again with the same lines
}

TEST_F(ExtensionTest, ProgressHeadingsInOrder) {
  ExtendSchema();
  std::vector<int> headings = display_.Headings;
  EXPECT_EQ(headings, (std::vector<int>{MSG_DEFINING_ATTRIBUTES, MSG_DEFINING_CLASSES, MSG_ADDING_OPTIONAL_ATTRIBUTES,
                                        MSG_ADDING_SYSTEM_ATTRIBUTES}));
}

TEST_F(ExtensionTest, ClassesTakeTheirAttributesInTheDirectory) {
  ExtendSchema();
  auto create = [&](const std::string& name, const char* cls, const std::vector<std::string>& attributes) {
    ValueListPtr n(DXBShareContext(list_)), v(DXBShareContext(list_));
    for (const std::string& a : attributes) {
      DXBAddValue(("S" + a).c_str(), n.get());
      DXBAddValue("1", v.get());
    }
    return DXBCreateObject(name.c_str(), cls, n.get(), v.get(), list_) ? 0 : list_->LastError;
  };
  const std::string channels = std::string(kServices) + "\\Channels";
  const std::string notifications = std::string(kServices) + "\\Notifications";
  // A channel class holds its own attributes and those of TAuditChannel.
  EXPECT_EQ(create(channels + "\\F2", "TAuditFile", {"TAuditDriverName", "TAuditFileLogDir", "TAuditDisabled"}), 0);
  EXPECT_EQ(create(channels + "\\F3", "TAuditFile", {"TAuditSQLHost"}), DXB_ERR_ILLEGAL_ATTRIBUTE);
  // Filters and heartbeats stand in filter containers and share their attributes.
  EXPECT_EQ(create(notifications + "\\Flt", "TAuditFilter", {"TAuditFilter", "TAuditChannel"}), 0);
  EXPECT_EQ(create(notifications + "\\Hb", "TAuditHeartbeat", {"TAuditFilter", "TAuditChannel"}), 0);
  EXPECT_EQ(create(channels + "\\Hb", "TAuditHeartbeat", {}), DXB_ERR_ILLEGAL_CONTAINMENT);
  // The directory server's own object gains the instrumentation's attribute.
  ValueListPtr v(DXBShareContext(list_));
  DXBAddValue("DSAddValue", v.get());
  EXPECT_TRUE(DXBWrite(kServer, "TAuditInstrumentation", v.get()));
}

// The objects made, and the logging channel named, for each combination of
// layout, container and channel options.
struct Combination {
  const char* Name;
  ConfigLayout Layout;
  const char* Container;  // CreateLoggingServer's argument
  ChannelSwitches Switches;
  const char* MySQLHost;
  std::vector<std::string> Made;  // relative to the tree root
  const char* LoggingChannel;
};

ChannelSwitches Silent(bool mysql) {
  ChannelSwitches s;
  s.MySQL = mysql;
  s.SMTP = false;
  return s;
}
ChannelSwitches Every() {
  ChannelSwitches s;
  s.Oracle = s.SNMP = s.Java = s.Syslog = s.CVR = true;
  return s;
}

const std::vector<std::string> kDefaultLayout = {
    "Logging Services",
    "Logging Services\\Channels",
    "Logging Services\\Notifications",
    "Logging Services\\Applications",
    "Logging Services\\Applications\\TAudit Instrumentation",
    "Logging Services\\Applications\\Quillon Instrumentation",
    "Logging Services\\Applications\\Pellan Instrumentation",
    "Logging Services\\Channels\\File",
    "Logging Services\\Srv1 Logging Server"};
const std::vector<std::string> kCustomLayout = {
    "ORG\\Srv1 Logging Server",
    "ORG\\Srv1 Logging Server\\Notifications",
    "ORG\\Srv1 Logging Server\\Channels",
    "ORG\\Srv1 Logging Server\\Applications",
    "ORG\\Srv1 Logging Server\\Applications\\TAudit Instrumentation",
    "ORG\\Srv1 Logging Server\\Applications\\Quillon Instrumentation",
    "ORG\\Srv1 Logging Server\\Applications\\Pellan Instrumentation",
    "ORG\\Srv1 Logging Server\\Channels\\File"};

std::vector<std::string> With(std::vector<std::string> base, const std::vector<std::string>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

const std::string kCustomChannels = "ORG\\Srv1 Logging Server\\Channels\\";

const Combination kOptionCombinations[] = {
    {"-silent", ConfigLayout::Default, nullptr, Silent(false), "", kDefaultLayout,
     "Logging Services\\Channels\\File"},
    {"-silent -m -mh:db", ConfigLayout::Default, nullptr, Silent(true), "db",
     With(kDefaultLayout, {"Logging Services\\Channels\\MySQL"}), "Logging Services\\Channels\\MySQL"},
    {"-silent -mh:db (no -m)", ConfigLayout::Default, nullptr, Silent(false), "db", kDefaultLayout,
     "Logging Services\\Channels\\File"},
    {"-silent -m (no host)", ConfigLayout::Default, nullptr, Silent(true), "", kDefaultLayout,
     "Logging Services\\Channels\\File"},
    {"-silent -c:ORG", ConfigLayout::Custom, "\\T1\\ORG", Silent(false), "", kCustomLayout,
     "ORG\\Srv1 Logging Server\\Channels\\File"},
    {"custom, server's own container", ConfigLayout::Custom, nullptr, Silent(false), "", kCustomLayout,
     "ORG\\Srv1 Logging Server\\Channels\\File"},
    {"-silent -c:ORG -m", ConfigLayout::Custom, "ORG", Silent(true), "",
     With(kCustomLayout, {kCustomChannels + "MySQL"}), "ORG\\Srv1 Logging Server\\Channels\\File"},
    {"-silent -c:ORG -m -mh:db", ConfigLayout::Custom, "\\T1\\ORG", Silent(true), "db",
     With(kCustomLayout, {kCustomChannels + "MySQL"}), "ORG\\Srv1 Logging Server\\Channels\\MySQL"},
    {"custom, every channel switch", ConfigLayout::Custom, nullptr, Every(), "",
     With(kCustomLayout, {kCustomChannels + "MySQL", kCustomChannels + "Oracle", kCustomChannels + "SNMP",
                          kCustomChannels + "Java Interface", kCustomChannels + "SMTP", kCustomChannels + "Syslog",
                          kCustomChannels + "Critical Value Reset"}),
     "ORG\\Srv1 Logging Server\\Channels\\File"},
};

TEST_F(ExtensionTest, OptionCombinations) {
  for (const Combination& c : kOptionCombinations) {
    SCOPED_TRACE(c.Name);
    TearDown();
    SetUp();
    Tool.Layout = c.Layout;
    Tool.Channels = c.Switches;
    Tool.MySQL.Host = c.MySQLHost;
    ExtendSchema();
    CreateLoggingServer(c.Container);
    std::set<std::string> expected;
    for (const std::string& m : c.Made) expected.insert("\\T1\\" + m);
    EXPECT_EQ(MadeObjects(), expected);
    const std::string server = "\\T1\\" + c.Made[c.Layout == ConfigLayout::Default ? 8 : 0];
    EXPECT_EQ(Read(server, "TAuditChannel"), std::vector<std::string>{"\\T1\\" + std::string(c.LoggingChannel)});
    EXPECT_EQ(Read(kServer, "TAuditLoggingServer"), std::vector<std::string>{server});
    EXPECT_TRUE(DXBVerifyPassword(server.c_str(), DerivedPassword("Srv1 Logging Server").c_str(), list_));
    if (c.Layout == ConfigLayout::Custom) {
      EXPECT_EQ(Read(server, "TAuditChannelContainers"), std::vector<std::string>{server + "\\Channels"});
    }
    EXPECT_EQ(Tool.Failures, 0u) << display_.Failures.front();
  }
}

TEST_F(ExtensionTest, LoggingServerObjectValues) {
  ExtendSchema();
  CreateLoggingServer(nullptr);
  const std::string s = kLoggingServer;
  const std::vector<std::pair<const char*, const char*>> values = {
      {"TAuditHost", kServer},
      {"TAuditNLSDirectory", "/opt/brennick/taudit/nls"},
      {"TAuditTmpDirectory", "/var/opt/brennick/taudit/cache"},
      {"TAuditBinDirectory", "/opt/brennick/taudit"},
      {"TAuditEventCacheMin", "10240"},
      {"TAuditEventCacheNormal", "20480"},
      {"TAuditEventCacheMax", "40960"},
      {"TAuditEventCacheRetries", "20"},
      {"TAuditEventCacheDelay", "200"},
      {"TAuditEventCacheBlockDelay", "1500"},
      {"TAuditIdentifier", "cca72b18b3f068c90e5a3c5a89aef232"},
      {"TAuditChannelContainers", "\\T1\\Logging Services\\Channels"},
      {"TAuditFilterContainers", "\\T1\\Logging Services\\Notifications"},
      {"TAuditAppContainers", "\\T1\\Logging Services\\Applications"}};
  for (const auto& [attribute, value] : values)
    EXPECT_EQ(Read(s, attribute), std::vector<std::string>{value}) << attribute;
  const std::string file = std::string(kServices) + "\\Channels\\File";
  EXPECT_EQ(Read(file, "TAuditDriverName"), std::vector<std::string>{"chvfile"});
  EXPECT_EQ(Read(file, "TAuditFileLogDir"), std::vector<std::string>{"/var/opt/brennick/taudit/logs"});
  EXPECT_EQ(Read(file, "TAuditFileMaxAge"), std::vector<std::string>{"86400"});
  EXPECT_EQ(Read(file, "TAuditFileMaxSize"), std::vector<std::string>{"1048576"});
  const std::string quil = std::string(kServices) + "\\Applications\\Quillon Instrumentation";
  EXPECT_EQ(Read(quil, "TAuditAppName"), std::vector<std::string>{"QuilInst"});
  EXPECT_EQ(Read(quil, "TAuditAppID"), std::vector<std::string>{"000B"});
  EXPECT_GT(Read(quil, "TAuditAppSchemaEn").size(), 100u);
  EXPECT_EQ(display_.Texts, (std::vector<std::string>{"Creating links between objects", "Links between objects created",
                                                       "Links to ZCP Server created"}));
}

// What the logging server may do once logged in as its object.
TEST_F(ExtensionTest, TheServerReadsItsConfigurationAndNothingElse) {
  ExtendSchema();
  CreateLoggingServer(nullptr);
  DXBContext server = DXBAuthenticate("TESSALD", kLoggingServer, DerivedPassword("Srv1 Logging Server").c_str());
  ASSERT_NE(server, nullptr);
  ValueListPtr list(DXBCreateValueStruct(server, nullptr));
  const std::string apps = std::string(kServices) + "\\Applications";
  EXPECT_EQ(DXBReadDN(kLoggingServer, "TAuditChannel", list.get()), 1);
  EXPECT_EQ(DXBRead((std::string(kServices) + "\\Channels\\File").c_str(), "TAuditFileLogDir", list.get()), 1);
  EXPECT_EQ(DXBEnumerateObjects(apps.c_str(), nullptr, 0, list.get()), 3);
  EXPECT_GT(DXBRead((apps + "\\Quillon Instrumentation").c_str(), "TAuditAppSchemaEn", list.get()), 0);
  EXPECT_EQ(DXBRead("\\T1\\ORG\\Admin", "CN", list.get()), 0);
  EXPECT_EQ(list->LastError, DXB_ERR_NO_ACCESS);
  ValueListPtr v(DXBCreateValueStruct(server, nullptr));
  DXBAddValue("x", v.get());
  EXPECT_TRUE(DXBWrite(kLoggingServer, "TAuditSNMPDescription", v.get()));
  EXPECT_FALSE(DXBWrite(kLoggingServer, "TAuditEventCacheMin", v.get()));
  EXPECT_EQ(v->LastError, DXB_ERR_NO_ACCESS);
  list.reset();
  v.reset();
  DXBRelease(server);
}

TEST_F(ExtensionTest, SecretIsMadeOnceAndKeptOverASecondRun) {
  ExtendSchema();
  CreateLoggingServer(nullptr);
  struct stat st;
  ASSERT_EQ(stat(secret_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string secret = ReadFile(secret_);
  CreateLoggingServer(nullptr);
  EXPECT_EQ(ReadFile(secret_), secret);
  // Without the secret, the password would follow from public values alone.
  uint8_t id[MD5_DIGEST_BYTES];
  ComputeServerIdentifier("Srv1 Logging Server", "T1", id);
  char weak[SERVER_PASSWORD_BYTES];
  ASSERT_EQ(DeriveServerPassword(id, "T1", weak, dir_.File("absent").c_str()), 1);
  EXPECT_FALSE(DXBVerifyPassword(kLoggingServer, weak, list_));
  EXPECT_EQ(Tool.Failures, 0u);
}

TEST_F(ExtensionTest, AnUnusableSecretSetsNoPassword) {
  mkdir((run_ + "/etc").c_str(), 0700);
  WriteFile(secret_, "short\n");  // under 16 bytes
  ExtendSchema();
  CreateLoggingServer(nullptr);
  EXPECT_EQ(Tool.Failures, 1u);
  EXPECT_NE(display_.Failures.at(0).find("password is not set"), std::string::npos);
  EXPECT_EQ(display_.Failures.at(0).find("short"), std::string::npos);
  // The object and its links are there; it simply cannot log in.
  EXPECT_EQ(Read(kServer, "TAuditLoggingServer"), std::vector<std::string>{kLoggingServer});
  uint8_t id[MD5_DIGEST_BYTES];
  ComputeServerIdentifier("Srv1 Logging Server", "T1", id);
  char weak[SERVER_PASSWORD_BYTES];
  DeriveServerPassword(id, "T1", weak, dir_.File("absent").c_str());
  EXPECT_EQ(DXBAuthenticate("TESSALD", kLoggingServer, weak), nullptr);
}

TEST_F(ExtensionTest, MissingCustomContainerMakesNothingAndLinksNothing) {
  Tool.Layout = ConfigLayout::Custom;
  ExtendSchema();
  CreateLoggingServer("\\T1\\ORG\\Sales");
  EXPECT_EQ(Tool.Failures, 1u);
  EXPECT_TRUE(MadeObjects().empty());
  EXPECT_TRUE(Read(kServer, "TAuditLoggingServer").empty());
}

TEST_F(ExtensionTest, MySQLPasswordIsStoredScrambledOnly) {
  Tool.Layout = ConfigLayout::Custom;
  Tool.Channels.MySQL = true;
  Tool.MySQL = {"db.example", "auditor", "Sql-Secret-42", "audit", ""};
  ExtendSchema();
  CreateLoggingServer(nullptr);
  const std::string mysql = "\\T1\\ORG\\Srv1 Logging Server\\Channels\\MySQL";
  std::vector<std::string> stored = Read(mysql, "TAuditSQLPassword");
  ASSERT_EQ(stored.size(), 1u);
  char clear[SCRAMBLED_FIELD_BYTES];
  ASSERT_EQ(UndoBase64("auditor", stored[0].c_str(), clear, sizeof clear), 1);
  EXPECT_STREQ(clear, "Sql-Secret-42");
  EXPECT_EQ(Dump().find("Sql-Secret-42"), std::string::npos);
  EXPECT_EQ(Read(mysql, "TAuditSQLTable"), std::vector<std::string>{"log"});
  EXPECT_EQ(Read(mysql, "TAuditSQLHost"), std::vector<std::string>{"db.example"});
  EXPECT_TRUE(Read(mysql, "TAuditSQLExpireSQL").empty());  // the default objects' channel only
}

TEST_F(ExtensionTest, MySQLPasswordWithoutUserIsNotStored) {
  Tool.Channels.MySQL = true;
  Tool.MySQL = {"db.example", "", "Sql-Secret-42", "", "events"};
  ExtendSchema();
  const std::string mysql = std::string(kServices) + "\\Channels\\MySQL";
  EXPECT_TRUE(Read(mysql, "TAuditSQLPassword").empty());
  EXPECT_EQ(Read(mysql, "TAuditSQLTable"), std::vector<std::string>{"events"});
  EXPECT_EQ(Read(mysql, "TAuditExpireConfig"), std::vector<std::string>{"0"});
  EXPECT_EQ(Tool.Failures, 1u);
  EXPECT_EQ(display_.Failures.at(0).find("Sql-Secret-42"), std::string::npos);
}

// ------------------------------------------------------------------ removal

class RemovalTest : public ExtensionTest {};

TEST_F(RemovalTest, AConfiguredDirectoryIsLeftWithoutAnyItemOfTheSystem) {
  const std::string before = Dump();
  ExtendSchema();
  CreateLoggingServer(nullptr);
  display_.Clear();
  unsigned left = 99;
  EXPECT_EQ(RemoveSchemaReporting(&left), 1);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(Tool.Failures, 0u) << display_.Failures.front();
  EXPECT_EQ(display_.Dialogs, std::vector<int>{MSG_CONFIRM_REMOVAL});  // asked once
  EXPECT_EQ(Dump(), before);
  EXPECT_EQ(display_.Headings.back(), MSG_SCHEMA_REMOVED);
}

TEST_F(RemovalTest, OrderOfTheUndefinitions) {
  ExtendSchema();
  display_.Clear();
  RemoveSchema();
  std::vector<std::string> names;
  for (const auto& item : display_.Items) names.push_back(item.first);
  ASSERT_EQ(names.size(), 17u + 88u);
  EXPECT_EQ(names.front(), "TAuditSNMP");
  EXPECT_EQ(names[16], "TAuditServices");
  EXPECT_EQ(names[17], "TAuditConfiguration");
  EXPECT_EQ(names.back(), "TAuditSNMPCommunity");
  EXPECT_EQ(display_.Count(""), 17 + 88);
}

TEST_F(RemovalTest, AnEmptyContainerGoesWithoutAQuestion) {
  Tool.Layout = ConfigLayout::Custom;  // no default objects
  ExtendSchema();
  ValueListPtr none(DXBShareContext(list_));
  ASSERT_TRUE(DXBCreateObject(kServices, "TAuditServices", none.get(), none.get(), list_));
  display_.Clear();
  EXPECT_EQ(RemoveSchema(), 1);
  EXPECT_TRUE(display_.Dialogs.empty());
  EXPECT_FALSE(Exists(kServices));
}

TEST_F(RemovalTest, AForeignLoggingServicesStopsEverything) {
  ExtendSchema();
  ValueListPtr none(DXBShareContext(list_));
  ASSERT_TRUE(DXBDeleteObject(kServices, 1, list_));
  ASSERT_TRUE(DXBCreateObject(kServices, "Organization", none.get(), none.get(), list_));
  const std::string before = Dump();
  display_.Clear();
  EXPECT_EQ(RemoveSchema(), 0);
  EXPECT_EQ(display_.Dialogs, std::vector<int>{MSG_FOREIGN_LOGGING_SERVICES});
  EXPECT_EQ(Tool.Failures, 1u);
  EXPECT_EQ(Dump(), before);
}

TEST_F(RemovalTest, CancellingLeavesSchemaAndObjects) {
  ExtendSchema();
  CreateLoggingServer(nullptr);
  const std::string before = Dump();
  display_.Clear();
  display_.ConfirmAnswer = CONFIRM_ABORT;
  EXPECT_EQ(RemoveSchema(), 0);
  EXPECT_EQ(Tool.Failures, 1u);
  EXPECT_EQ(Dump(), before);
}

TEST_F(RemovalTest, ObjectsLeftOutsideLoggingServicesAreReportedAndKeepTheirLink) {
  Tool.Layout = ConfigLayout::Custom;
  ExtendSchema();
  CreateLoggingServer(nullptr);
  display_.Clear();
  unsigned left = 0;
  EXPECT_EQ(RemoveSchemaReporting(&left), 1);
  EXPECT_GT(left, 0u);
  EXPECT_GT(display_.Count(" not removed"), 0);
  EXPECT_EQ(Read(kServer, "TAuditLoggingServer"), std::vector<std::string>{"\\T1\\ORG\\Srv1 Logging Server"});
}

}  // namespace
