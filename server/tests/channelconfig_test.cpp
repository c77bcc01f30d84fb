// The channel configuration read from a real directory store (made with
// dxbadmin, the schema and objects written through libdxb): the container
// lookup and its fallbacks, disabled containers and objects, a channel
// without a driver name, the selection of the logging channel, and the
// filters and heartbeats of the filter containers.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "taudit/testenv.h"
#include "coretest.h"
#include "driverhost.h"
#include "filters.h"
#include "heartbeats.h"
#include "dxb.h"
#include "servercore.h"
#include "serverevents.h"
#include "taudit/osl.h"

namespace {

const char* const kTree = "CFGTREE";
const std::string kRoot = std::string("\\") + kTree;
const std::string kServices = kRoot + "\\Logging Services";
const std::string kServer = kServices + "\\LS1";

class ChannelConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string store = scratch_.File("directory.db"), passwords = scratch_.File("passwords");
    std::ofstream(passwords) << "admin-secret\n";
    std::string command = taudit_test::BinDir() + "/dxbadmin --store '" + store +
                          "' create " + kTree + " ORG SRV admin --password-file '" + passwords +
                          "' >/dev/null";
    ASSERT_EQ(system(command.c_str()), 0);
    setenv("TAUDIT_DXB_STORE", store.c_str(), 1);
    ASSERT_EQ(DXBInit(), 1);
    directory_ = DXBAuthenticate("TESSALD", (kRoot + "\\ORG\\admin").c_str(), "admin-secret");
    ASSERT_NE(directory_, nullptr);
    list_ = DXBCreateValueStruct(directory_, nullptr);
    ASSERT_NE(list_, nullptr);
    DefineSchema();
    Create(kServices, "TAuditServices", {});
    Create(kServer, "TAuditServer", {});
    ASSERT_EQ(StartServerCore(SmallCache(), 0), 1);
    OSLCopyText(DriverDir, TestLibDir());
  }
  void TearDown() override {
    TakeRaised();
    EXPECT_EQ(StopServerCore(), 0);
    DXBDestroyValueStruct(list_);
    DXBRelease(directory_);
    DXBTerminate();
    unsetenv("TAUDIT_DXB_STORE");
  }

  DXBValueStruct* Values(const std::vector<std::string>& values) {
    DXBValueStruct* v = DXBCreateValueStruct(nullptr, nullptr);
    for (const std::string& s : values) DXBAddValue(s.c_str(), v);
    lists_.push_back(v);
    return v;
  }
  void DefineSchema() {
    const struct {
      const char* name;
      int syntax;
    } attributes[] = {{"TAuditDisabled", 'S'},        {"TAuditDriverName", 'S'},
                      {"TAuditDriverArguments", 'S'}, {"TAuditChannelContainers", 'D'},
                      {"TAuditChannel", 'D'},         {"TAuditFilterContainers", 'D'},
                      {"TAuditFilter", 'S'}};
    for (const auto& a : attributes)
      ASSERT_EQ(DXBDefineAttribute(a.name, nullptr, a.syntax, 0, 1, 0, list_), 1) << a.name;
    const struct {
      const char* name;
      int container;
      std::vector<std::string> under, naming, optional;
    } classes[] = {
        {"TAuditServices", 1, {"Top"}, {"O"}, {"TAuditDisabled"}},
        {"TAuditServer", 1, {"TAuditServices", "Organization"}, {"OU"},
         {"TAuditDisabled", "TAuditChannelContainers", "TAuditChannel", "TAuditFilterContainers"}},
        {"TAuditChannelContainer", 1, {"TAuditServices", "TAuditServer", "Organization"}, {"OU"},
         {"TAuditDisabled"}},
        {"TAuditChannel", 0, {"TAuditChannelContainer"}, {"CN"},
         {"TAuditDisabled", "TAuditDriverName", "TAuditDriverArguments"}},
        {"TAuditFilterContainer", 1, {"TAuditServices", "TAuditServer", "Organization"}, {"OU"},
         {"TAuditDisabled"}},
        {"TAuditFilter", 0, {"TAuditFilterContainer"}, {"CN"},
         {"TAuditDisabled", "TAuditFilter", "TAuditChannel"}},
        {"TAuditHeartbeat", 0, {"TAuditFilterContainer"}, {"CN"}, {"TAuditDisabled", "TAuditFilter"}},
    };
    for (const auto& c : classes)
      ASSERT_EQ(DXBDefineClass(c.name, nullptr, c.container, nullptr, Values(c.under),
                               Values(c.naming), Values(c.naming), Values(c.optional), list_),
                1)
          << c.name << " " << list_->LastError;
    for (DXBValueStruct* v : lists_) DXBDestroyValueStruct(v);
    lists_.clear();
  }
  // Creates an object with text attributes ("S" + name) or name attributes
  // (a leading "D" in the pair's first text).
  void Create(const std::string& name, const char* className,
              const std::vector<std::pair<std::string, std::string>>& attributes) {
    std::vector<std::string> names, values;
    for (const auto& [attribute, value] : attributes) {
      names.push_back(attribute[0] == 'D' ? attribute : "S" + attribute);
      values.push_back(value);
    }
    DXBValueStruct* n = Values(names);
    DXBValueStruct* v = Values(values);
    ASSERT_EQ(DXBCreateObject(name.c_str(), className, n, v, list_), 1) << name << " " << list_->LastError;
    for (DXBValueStruct* l : lists_) DXBDestroyValueStruct(l);
    lists_.clear();
  }
  std::string LogArg() const { return "log=" + scratch_.File("driver.log"); }
  std::vector<TestDriverCall> Inits() const {
    return TestDriverCalls(ReadTestDriverLog(scratch_.File("driver.log")), "INIT");
  }

  ScratchDir scratch_;
  DXBContext directory_ = nullptr;
  DXBValueStruct* list_ = nullptr;
  std::vector<DXBValueStruct*> lists_;
};

