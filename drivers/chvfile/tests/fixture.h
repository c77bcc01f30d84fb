// A file channel under test: a scratch directory, channel and application
// objects in the directory, Init through the driver's own code, an injected
// clock, and helpers to read what the channel wrote.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chvfile.h"
#include "dxb.h"
#include "testevent.h"
#include "teststore.h"

// 2002-12-17 10:11:16 UTC
constexpr time_t kDec17 = 1040119876;
constexpr time_t kDec18Midnight = 1040169600;

extern std::atomic<time_t> TestNow;

using Attributes = std::map<std::string, std::vector<std::string>>;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Inits a channel object (in the organization) with these attributes; the
  // log directory defaults to <root>/logs. NULL on failure, with the error
  // text in error_.
  FileChannel* Open(const std::string& name, Attributes attributes = {},
                    const std::function<void()>& beforeInit = nullptr);
  void Close(FileChannel* channel);
  // Schema lines of an application object, per language suffix.
  void Application(const std::string& name, const std::map<std::string, std::vector<std::string>>& schemas);

  std::string Dir() const { return root_ + "/logs"; }
  static std::string Read(const std::string& path);
  static std::vector<std::string> Lines(const std::string& text);
  std::vector<std::string> Files() const;  // names in Dir(), sorted
  static void Touch(const std::string& path, const std::string& content, time_t mtime);

  std::string root_;
  std::unique_ptr<TestStore> store_;
  std::string error_;
  std::vector<FileChannel*> open_;
  std::vector<std::string> applications_;
  std::vector<char*> applicationValues_;
  DXBValueStruct applicationList_{};
};

// A plain event: component only, from 10.1.2.3.
TestEvent PlainEvent();
