// A file channel's configuration, its Init failures and the library-wide
// intervals that channels lower.
#include <stdlib.h>
#include <sys/stat.h>

#include "fixture.h"
#include "taudit/driveralloc.h"
#include "taudit/driverframe.h"

namespace {

TEST_F(FileTest, DefaultsAndAttributes) {
  FileChannel* c = Open("File");
  ASSERT_NE(c, nullptr) << error_;
  EXPECT_EQ(c->maxSize, 1048576u);
  EXPECT_EQ(c->maxAge, 86400u);
  EXPECT_EQ(c->translate, 1);
  EXPECT_STREQ(c->language, "EN");
  EXPECT_EQ(c->path, Dir() + "/log");

  FileChannel* d = Open("Other", {{"TAuditFileLogDir", {root_ + "/other"}},
                                  {"TAuditFileMaxSize", {"100", "200"}},
                                  {"TAuditFileMaxAge", {"0"}},
                                  {"TAuditLanguage", {"fr"}},
                                  {"TAuditConfiguration", {"RAW", "unknown"}}});
  ASSERT_NE(d, nullptr) << error_;
  EXPECT_EQ(d->maxSize, 100u);
  EXPECT_EQ(d->maxAge, 86400u);  // 0 gives the default
  EXPECT_EQ(d->translate, 0);
  EXPECT_STREQ(d->language, "fr");  // taken as it stands

  FileChannel* e = Open("Last", {{"TAuditFileLogDir", {root_ + "/last"}},
                                 {"TAuditConfiguration", {"raw", "Translate"}}});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->translate, 1);  // the last of them counts
}

TEST_F(FileTest, FlushIntervalIsLoweredLibraryWide) {
  ASSERT_NE(Open("A", {{"TAuditFileLogDir", {root_ + "/a"}}, {"TAuditConfiguration", {"FlushInterval=60"}}}), nullptr);
  EXPECT_EQ(LogFileFlushInterval.load(), 60u);
  ASSERT_NE(Open("B", {{"TAuditFileLogDir", {root_ + "/b"}}, {"TAuditConfiguration", {"flushinterval=600"}}}), nullptr);
  EXPECT_EQ(LogFileFlushInterval.load(), 59u);
  ASSERT_NE(Open("C", {{"TAuditFileLogDir", {root_ + "/c"}}, {"TAuditConfiguration", {"FlushInterval=0"}}}), nullptr);
  EXPECT_EQ(LogFileFlushInterval.load(), 4294967295u);
}

TEST_F(FileTest, MaxAgeLowersExpiryInterval) {
  ASSERT_NE(Open("A", {{"TAuditFileLogDir", {root_ + "/a"}}, {"TAuditFileMaxAge", {"3600"}}}), nullptr);
  EXPECT_EQ(LogfileMonitorInterval.load(), 1800u);
  ASSERT_NE(Open("B", {{"TAuditFileLogDir", {root_ + "/b"}}, {"TAuditFileMaxAge", {"86400"}}}), nullptr);
  EXPECT_EQ(LogfileMonitorInterval.load(), 1800u);
}

TEST_F(FileTest, DirectoryIsCreatedComponentByComponent) {
  umask(0);
  std::string dir = root_ + "/var/opt/brennick/taudit/logs";
  FileChannel* c = Open("File", {{"TAuditFileLogDir", {dir}}});
  ASSERT_NE(c, nullptr) << error_;
  for (std::string d = dir; d != root_; d = d.substr(0, d.rfind('/'))) {
    struct stat s;
    ASSERT_EQ(stat(d.c_str(), &s), 0) << d;
    EXPECT_EQ(s.st_mode & 0777, 0760u) << d;
  }
  struct stat log;
  ASSERT_EQ(stat((dir + "/log").c_str(), &log), 0);
  EXPECT_EQ(log.st_mode & 0777, 0600u);
  umask(022);
}

TEST_F(FileTest, BackslashSeparatorsBecomeSlashes) {
  char path[256];
  snprintf(path, sizeof path, "%s\\x\\y", root_.c_str());
  // The root holds "/" separators, so only the first backslash is searched
  // after the last "/".
  FileMakeLogPath(path);
  EXPECT_EQ(std::string(path), root_ + "/x/y");
  struct stat s;
  EXPECT_EQ(stat((root_ + "/x/y").c_str(), &s), 0);
}

struct InitFailure {
  const char* name;
  std::function<void(FileTest&, Attributes&)> arrange;
  const char* error;
  bool noValueLists = false;  // the directory library cannot make value lists
};

class InitFailures : public FileTest, public ::testing::WithParamInterface<InitFailure> {};

// Each failure leaves its text, and the Shutdown that follows releases the
// instance (AddressSanitizer checks that nothing leaks).
TEST_P(InitFailures, ReportTheirText) {
  Attributes attributes;
  if (GetParam().arrange) GetParam().arrange(*this, attributes);
  EXPECT_EQ(Open("File", attributes,
                 [&] {
                   if (GetParam().noValueLists) store_->FailValueLists();
                 }),
            nullptr);
  DriverAllocate = malloc;
  DriverReallocate = realloc;
  EXPECT_EQ(error_, GetParam().error);
}

const InitFailure kInitFailures[] = {
    {"NoInstance", [](FileTest&, Attributes&) { DriverAllocate = [](size_t) -> void* { return nullptr; }; },
     "Out of memory"},
    {"NoValueList", nullptr, "Could not read configuration", true},
    {"DirectoryTooLong",
     [](FileTest&, Attributes& a) { a["TAuditFileLogDir"] = {"/tmp/" + std::string(4085, 'd')}; },
     "Could not read configuration"},
    {"LogCannotOpen", [](FileTest&, Attributes& a) { a["TAuditFileLogDir"] = {"/proc/nonexistent/logs"}; },
     "fopen() failed"},
    {"NoTable",
     [](FileTest&, Attributes&) {
       static int calls;
       calls = 0;
       // The instance, then the language table's bookkeeping.
       DriverAllocate = [](size_t n) -> void* { return ++calls == 1 ? malloc(n) : nullptr; };
     },
     "Could not allocate memory for Log Schema"},
};

INSTANTIATE_TEST_SUITE_P(Init, InitFailures, ::testing::ValuesIn(kInitFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// A table that cannot grow leaves the channels already registered intact.
TEST_F(FileTest, RegistrationFailureKeepsTheTable) {
  FileChannel* first = Open("A", {{"TAuditFileLogDir", {root_ + "/a"}}});
  ASSERT_NE(first, nullptr);
  int count = DriverObjectCount;
  DriverReallocate = [](void*, size_t) -> void* { return nullptr; };
  EXPECT_EQ(Open("B", {{"TAuditFileLogDir", {root_ + "/b"}}, {"TAuditConfiguration", {"raw"}}}), nullptr);
  DriverReallocate = realloc;
  EXPECT_EQ(error_, "Out of memory");
  {
    std::lock_guard<std::mutex> hold(DriverObjectsLock);
    ASSERT_EQ(DriverObjectCount, count);
    EXPECT_EQ(DriverObjects[count - 1], first);
  }
  EXPECT_EQ(LogExiting.load(), 0);
  TestEvent t = PlainEvent();
  EXPECT_EQ(FileProcessEvent(t.Build(), first), 1);
}

TEST_F(FileTest, NullArguments) {
  TestEvent t = PlainEvent();
  EXPECT_EQ(FileProcessEvent(t.Build(), nullptr), 0);
  EXPECT_EQ(FileShutdown(nullptr), 1);
}

}  // namespace