TEST_F(ChannelConfigTest, LoadsEnabledChannelsOfTheNamedContainersAndReportsEachObject) {
  std::string c1 = kServices + "\\Channels", c2 = kServices + "\\Old Channels";
  Create(c1, "TAuditChannelContainer", {});
  Create(c2, "TAuditChannelContainer", {{"TAuditDisabled", "1"}});
  Create(c1 + "\\A", "TAuditChannel", {{"TAuditDriverName", "testdriver"}, {"TAuditDriverArguments", LogArg()}});
  Create(c1 + "\\B", "TAuditChannel",
         {{"TAuditDriverName", "testdriver"}, {"TAuditDriverArguments", LogArg()}, {"TAuditDisabled", "1yes"}});
  Create(c1 + "\\NoName", "TAuditChannel", {});
  Create(c1 + "\\Zero", "TAuditChannel",
         {{"TAuditDriverName", "testdriver"}, {"TAuditDriverArguments", LogArg()}, {"TAuditDisabled", "0"}});
  Create(c2 + "\\D", "TAuditChannel", {{"TAuditDriverName", "testdriver"}, {"TAuditDriverArguments", LogArg()}});
  DXBValueStruct* containers = DXBCreateValueStruct(directory_, nullptr);
  DXBAddValue(c1.c_str(), containers);
  DXBAddValue(c2.c_str(), containers);
  ASSERT_EQ(DXBWriteDN(kServer.c_str(), "TAuditChannelContainers", containers), 1);
  DXBDestroyValueStruct(containers);

  EXPECT_EQ(LoadNotificationConfig(directory_, kServer.c_str(), nullptr), 1);
  std::vector<RaisedEvent> raised = TakeRaised();
  const struct {
    uint32_t id, value1;
    std::string text1;
  } expected[] = {
      {EVENT_CHANNEL_CONTAINER, 1, c1},      {EVENT_CHANNEL_OBJECT, 1, c1 + "\\A"},
      {EVENT_CHANNEL_OBJECT, 0, c1 + "\\B"}, {EVENT_CHANNEL_NOT_LOADED, uint32_t(DRIVER_LOAD_NO_NAME), ""},
      {EVENT_CHANNEL_OBJECT, 1, c1 + "\\Zero"}, {EVENT_CHANNEL_CONTAINER, 0, c2},
  };
  ASSERT_EQ(raised.size(), std::size(expected));
  for (size_t i = 0; i < raised.size(); ++i) {
    EXPECT_EQ(raised[i].id, expected[i].id) << i;
    EXPECT_EQ(raised[i].value1, expected[i].value1) << i;
    EXPECT_EQ(raised[i].text1, expected[i].text1) << i;
  }
  EXPECT_EQ(LoadedChannels, 2u);
  EXPECT_EQ(LoadedDrivers, 1u);
  std::vector<TestDriverCall> inits = Inits();
  ASSERT_EQ(inits.size(), 2u) << "no Init for a disabled object or container";
  EXPECT_EQ(inits[0].Channel, c1 + "\\A");
  EXPECT_EQ(inits[0].Arguments, LogArg());
  EXPECT_EQ(inits[1].Channel, c1 + "\\Zero");
}

