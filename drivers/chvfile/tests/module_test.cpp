// The real chvfile.so, loaded through dlopen as tessald loads it, on a real
// directory store: the frame's edge cases with the library's own globals and
// monitor thread, and ProcessEvent entered from two threads at once.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "taudit/driverabi.h"
#include "taudit/osl.h"
#include "taudit/testenv.h"
#include "testevent.h"
#include "teststore.h"

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The library's monitor threads running in this process (by their name).
int Monitors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      n += Read(std::string("/proc/self/task/") + e->d_name + "/comm") == "LogfileMonitor\n";
    }
    closedir(d);
  }
  return n;
}

bool WaitFor(const std::function<bool()>& done, int seconds = 10) {
  for (int i = 0; i < seconds * 20 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return done();
}

class Module : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeScratchFolder("chvfile-module");
    ASSERT_FALSE(root_.empty());
    setenv("TAUDIT_DRIVER_SHUTDOWN_PAUSE_MS", "0", 1);
    store_ = std::make_unique<TestStore>(taudit_test::BinDir() + "/dxbadmin", root_);
    ASSERT_TRUE(store_->Ready());
    ASSERT_EQ(Monitors(), 0);
    library_ = dlopen((taudit_test::LibDir() + "/chvfile.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    init_ = reinterpret_cast<DriverInitEntry>(dlsym(library_, "CHVFILEInit"));
    process_ = reinterpret_cast<DriverProcessEventEntry>(dlsym(library_, "CHVFILEProcessEvent"));
    shutdown_ = reinterpret_cast<DriverShutdownEntry>(dlsym(library_, "CHVFILEShutdown"));
    tgid_ = static_cast<int*>(dlsym(library_, "TGid"));
    ASSERT_TRUE(init_ && process_ && shutdown_ && tgid_);
  }
  void TearDown() override {
    if (library_) dlclose(library_);
    store_.reset();
    RemoveScratchFolder(root_);
  }

  // Inits a channel whose directory is <root>/<name>; returns the handle
  // the driver stored (also after a failed Init) and the result.
  void* Init(const std::string& name, std::vector<std::pair<std::string, std::string>> attributes,
             int* result, std::string* error = nullptr) {
    const std::string dn = TestStore::Name(name);
    store_->Set(dn, "TAuditFile", "TAuditFileLogDir", {root_ + "/" + name});
    for (auto& [attribute, value] : attributes) store_->Set(dn, "TAuditFile", attribute, {value});
    DriverInitBlock block;
    memset(&block, 0, DRIVER_ZEROED_BYTES);
    block.Directory = store_->Context();
    OSLCopyText(block.ChannelDN, dn);
    block.ApplicationDNs = &noApplications_;
    *result = init_(&block);
    if (error) *error = block.ErrorText;
    return block.DriverHandle;
  }
  void* Open(const std::string& name, std::vector<std::pair<std::string, std::string>> attributes = {}) {
    int result = 0;
    std::string error;
    void* handle = Init(name, attributes, &result, &error);
    EXPECT_EQ(result, 1) << error;
    return handle;
  }

  std::string root_;
  std::unique_ptr<TestStore> store_;
  DXBValueStruct noApplications_{};
  void* library_ = nullptr;
  DriverInitEntry init_ = nullptr;
  DriverProcessEventEntry process_ = nullptr;
  DriverShutdownEntry shutdown_ = nullptr;
  int* tgid_ = nullptr;
};

// Two channels share one monitor thread; it survives the first Shutdown and
// goes on serving the other channel; it ends after the last one, which
// returns after its pause.
TEST_F(Module, OneMonitorForTwoChannels) {
  void* a = Open("a");
  EXPECT_EQ(*tgid_, 1);
  EXPECT_TRUE(WaitFor([&] { return Monitors() == 1; }));
  void* b = Open("b", {{"TAuditFileMaxAge", "1"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Monitors(), 1);

  EXPECT_EQ(shutdown_(a), 1);
  EXPECT_EQ(Monitors(), 1);
  // b's max age of 1 second makes the monitor pass every second.
  const std::string old = root_ + "/b/l021217.000";
  std::ofstream(old) << "old";
  timeval times[2] = {{1000, 0}, {1000, 0}};
  utimes(old.c_str(), times);
  EXPECT_TRUE(WaitFor([&] { return access(old.c_str(), F_OK) != 0; }));

  unsetenv("TAUDIT_DRIVER_SHUTDOWN_PAUSE_MS");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(shutdown_(b), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  // The monitor saw the stop flag within about a second of it.
  EXPECT_TRUE(WaitFor([&] { return Monitors() == 0; }, 5));
}

// A failed Init leaves its instance for the Shutdown that follows; the other
// channel and the monitor go on. A library whose every Init failed never
// started a monitor.
TEST_F(Module, FailedInitThenShutdown) {
  int result = -1;
  std::string error;
  mkdir((root_ + "/bad").c_str(), 0700);
  mkdir((root_ + "/bad/log").c_str(), 0700);  // the log cannot be opened as a file
  void* bad = Init("bad", {}, &result, &error);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(error, "fopen() failed");
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(shutdown_(bad), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Monitors(), 0);

  void* good = Open("good", {{"TAuditConfiguration", "raw"}});
  void* bad2 = Init("bad", {}, &result, &error);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(shutdown_(bad2), 1);
  TestEvent t;
  t.header.Flags = EVF_SYNCHRONOUS;
  EXPECT_EQ(process_(t.Build(), good), 1);
  EXPECT_FALSE(Read(root_ + "/good/log").empty());
  EXPECT_EQ(Monitors(), 1);
  EXPECT_EQ(shutdown_(good), 1);
  EXPECT_TRUE(WaitFor([&] { return Monitors() == 0; }, 5));
}

TEST_F(Module, NullHandle) {
  void* a = Open("a");
  EXPECT_EQ(shutdown_(nullptr), 1);
  TestEvent t;
  EXPECT_EQ(process_(t.Build(), nullptr), 0);
  EXPECT_EQ(process_(t.Build(), a), 1);  // the NULL Shutdown changed nothing
  EXPECT_EQ(Monitors(), 1);
  EXPECT_EQ(shutdown_(a), 1);
}

// The storage and the notification thread enter one channel at once, and a
// second channel of the library beside it, while the monitor flushes.
TEST_F(Module, ProcessEventOnTwoThreads) {
  void* logging = Open("logging", {{"TAuditConfiguration", "raw"}, {"TAuditFileMaxSize", "100000"}});
  store_->Set(TestStore::Name("notify"), "TAuditFile", "TAuditConfiguration", {"FlushInterval=1"});
  void* notify = Open("notify");
  TestEvent one, two;
  one.text1 = std::string(200, '1');
  two.text1 = std::string(500, '2');
  two.filterName = "Critical";
  EventRecord* r1 = one.Build();
  EventRecord* r2 = two.Build();
  constexpr int kEach = 3000;
  std::atomic<int> failures{0};
  std::thread storage([&] {
    for (int i = 0; i < kEach; ++i) failures += process_(r1, logging) != 1;
  });
  std::thread notification([&] {
    for (int i = 0; i < kEach; ++i) {
      failures += process_(r2, logging) != 1;
      failures += process_(r2, notify) != 1;
    }
  });
  storage.join();
  notification.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(shutdown_(logging), 1);
  EXPECT_EQ(shutdown_(notify), 1);

  int lines1 = 0, lines2 = 0;
  DIR* d = opendir((root_ + "/logging").c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::istringstream in(Read(root_ + "/logging/" + e->d_name));
    for (std::string line; std::getline(in, line);) {
      ASSERT_EQ(line.back(), '\r');
      size_t fields = std::count(line.begin(), line.end(), ',');
      ASSERT_EQ(fields, 19u) << line.substr(0, 60);
      if (line.find(std::string(200, '1') + ",") != std::string::npos) ++lines1;
      else if (line.find(std::string(500, '2') + ",") != std::string::npos) ++lines2;
      else ADD_FAILURE() << "mixed line: " << line.substr(0, 60);
    }
  }
  closedir(d);
  EXPECT_EQ(lines1, kEach);
  EXPECT_EQ(lines2, kEach);
  int lines = 0;
  d = opendir((root_ + "/notify").c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::istringstream in(Read(root_ + "/notify/" + e->d_name));
    for (std::string line; std::getline(in, line);) ++lines;
  }
  closedir(d);
  EXPECT_EQ(lines, kEach);
}

}  // namespace
