// The channel-driver host: driver-name normalisation, refused names, library
// sharing, failed Inits, missing entry points, loader errors, declared data
// sizes and the lookup by name.
#include <dlfcn.h>
#include <errno.h>
#include <string.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "coretest.h"
#include "driverhost.h"
#include "servercore.h"
#include "serverevents.h"
#include "taudit/osl.h"

namespace {

class DriverHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(StartServerCore(SmallCache(), 0), 1);
    OSLCopyText(DriverDir, TestLibDir());
  }
  void TearDown() override {
    TakeRaised();
    EXPECT_EQ(StopServerCore(), 0);
    SetChannelRecordAllocator(nullptr);
  }
  ChannelRecord* Load(const std::string& dn, const std::string& name, const std::string& args = "") {
    ChannelRecord* r = LoadChannelDriver(dn.c_str(), name.c_str(), args.c_str(), nullptr, nullptr);
    if (r) AppendChannel(r);
    return r;
  }
  std::string Path(const std::string& file) const { return std::string(DriverDir) + "/" + file; }
  bool LibraryLoaded(const std::string& file) {
    void* h = dlopen(Path(file).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
  }
  std::vector<TestDriverCall> Log() const { return ReadTestDriverLog(scratch_.File("driver.log")); }
  std::string LogArg() const { return "log=" + scratch_.File("driver.log"); }
  ScratchDir scratch_;
};

struct NameCase {
  const char* configured;
  const char* library;
};

class DriverNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(DriverNames, NormaliseToALibraryFileName) {
  char out[DRIVER_LIBRARY_NAME_BYTES];
  NormaliseDriverName(GetParam().configured, out, sizeof out);
  EXPECT_STREQ(out, GetParam().library);
}

INSTANTIATE_TEST_SUITE_P(DriverHost, DriverNames,
                         ::testing::Values(NameCase{"chvfile", "chvfile.so"},
                                           NameCase{"CHVFILE.PVX", "chvfile.so"},
                                           NameCase{"ChvFile.pvxold", "chvfile.so"},
                                           NameCase{"chvfile.so", "chvfile.so"},
                                           NameCase{"chvfile.SO", "chvfile.SO"},
                                           NameCase{"a.so", "a.so.so"},
                                           NameCase{"x.pvx", "x.so.so"},
                                           NameCase{"lib.v2", "lib.v2.so"}));

TEST(DriverNameLength, ALongestNameStillFitsItsBuffer) {
  std::string longest(DRIVER_NAME_CHARS + 40, 'n');
  char out[DRIVER_LIBRARY_NAME_BYTES];
  NormaliseDriverName(longest.c_str(), out, sizeof out);
  EXPECT_EQ(strlen(out), DRIVER_NAME_CHARS + 3u);
}

TEST_F(DriverHostTest, ANameThatLeavesTheDriverDirectoryIsRefused) {
  // "../testdriver" from this folder would reach the real testdriver.so.
  std::string real = DriverDir;
  OSLCopyText(DriverDir, real + "/elsewhere");
  const std::string names[] = {"../testdriver", "../testdriver.so", "sub/testdriver", "..",
                               real + "/testdriver"};
  for (const std::string& name : names) {
    EXPECT_EQ(Load("Channel", name, LogArg()), nullptr) << name;
    std::vector<RaisedEvent> raised = TakeRaised();
    ASSERT_EQ(raised.size(), 1u) << name;
    EXPECT_EQ(raised[0].id, EVENT_CHANNEL_NOT_LOADED);
    EXPECT_EQ(int32_t(raised[0].value1), DRIVER_LOAD_BAD_NAME);
    EXPECT_EQ(raised[0].text2, name);
  }
  EXPECT_TRUE(Log().empty()) << "no library was loaded";
  EXPECT_EQ(LoadedDrivers, 0u);
}

