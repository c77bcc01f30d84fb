// Java channels on the real VM with the test classes (compiled into
// JAVA_TEST_CLASSES, the class folder of these tests): what the class
// receives, the VM shared by channels and found again, classes that throw
// or lack a method, the Init argument's characters, and the threads that
// call the class.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>
#include <memory>
#include <sstream>

#include "chvjava.h"
#include "taudit/osl.h"
#include "taudit/testenv.h"
#include "testevent.h"
#include "teststore.h"

namespace {

// Runs channels through JavaInit, JavaProcessEvent and JavaShutdown on a real VM, and judges them
// by what the test classes write. The recording class appends INIT, EVENT and SHUTDOWN lines to
// the file out_, which Lines, Words and FromHex take apart again. Open builds a channel object in
// the store and inits it; channels still open at the end are shut down in TearDown. The VM and its
// user count are process-wide state, so each test has to give back the channels it opened.
// OnThread supplies threads of a chosen stack size for the tests that depend on it.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Two digits make one byte; an odd digit at the end is ignored.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The words of an EVENT line: thread id, thread identity, capacity, bytes.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Runs body on a thread with a stack of `bytes`; with exact, a stack of its
// own of exactly that size (the C library may hand a new thread a larger
// cached one). A thread the VM attaches must not have an exact stack: the VM
// protects guard pages in it.
void OnThread(size_t bytes, const std::function<void()>& body, bool exact = false) {
  // The spare page leaves room to round the start up to a page boundary and still have the full
  // size behind it.
  std::vector<uint8_t> stack(exact ? bytes + 4096 : 0);
  uintptr_t base = (reinterpret_cast<uintptr_t>(stack.data()) + 4095) & ~uintptr_t(4095);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  if (exact)
    pthread_attr_setstack(&attributes, reinterpret_cast<void*>(base), bytes);
  else
    pthread_attr_setstacksize(&attributes, bytes);
  pthread_t thread;
  // Without captures the lambda converts to the plain function pointer pthread_create needs; the
  // body travels as the argument. Passing its address is enough because the join below keeps the
  // caller's object alive.
  auto run = [](void* f) -> void* {
    (*static_cast<const std::function<void()>*>(f))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&body)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

class VM : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeScratchFolder("chvjava-vm");
    ASSERT_FALSE(root_.empty());
    // The pause is forced to 0, while the two settings after it keep a value already present in
    // the environment.
    setenv("TAUDIT_DRIVER_SHUTDOWN_PAUSE_MS", "0", 1);
    setenv("TAUDIT_JAVA_CLASS_DIR", JAVA_TEST_CLASSES, 0);
    // A VM that crashes writes its report beside the build, not into the sources.
    setenv("JAVA_TOOL_OPTIONS", "-XX:ErrorFile=" JAVA_TEST_ERROR_FILES "/hs_err_%p.log", 0);
    store_ = std::make_unique<TestStore>(taudit_test::BinDir() + "/dxbadmin", root_);
    ASSERT_TRUE(store_->Ready());
    out_ = root_ + "/calls";
  }
  void TearDown() override {
    // Channels go before the store and the folder, since a class may still write its SHUTDOWN line
    // there.
    for (JavaChannel* c : open_) JavaShutdown(c);
    store_.reset();
    RemoveScratchFolder(root_);
  }
  // Inits a channel of class `driver` (none when empty) with these
  // configuration values; NULL on failure, with the error text in error_.
  JavaChannel* Open(const std::string& name, const std::string& driver, std::vector<std::string> configuration = {},
                    DriverInitBlock* result = nullptr) {
    std::string dn = TestStore::Name(name);
    store_->Set(dn, "TAuditFile", "TAuditDisabled", {"0"});
    if (!driver.empty()) store_->Set(dn, "TAuditFile", "TAuditJavaDriver", {driver});
    if (!configuration.empty()) store_->Set(dn, "TAuditFile", "TAuditConfiguration", configuration);
    DriverInitBlock block;
    memset(&block, 0, sizeof block);
    OSLCopyText(block.ChannelDN, dn);
    block.Directory = store_->Context();
    int ok = JavaInit(&block);
    if (result) *result = block;
    // The handle is taken even when Init failed, because the instance it made still has to be shut
    // down.
    JavaChannel* c = static_cast<JavaChannel*>(block.DriverHandle);
    if (ok != 1) {
      error_ = block.ErrorText;
      // Shutdown is expected to succeed after a failed Init too, which keeps the VM's user count
      // right for the next channel.
      EXPECT_EQ(JavaShutdown(c), 1);
      return nullptr;
    }
    open_.push_back(c);
    return c;
  }
  void Close(JavaChannel* c) {
    // Taken off the list first, so that TearDown does not shut the channel down a second time.
    open_.erase(std::remove(open_.begin(), open_.end(), c), open_.end());
    EXPECT_EQ(JavaShutdown(c), 1);
  }
  JavaChannel* Recorder(const std::string& name = "Recorder") {
    return Open(name, "com.example.Driver", {"out=" + out_});
  }
  std::vector<std::string> Events() {
    std::vector<std::string> events;
    // Only EVENT lines count, with the 6 characters of the prefix cut off, so word 0 is the thread
    // id.
    for (const std::string& l : Lines(out_))
      if (l.rfind("EVENT ", 0) == 0) events.push_back(l.substr(6));
    return events;
  }

