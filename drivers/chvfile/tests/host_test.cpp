// End to end in one process: events posted to the server core reach the log
// file through the real driver host (dlopen of chvfile.so, Init from the
// channel object in a real directory store) and the storage thread.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driverhost.h"
#include "eventcache.h"
#include "pipeline.h"
#include "servercore.h"
#include "serverevents.h"
#include "taudit/osl.h"
#include "taudit/scrambled.h"
#include "taudit/testenv.h"
#include "teststore.h"

namespace {

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeScratchFolder("chvfile-host");
    ASSERT_FALSE(root_.empty());
    setenv("TAUDIT_DRIVER_SHUTDOWN_PAUSE_MS", "0", 1);
    store_ = std::make_unique<TestStore>(taudit_test::BinDir() + "/dxbadmin", root_);
    ASSERT_TRUE(store_->Ready());
    EventCacheSettings cache;
    cache.Min = 16;
    cache.Normal = 64;
    cache.Max = 256;
    cache.Retries = 2;
    cache.Delay = 1;
    cache.BlockDelay = 20;
    ASSERT_EQ(StartServerCore(cache, 0), 1);
    OSLCopyText(DriverDir, taudit_test::LibDir());
  }
  void TearDown() override {
    if (running_) StopServerCore();
    store_.reset();
    RemoveScratchFolder(root_);
  }

  std::string Log() {
    std::ifstream in(root_ + "/logs/log", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string root_;
  std::unique_ptr<TestStore> store_;
  bool running_ = true;
};

// A client event as the reception builds it, with its data in a separate
// LargeData buffer.
EventRecord* ClientEvent(const char* text1, uint32_t dataSize) {
  EventRecord* r = AllocEventRecord(0);
  if (r == nullptr) return nullptr;
  memset(&r->Header, 0, sizeof r->Header);
  const char component[] = "Quillon\\Directory";
  r->Header.ComponentLength = sizeof component;
  memcpy(r->Payload, component, sizeof component);
  r->Header.Flags = EVF_TEXT1 | EVF_DATA | EVF_LARGE_DATA;
  r->Header.Text1Length = uint32_t(strlen(text1) + 1);
  memcpy(r->Payload + sizeof component, text1, r->Header.Text1Length);
  r->Header.DataSize = dataSize;
  uint8_t* data = static_cast<uint8_t*>(malloc(dataSize));
  for (uint32_t i = 0; i < dataSize; ++i) data[i] = uint8_t(i % 251);
  r->Header.EventID = 0x000B0001;
  r->Header.Severity = 7;
  r->Header.ClientTimestamp = 1040119876;
  EventPlaceParts(r, sizeof component + r->Header.Text1Length, data);
  r->ServerTimestamp = 1040119877;
  r->SourceIP = 0x0A010203;
  return r;
}

TEST_F(HostTest, PostedEventsReachTheLogThroughHostAndDriver) {
  const std::string dn = TestStore::Name("File");
  store_->Set(dn, "TAuditFile", "TAuditDriverName", {"chvfile"});
  store_->Set(dn, "TAuditFile", "TAuditFileLogDir", {root_ + "/logs"});
  store_->Set(dn, "TAuditFile", "TAuditConfiguration", {"raw"});
  DXBValueStruct applications{};
  ChannelRecord* channel = LoadChannel(dn.c_str(), store_->Context(), &applications);
  ASSERT_NE(channel, nullptr);
  AppendChannel(channel);
  LoggingChannel = channel;
  ASSERT_EQ(StartPipelineThreads(), 3);

  PostServerEvent("Tessal Audit\\Engine", 0x10002, 7, "started\r\nforged", nullptr, 1, 2, 0, nullptr);
  EventRecord* client = ClientEvent("entry changed", 5000);
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(QueueIncomingEvent(client), 1);
  ASSERT_EQ(WaitUntilStored(ReceivedCount.load(), 10000), 1);
  EXPECT_EQ(StopServerCore(), 0);  // every block back; the channel shut down
  running_ = false;

  std::istringstream in(Log());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << Log();
  // The server's own event, its line break made a blank.
  EXPECT_NE(lines[0].find(",Tessal Audit\\Engine,65538,7,"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(",started  forged,"), std::string::npos) << lines[0];
  // The client event: the logging channel gets large data cut to 3072 bytes.
  EXPECT_EQ(lines[1].rfind("167838211,1040119876,", 0), 0u) << lines[1].substr(0, 60);
  EXPECT_NE(lines[1].find(",Quillon\\Directory,720897,7,0,,0,,0,,entry changed,"), std::string::npos);
  std::string data = lines[1].substr(lines[1].rfind(',') + 1);
  ASSERT_EQ(data.back(), '\r');
  data.pop_back();
  EXPECT_EQ(data.size(), B64EncodedLength(3072));
  int n = B64Decode(data.data(), int(data.size()));
  ASSERT_EQ(n, 3072);
  for (int i = 0; i < n; ++i) ASSERT_EQ(uint8_t(data[size_t(i)]), uint8_t(i % 251)) << i;
}

}  // namespace