TEST_F(DriverHostTest, TwoChannelsShareOneLibraryAndItClosesAfterBothShutdowns) {
  ChannelRecord* a = Load("Channels\\A", "testdriver", LogArg());
  ChannelRecord* b = Load("Channels\\B", "TESTDRIVER", LogArg());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(LoadedDrivers, 1u);
  EXPECT_EQ(LoadedChannels, 2u);
  EXPECT_EQ(a->OwnsLibrary, 1);
  EXPECT_EQ(b->OwnsLibrary, 0);
  EXPECT_EQ(a->Library, b->Library);
  EXPECT_STREQ(a->BaseName, "TESTDRIVER");
  ASSERT_TRUE(LibraryLoaded("testdriver.so"));
  FreeNotificationConfig();
  EXPECT_FALSE(LibraryLoaded("testdriver.so")) << "closed once both channels are shut down";
  std::vector<TestDriverCall> shutdowns = TestDriverCalls(Log(), "SHUTDOWN");
  ASSERT_EQ(shutdowns.size(), 2u);
  EXPECT_EQ(shutdowns[0].Channel, "Channels\\A");
  EXPECT_EQ(shutdowns[1].Channel, "Channels\\B");
}

TEST_F(DriverHostTest, ANameWithItsSuffixOpensTheLibraryAgainAndCountsIt) {
  ChannelRecord* a = Load("A", "testdriver", LogArg());
  ChannelRecord* b = Load("B", "testdriver.so", LogArg());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->OwnsLibrary, 1);
  EXPECT_EQ(LoadedDrivers, 2u);
  FreeNotificationConfig();
  EXPECT_FALSE(LibraryLoaded("testdriver.so"));
}

struct FailedInit {
  const char* name;
  const char* arguments;
  bool handleStored;
};

class FailedInits : public DriverHostTest, public ::testing::WithParamInterface<FailedInit> {};

TEST_P(FailedInits, AreReportedAndFollowedByExactlyOneShutdown) {
  EXPECT_EQ(Load("Channels\\Bad", "testdriver", LogArg() + " " + GetParam().arguments), nullptr);
  std::vector<RaisedEvent> raised = TakeRaised();
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].id, EVENT_CHANNEL_NOT_LOADED);
  EXPECT_EQ(int32_t(raised[0].value1), DRIVER_LOAD_INIT_FAILED);
  EXPECT_EQ(raised[0].text1, Path("testdriver.so"));
  EXPECT_EQ(raised[0].text2, "testdriver.so");
  EXPECT_EQ(raised[0].mimeType, 1u);
  EXPECT_EQ(raised[0].data, std::string("Cannot connect to SMTP server", 30)) << "with its NUL";
  EXPECT_EQ(raised[0].dataSize, 30u);

  std::vector<TestDriverCall> log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Op, "INIT");
  EXPECT_EQ(log[1].Op, "SHUTDOWN");
  EXPECT_EQ(log[1].Handle, GetParam().handleStored ? log[0].Handle : "0");
  EXPECT_EQ(LoadedChannels, 0u);
  EXPECT_EQ(LoadedDrivers, 0u);
  EXPECT_FALSE(LibraryLoaded("testdriver.so"));
}

