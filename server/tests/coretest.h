// Shared pieces of the server core's tests: a scratch folder, the running
// core with testdriver.so as its logging channel, events made the way the
// reception makes them, and a view of what the channel saw.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "driverhost.h"
#include "eventcache.h"
#include "testdriver.h"

// Where the build put testdriver.so and the other test libraries.
std::string TestLibDir();

// A scratch folder, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Small cache sizes that keep the tests quick.
EventCacheSettings SmallCache();

// Loads a testdriver channel from DriverDir = TestLibDir() and appends it to
// ChannelList. NULL when the load fails.
ChannelRecord* LoadTestChannel(const std::string& dn, const std::string& arguments,
                               const std::string& driverName = "testdriver");

// A client event the way the reception builds one: component and text1, and
// with `dataSize` > 0 a separate LargeData buffer filled with byte i = i % 251.
// Taken without wait mode; NULL when the cache gives none.
EventRecord* MakeClientEvent(const std::string& component, const std::string& text1,
                             uint32_t dataSize = 0);

// calloc that counts its calls and fails call number FailAt (from 1; 0:
// none), for allocators that tests replace.
struct CountingCalloc {
  static int Calls;
  static int FailAt;
  static void Reset(int failAt) {
    Calls = 0;
    FailAt = failAt;
  }
  static void* Allocate(size_t count, size_t bytes);
};

// Polls `condition` every 5 ms, at most `timeoutMs`. Returns its last value.
bool WaitFor(const std::function<bool()>& condition, unsigned timeoutMs = 10000);

// The core running with a testdriver logging channel logging to log().
class CoreFixture : public ::testing::Test {
 protected:
  void TearDown() override;
  // Starts the cache and queues, loads the logging channel with
  // "log=<log()> " + extraArguments, and starts the threads when asked.
  void StartCore(const std::string& extraArguments = "", bool startThreads = true,
                 EventCacheSettings settings = SmallCache());
  std::string log() const { return scratch_.File("channel.log"); }
  std::vector<TestDriverCall> Events() const {
    return TestDriverCalls(ReadTestDriverLog(log()), "EVENT");
  }
  // Stops the core; expects every block back. Safe to call twice.
  void StopCore();

  ScratchDir scratch_;
  bool running_ = false;
};

// Takes every record of IncomingQueue out of the queue (threads not running).
std::vector<EventRecord*> TakeIncoming();

// A queued server-made event, copied out of its block.
struct RaisedEvent {
  uint32_t id, value1, mimeType, dataSize;
  std::string text1, text2, data;
};

// Every queued event, copied, with its block returned (threads not running).
std::vector<RaisedEvent> TakeRaised();
