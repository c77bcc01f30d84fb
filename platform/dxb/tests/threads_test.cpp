// One logged-in context used from many threads at once, each with lists of
// its own, as tessald's connection, storage and notification threads use it.
// Run once under ThreadSanitizer as well (a build with
// -DTAUDIT_SANITIZE=thread).
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testsupport.h"

namespace dxbtest {
namespace {

using Strings = std::vector<std::string>;

TEST_F(DirectoryTest, EightThreadsReadThroughOneContext) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 150;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      DXBValueStruct* l = DXBCreateValueStruct(logger_, nullptr);
      DXBValueStruct* names = l ? DXBShareContext(l) : nullptr;
      DXBEnumStruct* e = names ? DXBCreateEnumStruct(names) : nullptr;
      if (!e) {
        ++wrong;
        return;
      }
      for (int i = 0; i < kRounds; ++i) {
        if (DXBRead(kLogger, "TAuditConfiguration", l) != 2 ||
            Values(l) != Strings{"ServerPort:300", "Secure:"})
          ++wrong;
        if (DXBReadDN(kServer, "TAuditLoggingServer", l) != 1 || Values(l) != Strings{kLogger})
          ++wrong;
        if (DXBEnumerateObjects(kServices, nullptr, 0, names) != 2) ++wrong;
        const char* first = DXBEnumerateObjectsEx(kChannels, nullptr, 0, nullptr, e, names);
        if (!first || std::string(first) != kFileChannel) ++wrong;
        if (DXBEnumerateObjectsEx(kChannels, nullptr, 0, nullptr, e, names)) ++wrong;
        DXBDestroyEnumStruct(e, names);
        e = DXBCreateEnumStruct(names);
        if (!DXBIsObject(kFileChannel, l) || DXBRead(kPrivate, "Description", l) != 0) ++wrong;
      }
      DXBDestroyEnumStruct(e, names);
      DXBDestroyValueStruct(names);
      DXBDestroyValueStruct(l);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// This process's descriptors on `path`.
int DescriptorsOn(const std::string& path) {
  char wanted[PATH_MAX];
  if (!realpath(path.c_str(), wanted)) return -1;
  int n = 0;
  DIR* fds = opendir("/proc/self/fd");
  while (dirent* entry = fds ? readdir(fds) : nullptr) {
    char target[PATH_MAX];
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    n += std::string(target) == wanted;
  }
  if (fds) closedir(fds);
  return n;
}

// Far more calls at once than the library keeps connections: calls wait for
// a pooled connection instead of opening their own, so that no descriptors
// stay behind (SQLite keeps those of connections closed while the process
// holds a lock on the file), and the count stays at the pool's size however
// often the burst comes.
TEST_F(DirectoryTest, ABurstOfCallsLeavesNoDescriptorsBehind) {
  constexpr int kThreads = 64, kRounds = 20, kPoolSize = 16;
  std::atomic<int> wrong{0};
  auto burst = [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        DXBValueStruct* l = DXBCreateValueStruct(logger_, nullptr);
        for (int i = 0; l && i < kRounds; ++i)
          if (DXBRead(kLogger, "TAuditConfiguration", l) != 2) ++wrong;
        if (!l) ++wrong;
        DXBDestroyValueStruct(l);
      });
    for (std::thread& t : threads) t.join();
  };
  burst();
  int after = DescriptorsOn(store_);
  EXPECT_GE(after, 1);
  EXPECT_LE(after, kPoolSize);
  burst();
  EXPECT_LE(DescriptorsOn(store_), after);
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(DirectoryTest, ReadersSeeWholeWritesOnly) {
  const Strings first{"a1", "a2", "a3"}, second{"b1", "b2"};
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread writer([&] {
    DXBValueStruct* w = DXBCreateValueStruct(admin_, nullptr);
    for (int i = 0; i < 200; ++i) {
      DXBFreeValues(w);
      for (const std::string& v : (i % 2 ? second : first)) DXBAddValue(v.c_str(), w);
      if (!DXBWrite(kLogger, "TAuditConfiguration", w)) ++torn;
    }
    DXBDestroyValueStruct(w);
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 7; ++t) {
    readers.emplace_back([&] {
      DXBValueStruct* r = DXBCreateValueStruct(logger_, nullptr);
      while (!stop) {
        DXBRead(kLogger, "TAuditConfiguration", r);
        Strings seen = Values(r);
        if (seen != first && seen != second && seen != Strings{"ServerPort:300", "Secure:"}) ++torn;
        ++reads;
      }
      DXBDestroyValueStruct(r);
    });
  }
  writer.join();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

TEST_F(DirectoryTest, ContextsAndListsComeAndGoOnManyThreads) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Half the threads log in themselves, the others share one context
        // whose lists outlive nothing they need.
        DXBContext own = (t % 2) ? DXBAuthenticate("TEST", kLogger, kLoggerPassword) : nullptr;
        DXBContext c = own ? own : logger_;
        DXBValueStruct* l = DXBCreateValueStruct(c, kServices);
        DXBValueStruct* s = l ? DXBShareContext(l) : nullptr;
        if (!s || DXBRead("Srv1 Logging Server", "TAuditIdentifier", s) != 1) ++wrong;
        if (own) DXBRelease(own);
        DXBDestroyValueStruct(s);
        DXBDestroyValueStruct(l);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace dxbtest