  std::string root_, out_, error_;
  std::unique_ptr<TestStore> store_;
  std::vector<JavaChannel*> open_;
};

TEST_F(VM, TheClassGetsTheImageOfTheRecordAndItsLifeCycle) {
  DriverInitBlock block;
  JavaChannel* c = Open("Recorder", "com.example.Driver", {"out=" + out_, "MaxBigDataSize=100000"}, &block);
  ASSERT_NE(c, nullptr) << error_;
  EXPECT_EQ(block.Capabilities & DRIVER_CAP_MAX_DATA_SIZE, DRIVER_CAP_MAX_DATA_SIZE);
  EXPECT_EQ(block.MaxDataSize, 100000u);
  TestEvent t;
  t.component = "Comp";
  t.text1 = "first";
  t.data = std::vector<uint8_t>{9, 8, 7};
  t.header.ClientTimestamp = 0x01020304;
  EventRecord* e = t.Build();
  // A copy of the whole record, to show below that the call leaves the caller's record untouched.
  std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(e), reinterpret_cast<uint8_t*>(e + 1));
  ASSERT_EQ(JavaProcessEvent(e, c), 1);
  EXPECT_EQ(memcmp(before.data(), e, sizeof *e), 0);
  // The SHUTDOWN line is written by this call, so the file can only be read afterwards.
  Close(c);

  std::vector<std::string> lines = Lines(out_);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("INIT out=" + out_ + " |", 0), 0u) << lines[0];
  std::vector<std::string> w = Words(lines[1].substr(6));
  ASSERT_EQ(w.size(), 4u);
  // The capacity the class sees is the image size: 5144 bytes of record and 12 pointer words of 4
  // bytes.
  EXPECT_EQ(w[2], "5192");
  uint8_t image[JAVA_IMAGE_BYTES];
  JavaBuildImage(e, image);
  EXPECT_EQ(FromHex(w[3]), std::vector<uint8_t>(image, image + sizeof image));
  EXPECT_EQ(lines[2], "SHUTDOWN Shutdown");
}

TEST_F(VM, ChannelsShareOneVMThatALaterInitFindsAgain) {
  JavaChannel* a = Recorder("A");
  ASSERT_NE(a, nullptr) << error_;
  JavaChannel* b = Open("B", "com.example.Refuser");
  ASSERT_NE(b, nullptr) << error_;
  // Kept for comparison, because the global is cleared when the last user leaves.
  JavaVM* vm = LibraryVM;
  EXPECT_EQ(a->vm, vm);
  EXPECT_EQ(b->vm, vm);
  EXPECT_EQ(LibraryVMUsers, 2);
  Close(a);
  EXPECT_EQ(LibraryVMUsers, 1);
  EXPECT_EQ(LibraryVM, vm);
  Close(b);  // its class's Shutdown throws: described only
  EXPECT_EQ(LibraryVMUsers, 0);
  // The library forgets the VM at zero users, yet the next channel gets the same pointer: the VM
  // itself lives on and is found again, not created anew.
  EXPECT_EQ(LibraryVM, nullptr);
  JavaChannel* c = Recorder("C");
  ASSERT_NE(c, nullptr) << error_;
  EXPECT_EQ(c->vm, vm);
  EXPECT_EQ(LibraryVMUsers, 1);
}

TEST_F(VM, AnEventTheClassRefusesFailsAloneWithItsMessage) {
  JavaChannel* c = Open("Refuser", "com.example.Refuser");
  ASSERT_NE(c, nullptr) << error_;
  // The refused value 7 stands between accepted ones, so an exception left pending by one event
  // would show up in the next.
  for (uint32_t value : {1u, 7u, 2u, 7u, 3u}) {
    TestEvent t;
    t.header.Value1 = value;
    testing::internal::CaptureStdout();
    int result = JavaProcessEvent(t.Build(), c);
    std::string lines = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, value == 7 ? 0 : 1) << value;
    EXPECT_EQ(lines, value == 7 ? "CHVJAVA: refused by the class\r\n" : "") << value;
  }
}