// Without TAuditChannelContainers: the containers in "Logging Services", else
// those in the logging-server object.
struct Fallback {
  const char* name;
  bool inServices, inServer;
  const char* found;  // the container that is used, or "" for none
};

class ContainerFallbacks : public ChannelConfigTest, public ::testing::WithParamInterface<Fallback> {};

TEST_P(ContainerFallbacks, FindTheContainersWhereTheyAre) {
  const Fallback& f = GetParam();
  if (f.inServices) {
    Create(kServices + "\\Channels", "TAuditChannelContainer", {});
    Create(kServices + "\\Channels\\File", "TAuditChannel", {{"TAuditDriverName", "testdriver"}});
  }
  if (f.inServer) {
    Create(kServer + "\\Own Channels", "TAuditChannelContainer", {});
    Create(kServer + "\\Own Channels\\File", "TAuditChannel", {{"TAuditDriverName", "testdriver"}});
  }
  EXPECT_EQ(LoadNotificationConfig(directory_, kServer.c_str(), nullptr), 1);
  std::vector<RaisedEvent> raised = TakeRaised();
  if (*f.found == '\0') {
    EXPECT_TRUE(raised.empty());
    EXPECT_EQ(ChannelList, nullptr);
    return;
  }
  std::string container = std::string(f.found) == "services" ? kServices + "\\Channels" : kServer + "\\Own Channels";
  ASSERT_EQ(raised.size(), 2u);
  EXPECT_EQ(raised[0].text1, container);
  ASSERT_NE(ChannelList, nullptr);
  EXPECT_EQ(std::string(ChannelList->DN), container + "\\File");
  EXPECT_EQ(ChannelList->Next, nullptr);
}

INSTANTIATE_TEST_SUITE_P(ChannelConfig, ContainerFallbacks,
                         ::testing::Values(Fallback{"LoggingServicesFirst", true, true, "services"},
                                           Fallback{"ThenTheServerObject", false, true, "server"},
                                           Fallback{"NoneAtAll", false, false, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChannelConfigTest, SelectsTheLoggingChannelByName) {
  std::string c = kServices + "\\Channels";
  Create(c, "TAuditChannelContainer", {});
  Create(c + "\\File", "TAuditChannel", {{"TAuditDriverName", "testdriver"}});
  Create(c + "\\Off", "TAuditChannel", {{"TAuditDriverName", "testdriver"}, {"TAuditDisabled", "1"}});
  ASSERT_EQ(LoadNotificationConfig(directory_, kServer.c_str(), nullptr), 1);
  TakeRaised();

  EXPECT_EQ(SelectLoggingChannel(directory_, kServer.c_str()), 0) << "no TAuditChannel";
  EXPECT_TRUE(TakeRaised().empty());

  DXBValueStruct* name = DXBCreateValueStruct(directory_, nullptr);
  DXBAddValue((c + "\\Off").c_str(), name);
  ASSERT_EQ(DXBWriteDN(kServer.c_str(), "TAuditChannel", name), 1);
  EXPECT_EQ(SelectLoggingChannel(directory_, kServer.c_str()), 0) << "a channel that is not loaded";
  std::vector<RaisedEvent> raised = TakeRaised();
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].id, EVENT_LOGGING_CHANNEL_NOT_FOUND);
  EXPECT_EQ(raised[0].text1, c + "\\Off");

  DXBFreeValues(name);
  DXBAddValue((c + "\\File").c_str(), name);
  ASSERT_EQ(DXBWriteDN(kServer.c_str(), "TAuditChannel", name), 1);
  DXBDestroyValueStruct(name);
  EXPECT_EQ(SelectLoggingChannel(directory_, kServer.c_str()), 1);
  ASSERT_NE(LoggingChannel, nullptr);
  EXPECT_EQ(std::string(LoggingChannel->DN), c + "\\File");
  raised = TakeRaised();
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].id, EVENT_LOGGING_CHANNEL_SELECTED);
}

