// The real chvsyslg.so, loaded with dlopen as tessald loads it, on a scratch
// directory store, inside the test's private network namespace; datagrams
// are caught on 127.0.0.1:514 by the test's own socket or by rsyslogd.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "taudit/driverabi.h"
#include "taudit/osl.h"
#include "taudit/testenv.h"
#include "testevent.h"
#include "teststore.h"
#include "udpcapture.h"

using Attributes = std::map<std::string, std::vector<std::string>>;

// Open descriptors of this process.
inline int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// "Mmm dd hh:mm:ss" of a time in the process's zone.
inline std::string HeaderTime(time_t when) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  tm t;
  localtime_r(&when, &t);
  char text[32];
  snprintf(text, sizeof text, "%s %2d %02d:%02d:%02d", months[t.tm_mon], t.tm_mday, t.tm_hour, t.tm_min,
           t.tm_sec);
  return text;
}

// A plain event: 0x10001, severity 7, from 10.1.2.3, client time
// 2002-12-17 10:11:16 UTC.
inline TestEvent PlainEvent() {
  TestEvent t;
  t.component = "Tessal Audit\\Engine";
  t.header.EventID = 0x10001;
  t.header.Severity = 7;
  t.header.ClientTimestamp = 1040119876;
  t.serverTimestamp = 1040119877;
  t.sourceIP = 0x0A010203;
  return t;
}

class SyslogModule : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeScratchFolder("chvsyslg");
    ASSERT_FALSE(root_.empty());
    setenv("TAUDIT_DRIVER_SHUTDOWN_PAUSE_MS", "0", 1);
    setenv("TZ", "UTC0", 1);
    tzset();
    store_ = std::make_unique<TestStore>(taudit_test::BinDir() + "/dxbadmin", root_);
    ASSERT_TRUE(store_->Ready());
    library_ = dlopen((taudit_test::LibDir() + "/chvsyslg.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    init_ = reinterpret_cast<DriverInitEntry>(dlsym(library_, "CHVSYSLGInit"));
    process_ = reinterpret_cast<DriverProcessEventEntry>(dlsym(library_, "CHVSYSLGProcessEvent"));
    shutdown_ = reinterpret_cast<DriverShutdownEntry>(dlsym(library_, "CHVSYSLGShutdown"));
    ASSERT_TRUE(init_ && process_ && shutdown_);
  }
  void TearDown() override {
    for (void* h : open_) shutdown_(h);
    if (library_) dlclose(library_);
    for (char* v : applicationValues_) free(v);
    store_.reset();
    RemoveScratchFolder(root_);
  }

  // Inits a channel object with these attributes (TAuditSyslogTarget
  // 127.0.0.1 unless given; an attribute with no values is left out); the handle the driver stored, also after a
  // failed Init, with the result and the error text.
  void* Init(const std::string& name, Attributes attributes, int* result, std::string* error) {
    if (!attributes.count("TAuditSyslogTarget")) attributes["TAuditSyslogTarget"] = {"127.0.0.1"};
    const std::string dn = TestStore::Name(name);
    for (const auto& [attribute, values] : attributes)
      if (!values.empty()) store_->Set(dn, "TAuditSyslog", attribute, values);
    applicationList_.Values = applicationValues_.data();
    applicationList_.Count = unsigned(applicationValues_.size());
    DriverInitBlock block;
    memset(&block, 0, sizeof block);
    block.Directory = store_->Context();
    OSLCopyText(block.ChannelDN, dn);
    block.ApplicationDNs = &applicationList_;
    *result = init_(&block);
    *error = block.ErrorText;
    return block.DriverHandle;
  }
  // A channel that must start; closed by TearDown unless Close closes it.
  void* Open(const std::string& name, Attributes attributes = {}) {
    int result = 0;
    std::string error;
    void* handle = Init(name, attributes, &result, &error);
    EXPECT_EQ(result, 1) << error;
    if (result == 1) open_.push_back(handle);
    return result == 1 ? handle : nullptr;
  }
  void Close(void* handle) {
    open_.erase(std::remove(open_.begin(), open_.end(), handle), open_.end());
    EXPECT_EQ(shutdown_(handle), 1);
  }
  // Schema lines of an application object, per language suffix.
  void Application(const std::string& name, const std::map<std::string, std::vector<std::string>>& schemas) {
    const std::string dn = TestStore::Name(name);
    applicationValues_.push_back(strdup(dn.c_str()));
    for (const auto& [language, lines] : schemas) store_->Set(dn, "TAuditLogApp", "TAuditAppSchema" + language, lines);
  }

  // Sends the event and takes its datagram from the capture; the header
  // time is replaced by "TIME" once it is found to be the time of sending.
  std::string Send(void* channel, TestEvent& event, UdpCapture& capture, int expectResult = 1) {
    time_t before = time(nullptr);
    EXPECT_EQ(process_(event.Build(), channel), expectResult);
    time_t after = time(nullptr);
    std::optional<std::string> datagram = capture.Next();
    if (!datagram) {
      ADD_FAILURE() << "no datagram";
      return "";
    }
    size_t close = datagram->find('>');
    if (close == std::string::npos || datagram->size() < close + 16) return *datagram;
    std::string stamp = datagram->substr(close + 1, 15);
    bool now = false;
    for (time_t t = before; t <= after && !now; ++t) now = stamp == HeaderTime(t);
    EXPECT_TRUE(now) << stamp;
    return datagram->substr(0, close + 1) + "TIME" + datagram->substr(close + 16);
  }

  std::string root_;
  std::unique_ptr<TestStore> store_;
  void* library_ = nullptr;
  DriverInitEntry init_ = nullptr;
  DriverProcessEventEntry process_ = nullptr;
  DriverShutdownEntry shutdown_ = nullptr;
  std::vector<void*> open_;
  std::vector<char*> applicationValues_;
  DXBValueStruct applicationList_{};
};