TEST_F(VM, InitFailuresSayWhyAndTheNextChannelStarts) {
  struct Case {
    const char* driver;
    const char* error;
  } cases[] = {
      {"com.example.BadInit", "Exception in init method of main class,aborting: no such setting: x"},
      {"com.example.Missing", "Could not find main class,aborting"},
      {"com.example.NoInit", "Could not initialize main class,aborting"},
      {"", "Could not find main class,aborting"},
  };
  // This channel stays open through the whole loop, which is why the user count must come back to
  // 1 after every failure.
  ASSERT_NE(Recorder(), nullptr) << error_;
  int n = 0;
  for (const Case& k : cases) {
    testing::internal::CaptureStdout();
    // The counter gives every case its own channel object: Broken0 is followed by Next1, then
    // Broken1 by Next2.
    EXPECT_EQ(Open("Broken" + std::to_string(n++), k.driver, {"x"}), nullptr) << k.driver;
    std::string lines = testing::internal::GetCapturedStdout();
    EXPECT_EQ(error_, k.error) << k.driver;
    // Only the throwing class differs between the two outputs: ErrorText holds the prefix and the
    // exception's message, while the printed line is looked up by the message alone. The other
    // cases print the text of ErrorText.
    EXPECT_NE(lines.find(std::string("CHVJAVA: ") + (strncmp(k.error, "Exc", 3) ? k.error : "no such setting: x")),
              std::string::npos)
        << lines;
    EXPECT_EQ(LibraryVMUsers, 1) << k.driver;
    JavaChannel* next = Open("Next" + std::to_string(n), "com.example.Packed");  // from packed.jar
    ASSERT_NE(next, nullptr) << error_;
    Close(next);
  }
}

TEST_F(VM, TheInitArgumentReachesJavaAsItsCharacters) {
  // ü, a character beyond U+FFFF, and a byte that is no UTF-8.
  ASSERT_NE(Open("Recorder", "com.example.Driver", {"out=" + out_ + " \xC3\xBC\xF0\x9F\x98\x80\xFF"}), nullptr)
      << error_;
  std::vector<std::string> lines = Lines(out_);
  ASSERT_FALSE(lines.empty());
  // The blank is 20, C3 BC decodes to fc, F0 9F 98 80 to 1f600, and the lone FF becomes fffd. The
  // fourth-plane-free spelling 1f600 shows that the surrogate pair arrived as one character.
  const std::string tail = " 20 fc 1f600 fffd";
  // Without this check a shorter line would make the subtraction below wrap around.
  ASSERT_GE(lines[0].size(), tail.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail) << lines[0];
}

TEST_F(VM, AThreadStaysAttachedAcrossItsEventsAndASmallStackIsRefused) {
  JavaChannel* c = Recorder();
  ASSERT_NE(c, nullptr) << error_;
  auto three = [&] {
    for (int i = 0; i < 3; ++i) {
      TestEvent t;
      EXPECT_EQ(JavaProcessEvent(t.Build(), c), 1);
    }
  };
  OnThread(1 << 20, three);
  OnThread(1 << 20, three);
  std::vector<std::string> events = Events();
  ASSERT_EQ(events.size(), 6u);
  // The identity in word 1 stays the same within a thread; attaching anew for each event would
  // give it a new Java thread object.
  for (int i = 1; i < 3; ++i) EXPECT_EQ(Words(events[i])[1], Words(events[0])[1]);
  for (int i = 4; i < 6; ++i) EXPECT_EQ(Words(events[i])[1], Words(events[3])[1]);
  // The second thread gets an id of its own, although the first had already ended when it started.
  EXPECT_NE(Words(events[3])[0], Words(events[0])[0]);

  std::string lines;
  // The stack must be exact here: a cached one from the 1 MiB threads above could be handed out
  // and the attach would succeed. Since the attach is refused, the VM puts no guard pages into it.
  OnThread(256 * 1024, [&] {
    TestEvent t;
    testing::internal::CaptureStdout();
    EXPECT_EQ(JavaProcessEvent(t.Build(), c), 0);
    lines = testing::internal::GetCapturedStdout();
  }, true);
  EXPECT_NE(lines.find("CHVJAVA: Attach failed\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("stack of 262144 bytes"), std::string::npos) << lines;
  // Still the 6 events from before, so the refused one never reached the class.
  EXPECT_EQ(Events().size(), 6u);
}

TEST_F(VM, TwoThreadsCallTheClassAtOnce) {
  JavaChannel* c = Recorder();
  ASSERT_NE(c, nullptr) << error_;
  auto many = [&] {
    for (int i = 0; i < 200; ++i) {
      TestEvent t;
      EXPECT_EQ(JavaProcessEvent(t.Build(), c), 1);
    }
  };
  // OnThread waits for its thread, so each call needs an outer thread for the two to overlap.
  std::thread storage([&] { OnThread(1 << 20, many); });
  std::thread notification([&] { OnThread(1 << 20, many); });
  storage.join();
  notification.join();
  // Two threads with 200 events each; a lost line, or one torn at its prefix, would change the
  // count.
  EXPECT_EQ(Events().size(), 400u);
}

TEST_F(VM, AChannelWithoutAVMTakesEveryEvent) {
  // A zeroed channel has no VM. Both it and a NULL handle report success, so an event without a
  // class to call does not count as failed.
  JavaChannel idle{};
  TestEvent t;
  EXPECT_EQ(JavaProcessEvent(t.Build(), &idle), 1);
  EXPECT_EQ(JavaProcessEvent(t.Build(), nullptr), 1);
}

}  // namespace