TEST_F(ChannelConfigTest, FiltersAndHeartbeatsComeFromTheEnabledFilterContainers) {
  std::string c = kServices + "\\Channels";
  std::string n1 = kServices + "\\Notifications", n2 = kServices + "\\Old Notifications";
  Create(c, "TAuditChannelContainer", {});
  for (const char* channel : {"A", "B"})
    Create(c + "\\" + channel, "TAuditChannel", {{"TAuditDriverName", "testdriver"}, {"TAuditDriverArguments", LogArg()}});
  Create(n1, "TAuditFilterContainer", {});
  Create(n2, "TAuditFilterContainer", {{"TAuditDisabled", "1"}});
  const std::string severity = "003Sev" "C " "00000000000000000002";
  const std::string admins = "006Admins" "I " "005admin";
  const std::string cutShort = "003Cut" "C " "0000000002";
  const std::string last = "004Last";
  const std::string badBeat = "Bad, one,0,60,\"x, y\"";
  Create(n1 + "\\F1", "TAuditFilter",
         {{"TAuditFilter", severity}, {"TAuditFilter", admins}, {"DTAuditChannel", c + "\\A"},
          {"DTAuditChannel", c + "\\B"}, {"DTAuditChannel", kServices + "\\Missing"}});
  Create(n1 + "\\F2", "TAuditFilter", {{"TAuditFilter", severity}, {"TAuditDisabled", "1"}});
  Create(n1 + "\\F3", "TAuditFilter", {{"DTAuditChannel", c + "\\A"}});
  Create(n1 + "\\F4", "TAuditFilter", {{"TAuditFilter", cutShort}, {"TAuditFilter", last}});
  Create(n1 + "\\H1", "TAuditHeartbeat",
         {{"TAuditFilter", "Beat,65537,60,Orig,\"a, b\""}, {"TAuditFilter", badBeat}});
  Create(n1 + "\\H2", "TAuditHeartbeat", {{"TAuditFilter", "Beat,65537,60"}, {"TAuditDisabled", "1"}});
  Create(n2 + "\\F5", "TAuditFilter", {{"TAuditFilter", severity}});
  Create(n2 + "\\H3", "TAuditHeartbeat", {{"TAuditFilter", "Beat,65537,60"}});
  DXBValueStruct* containers = DXBCreateValueStruct(directory_, nullptr);
  DXBAddValue(n1.c_str(), containers);
  DXBAddValue(n2.c_str(), containers);
  ASSERT_EQ(DXBWriteDN(kServer.c_str(), "TAuditFilterContainers", containers), 1);
  DXBDestroyValueStruct(containers);

  EXPECT_EQ(LoadNotificationConfig(directory_, kServer.c_str(), nullptr), 1);
  std::vector<RaisedEvent> raised = TakeRaised();
  const struct {
    uint32_t id, value1;
    std::string text1, text2;
  } expected[] = {
      {EVENT_CHANNEL_CONTAINER, 1, c, ""},
      {EVENT_CHANNEL_OBJECT, 1, c + "\\A", ""},
      {EVENT_CHANNEL_OBJECT, 1, c + "\\B", ""},
      {EVENT_FILTER_CONTAINER, 1, n1, ""},
      {EVENT_FILTER_OBJECT, 1, n1 + "\\F1", ""},
      {EVENT_FILTER_OBJECT, 0, n1 + "\\F2", ""},
      {EVENT_FILTER_OBJECT, 1, n1 + "\\F4", ""},
      {EVENT_FILTER_REJECTED, 0, n1 + "\\F4", cutShort},
      {EVENT_FILTER_CONTAINER, 0, n2, ""},
      {EVENT_HEARTBEAT_OBJECT, 1, n1 + "\\H1", ""},
      {EVENT_HEARTBEAT_REJECTED, 0, n1 + "\\H1", badBeat},
      {EVENT_HEARTBEAT_OBJECT, 0, n1 + "\\H2", ""},
  };
  ASSERT_EQ(raised.size(), std::size(expected));
  for (size_t i = 0; i < raised.size(); ++i) {
    EXPECT_EQ(raised[i].id, expected[i].id) << i;
    EXPECT_EQ(raised[i].value1, expected[i].value1) << i;
    EXPECT_EQ(raised[i].text1, expected[i].text1) << i;
    EXPECT_EQ(raised[i].text2, expected[i].text2) << i << ": the whole rejected value";
  }

  // Every value of an object is a filter of its own with its own copy of the
  // object's channels; a channel that is not loaded leaves a NULL entry.
  std::vector<FilterRecord*> filters;
  for (FilterRecord* f = FilterList; f; f = f->Next) filters.push_back(f);
  ASSERT_EQ(filters.size(), 3u);
  EXPECT_STREQ(filters[0]->Name, "Sev");
  EXPECT_STREQ(filters[1]->Name, "Admins");
  EXPECT_STREQ(filters[2]->Name, "Last");
  for (FilterRecord* f : {filters[0], filters[1]}) {
    ASSERT_EQ(f->ChannelCount, 3u) << f->Name;
    ASSERT_NE(f->Channels[0], nullptr);
    ASSERT_NE(f->Channels[1], nullptr);
    EXPECT_EQ(std::string(f->Channels[0]->DN), c + "\\A");
    EXPECT_EQ(std::string(f->Channels[1]->DN), c + "\\B");
    EXPECT_EQ(f->Channels[2], nullptr);
  }
  EXPECT_NE(filters[0]->Channels, filters[1]->Channels);
  EXPECT_EQ(filters[2]->ChannelCount, 0u);

  ASSERT_NE(HeartbeatList, nullptr);
  EXPECT_EQ(HeartbeatList->Next, nullptr) << "disabled objects and containers give none";
  EXPECT_EQ(HeartbeatList->EventID, 65537u);
  EXPECT_STREQ(HeartbeatList->Text1, "a, b");
}

