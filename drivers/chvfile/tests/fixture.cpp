// The file channel test fixture (see fixture.h).
#include "fixture.h"

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "taudit/driverframe.h"
#include "taudit/osl.h"
#include "taudit/testenv.h"

std::atomic<time_t> TestNow{kDec17};

void FileTest::SetUp() {
  root_ = MakeScratchFolder("chvfile");
  ASSERT_FALSE(root_.empty());
  setenv("TAUDIT_DRIVER_SHUTDOWN_PAUSE_MS", "0", 1);
  setenv("TZ", "UTC0", 1);
  tzset();
  store_ = std::make_unique<TestStore>(taudit_test::BinDir() + "/dxbadmin", root_);
  ASSERT_TRUE(store_->Ready());
  FileResetLibraryValues();
  TestNow = kDec17;
  FileClock = [] { return TestNow.load(); };
}

void FileTest::TearDown() {
  for (FileChannel* c : open_) FileShutdown(c);
  open_.clear();
  for (char* v : applicationValues_) free(v);
  store_.reset();
  RemoveScratchFolder(root_);
}

FileChannel* FileTest::Open(const std::string& name, Attributes attributes,
                            const std::function<void()>& beforeInit) {
  if (!attributes.count("TAuditFileLogDir")) attributes["TAuditFileLogDir"] = {Dir()};
  const std::string dn = TestStore::Name(name);
  for (const auto& [attribute, values] : attributes) store_->Set(dn, "TAuditFile", attribute, values);
  applicationList_.Values = applicationValues_.data();
  applicationList_.Count = unsigned(applicationValues_.size());
  if (beforeInit) beforeInit();
  DriverInitBlock block;
  memset(&block, 0, sizeof block);
  OSLCopyText(block.ChannelDN, dn);
  block.Directory = store_->Context();
  block.ApplicationDNs = &applicationList_;
  if (FileInit(&block) != 1) {
    error_ = block.ErrorText;
    FileShutdown(static_cast<FileChannel*>(block.DriverHandle));
    return nullptr;
  }
  FileChannel* c = static_cast<FileChannel*>(block.DriverHandle);
  open_.push_back(c);
  return c;
}

void FileTest::Close(FileChannel* c) {
  open_.erase(std::remove(open_.begin(), open_.end(), c), open_.end());
  EXPECT_EQ(FileShutdown(c), 1);
}

void FileTest::Application(const std::string& name,
                           const std::map<std::string, std::vector<std::string>>& schemas) {
  const std::string dn = TestStore::Name(name);
  if (std::none_of(applicationValues_.begin(), applicationValues_.end(),
                   [&](const char* v) { return dn == v; }))
    applicationValues_.push_back(strdup(dn.c_str()));
  for (const auto& [language, lines] : schemas)
    store_->Set(dn, "TAuditLogApp", "TAuditAppSchema" + language, lines);
}

std::string FileTest::Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> FileTest::Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
    lines.push_back(text.substr(start, lf + 1 - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::vector<std::string> FileTest::Files() const {
  std::vector<std::string> names;
  if (DIR* d = opendir(Dir().c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void FileTest::Touch(const std::string& path, const std::string& content, time_t mtime) {
  std::ofstream(path, std::ios::binary) << content;
  timeval times[2] = {{mtime, 0}, {mtime, 0}};
  utimes(path.c_str(), times);
}

TestEvent PlainEvent() {
  TestEvent t;
  t.component = "Tessal Audit\\Engine";
  t.header.EventID = 0x10001;
  t.header.Severity = 7;
  t.header.ClientTimestamp = uint32_t(kDec17);
  t.serverTimestamp = uint32_t(kDec17) + 1;
  t.sourceIP = 0x0A010203;
  return t;
}
