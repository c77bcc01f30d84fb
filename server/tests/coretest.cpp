// Shared pieces of the server core's tests (see coretest.h).
#include "coretest.h"

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "pipeline.h"
#include "servercore.h"
#include "taudit/osl.h"
#include "taudit/testenv.h"

std::string TestLibDir() { return taudit_test::LibDir(); }

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "taudit-core-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

EventCacheSettings SmallCache() {
  EventCacheSettings s;
  s.Min = 16;
  s.Normal = 64;
  s.Max = 256;
  s.Retries = 2;
  s.Delay = 1;
  s.BlockDelay = 20;
  return s;
}

ChannelRecord* LoadTestChannel(const std::string& dn, const std::string& arguments,
                               const std::string& driverName) {
  OSLCopyText(DriverDir, TestLibDir());
  ChannelRecord* record =
      LoadChannelDriver(dn.c_str(), driverName.c_str(), arguments.c_str(), nullptr, nullptr);
  if (record) AppendChannel(record);
  return record;
}

EventRecord* MakeClientEvent(const std::string& component, const std::string& text1,
                             uint32_t dataSize) {
  EventRecord* r = AllocEventRecord(0);
  if (r == nullptr) return nullptr;
  memset(&r->Header, 0, sizeof r->Header);
  r->Header.ComponentLength = uint32_t(component.size() + 1);
  memcpy(r->Payload, component.c_str(), component.size() + 1);
  uint32_t used = r->Header.ComponentLength;
  if (!text1.empty()) {
    r->Header.Flags |= EVF_TEXT1;
    r->Header.Text1Length = uint32_t(text1.size() + 1);
    memcpy(r->Payload + used, text1.c_str(), text1.size() + 1);
    used += r->Header.Text1Length;
  }
  uint8_t* large = nullptr;
  if (dataSize > 0) {
    r->Header.Flags |= EVF_DATA | EVF_LARGE_DATA;
    r->Header.DataSize = dataSize;
    large = static_cast<uint8_t*>(malloc(dataSize));
    for (uint32_t i = 0; i < dataSize; ++i) large[i] = uint8_t(i % 251);
  }
  r->Header.EventID = 0x000B0001;
  r->Header.Severity = 7;
  EventPlaceParts(r, used, large);
  r->ServerTimestamp = 1;
  r->SourceIP = 0x0A010203;
  return r;
}

int CountingCalloc::Calls = 0;
int CountingCalloc::FailAt = 0;

void* CountingCalloc::Allocate(size_t count, size_t bytes) {
  if (++Calls == FailAt) return nullptr;
  return calloc(count, bytes);
}

bool WaitFor(const std::function<bool()>& condition, unsigned timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void CoreFixture::StartCore(const std::string& extraArguments, bool startThreads,
                            EventCacheSettings settings) {
  ASSERT_EQ(StartServerCore(settings, 0), 1);
  running_ = true;
  LoggingChannel = LoadTestChannel("Logging Services\\Channels\\Test", "log=" + log() + " " + extraArguments);
  ASSERT_NE(LoggingChannel, nullptr);
  if (startThreads) {
    ASSERT_EQ(StartPipelineThreads(), 3);
  }
}

void CoreFixture::StopCore() {
  if (!running_) return;
  running_ = false;
  EXPECT_EQ(StopServerCore(), 0) << "event blocks not returned";
}

void CoreFixture::TearDown() { StopCore(); }

std::vector<EventRecord*> TakeIncoming() {
  std::vector<EventRecord*> records;
  std::lock_guard<std::mutex> hold(IncomingQueue.Lock);
  for (EventRecord* r = IncomingQueue.Head; r; r = r == IncomingQueue.Tail ? nullptr : r->Next)
    records.push_back(r);
  IncomingQueue.Head = nullptr;
  return records;
}

std::vector<RaisedEvent> TakeRaised() {
  std::vector<RaisedEvent> out;
  for (EventRecord* r : TakeIncoming()) {
    out.push_back({r->Header.EventID, r->Header.Value1, r->Header.MIMEType, r->Header.DataSize,
                   r->Text1 ? r->Text1 : "", r->Text2 ? r->Text2 : "",
                   r->Data ? std::string(reinterpret_cast<char*>(r->Data), r->Header.DataSize) : ""});
    FreeEventRecord(r);
  }
  return out;
}