INSTANTIATE_TEST_SUITE_P(
    DriverHost, FailedInits,
    ::testing::Values(FailedInit{"WithHandle", "initfail=Cannot connect to SMTP server", true},
                      FailedInit{"WithoutHandle", "nohandle initfail=Cannot connect to SMTP server", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct MissingEntry {
  const char* library;
  int code;
};

class MissingEntries : public DriverHostTest, public ::testing::WithParamInterface<MissingEntry> {};

TEST_P(MissingEntries, FailTheLoadWithTheirCode) {
  EXPECT_EQ(Load("Channel", GetParam().library), nullptr);
  std::vector<RaisedEvent> raised = TakeRaised();
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(int32_t(raised[0].value1), GetParam().code);
  EXPECT_EQ(raised[0].text1, Path(std::string(GetParam().library) + ".so"));
  EXPECT_EQ(raised[0].text2, std::string(GetParam().library) + ".so");
  EXPECT_EQ(LoadedDrivers, 0u);
  EXPECT_FALSE(LibraryLoaded(std::string(GetParam().library) + ".so"));
}

INSTANTIATE_TEST_SUITE_P(DriverHost, MissingEntries,
                         ::testing::Values(MissingEntry{"noinit", DRIVER_LOAD_NO_INIT},
                                           MissingEntry{"noshutdown", DRIVER_LOAD_NO_SHUTDOWN},
                                           MissingEntry{"noprocess", DRIVER_LOAD_NO_PROCESS_EVENT}),
                         [](const auto& info) { return std::string(info.param.library); });

TEST_F(DriverHostTest, LoaderErrorsCarryASystemErrorNumberOrTheLoaderCode) {
  OSLCopyText(DriverDir, scratch_.Path());
  std::ofstream(scratch_.File("notalibrary.so")) << "plain text, no ELF\n";
  const struct {
    const char* name;
    int code;
  } cases[] = {{"absent", ENOENT}, {"notalibrary", DRIVER_LOAD_LOADER_ERROR}};
  for (const auto& c : cases) {
    EXPECT_EQ(Load("Channel", c.name), nullptr);
    std::vector<RaisedEvent> raised = TakeRaised();
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(int32_t(raised[0].value1), c.code) << c.name;
    EXPECT_EQ(raised[0].text1, Path(std::string(c.name) + ".so"));
    EXPECT_EQ(raised[0].text2, std::string(c.name) + ".so");
    EXPECT_NE(raised[0].data.find(c.name), std::string::npos) << "the loader's own text: " << raised[0].data;
  }
}

TEST_F(DriverHostTest, TheDeclaredMaximumDataSizeIsKeptAndDefaultsTo3072) {
  ChannelRecord* plain = Load("Plain", "testdriver", "");
  ChannelRecord* declared = Load("Declared", "testdriver", "maxdata=5000");
  ASSERT_TRUE(plain && declared);
  EXPECT_EQ(plain->Capabilities, 0u);
  EXPECT_EQ(plain->MaxDataSize, 3072u);
  EXPECT_EQ(declared->Capabilities, DRIVER_CAP_MAX_DATA_SIZE);
  EXPECT_EQ(declared->MaxDataSize, 5000u);
}

TEST_F(DriverHostTest, TheInitBlockCarriesTheChannelNameAndArguments) {
  std::string args = LogArg() + " delay=0";
  ASSERT_NE(Load("\\T\\Logging Services\\Channels\\File", "testdriver", args), nullptr);
  std::vector<TestDriverCall> log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Channel, "\\T\\Logging Services\\Channels\\File");
  EXPECT_EQ(log[0].Arguments, args);
  EXPECT_EQ(log[0].Result, 1);
  EXPECT_TRUE(TakeRaised().empty()) << "LoadChannelDriver raises nothing on success";
}

void* NoRecord(size_t, size_t) { return nullptr; }

TEST_F(DriverHostTest, NoMemoryForTheRecordRaisesTheReasonAndTheOutOfMemoryEvent) {
  SetChannelRecordAllocator(NoRecord);
  EXPECT_EQ(Load("Channel", "testdriver"), nullptr);
  std::vector<RaisedEvent> raised = TakeRaised();
  ASSERT_EQ(raised.size(), 2u);
  EXPECT_EQ(int32_t(raised[0].value1), DRIVER_LOAD_NO_MEMORY);
  EXPECT_EQ(raised[1].id, EVENT_OUT_OF_MEMORY);
  EXPECT_EQ(raised[1].text1, "tessdrivers.unx");
  EXPECT_EQ(raised[1].value1, sizeof(ChannelRecord));
}

// FindChannelByDN matches the whole name or a trailing part that starts at a
// component boundary, in any letter case.
struct LookupCase {
  const char* name;
  bool found;
};

class ChannelLookup : public DriverHostTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(ChannelLookup, MatchesOnlyAtAComponentBoundary) {
  ChannelRecord* file = Load("Logging Services\\Channels\\File", "testdriver");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(FindChannelByDN(GetParam().name), GetParam().found ? file : nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    DriverHost, ChannelLookup,
    ::testing::Values(LookupCase{"\\T\\Logging Services\\Channels\\File", true},
                      LookupCase{"\\T\\LOGGING SERVICES\\channels\\file", true},
                      LookupCase{"Logging Services\\Channels\\File", true},
                      LookupCase{"\\T\\Old Logging Services\\Channels\\File", false},
                      LookupCase{"\\T\\XLogging Services\\Channels\\File", false},
                      LookupCase{"Channels\\File", false},
                      LookupCase{"\\T\\Logging Services\\Channels\\File2", false},
                      LookupCase{"", false}));

}  // namespace
