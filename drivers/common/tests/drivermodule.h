// A real driver library (chvsyslg.so, chvsnmp.so, ...), loaded with dlopen as
// tessald loads it (or, for the unit tests of a driver's core library, the
// core's own entry points), on a scratch directory store, with channel
// objects of the driver's class and application objects with schema lines.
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

class DriverModuleTest : public ::testing::Test {
 protected:
  // library: the base name ("chvsyslg"); className: the channel objects'
  // class; target: the attribute that names the receiver (127.0.0.1 unless
  // a test gives it).
  DriverModuleTest(std::string library, std::string className, std::string target)
      : name_(std::move(library)), class_(std::move(className)), target_(std::move(target)) {}

  void SetUp() override {
    root_ = MakeScratchFolder(name_);
    ASSERT_FALSE(root_.empty());
    setenv("TAUDIT_DRIVER_SHUTDOWN_PAUSE_MS", "0", 1);
    setenv("TZ", "UTC0", 1);
    tzset();
    store_ = std::make_unique<TestStore>(taudit_test::BinDir() + "/dxbadmin", root_);
    ASSERT_TRUE(store_->Ready());
    if (core_) return;
    library_ = dlopen((taudit_test::LibDir() + "/" + name_ + ".so").c_str(), RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    std::string prefix = name_;
    std::transform(prefix.begin(), prefix.end(), prefix.begin(), ::toupper);
    init_ = reinterpret_cast<DriverInitEntry>(dlsym(library_, (prefix + "Init").c_str()));
    process_ = reinterpret_cast<DriverProcessEventEntry>(dlsym(library_, (prefix + "ProcessEvent").c_str()));
    shutdown_ = reinterpret_cast<DriverShutdownEntry>(dlsym(library_, (prefix + "Shutdown").c_str()));
    ASSERT_TRUE(init_ && process_ && shutdown_);
  }
  // For tests of a driver's core library: its own Init, ProcessEvent and
  // Shutdown instead of the loaded library's (called from the constructor).
  void UseCoreEntries(DriverInitEntry init, DriverProcessEventEntry process, DriverShutdownEntry shutdown) {
    core_ = true;
    init_ = init;
    process_ = process;
    shutdown_ = shutdown;
  }

  void TearDown() override {
    for (void* h : open_) shutdown_(h);
    if (library_) dlclose(library_);
    for (char* v : applicationValues_) free(v);
    store_.reset();
    RemoveScratchFolder(root_);
  }

  // Inits a channel object with these attributes (the target 127.0.0.1
  // unless given; an attribute with no values is left out); the handle the driver stored, also after a
  // failed Init, with the result and the error text.
  void* Init(const std::string& name, Attributes attributes, int* result, std::string* error) {
    if (!attributes.count(target_)) attributes[target_] = {"127.0.0.1"};
    const std::string dn = TestStore::Name(name);
    for (const auto& [attribute, values] : attributes)
      if (!values.empty()) store_->Set(dn, class_, attribute, values);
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

  std::string name_, class_, target_;
  bool core_ = false;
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