TEST_F(ChannelConfigTest, WithoutFilterContainersThereAreNoFilters) {
  Create(kServices + "\\Channels", "TAuditChannelContainer", {});
  EXPECT_EQ(LoadNotificationConfig(directory_, kServer.c_str(), nullptr), 1);
  EXPECT_EQ(FilterList, nullptr);
  EXPECT_EQ(HeartbeatList, nullptr);
  for (const RaisedEvent& e : TakeRaised()) EXPECT_EQ(e.id, EVENT_CHANNEL_CONTAINER);
}

TEST_F(ChannelConfigTest, WithoutTheAttributeTheFilterContainersOfLoggingServicesAreTaken) {
  std::string n = kServices + "\\Notifications";
  Create(n, "TAuditFilterContainer", {});
  Create(n + "\\F", "TAuditFilter", {{"TAuditFilter", "001F"}});
  Create(kServer + "\\Own Notifications", "TAuditFilterContainer", {});
  EXPECT_EQ(LoadNotificationConfig(directory_, kServer.c_str(), nullptr), 1);
  std::vector<RaisedEvent> raised = TakeRaised();
  ASSERT_EQ(raised.size(), 2u);
  EXPECT_EQ(raised[0].id, EVENT_FILTER_CONTAINER);
  EXPECT_EQ(raised[0].text1, n);
  EXPECT_EQ(raised[1].id, EVENT_FILTER_OBJECT);
  ASSERT_NE(FilterList, nullptr);
  EXPECT_STREQ(FilterList->Name, "F");
}

}  // namespace
