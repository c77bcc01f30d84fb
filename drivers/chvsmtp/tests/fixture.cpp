// SMTP channels under test (see fixture.h).
#include "fixture.h"

#include <stdlib.h>
#include <string.h>

#include "taudit/driverframe.h"
#include "taudit/testenv.h"

void SMTPTest::SetUp() {
  root_ = MakeScratchFolder("chvsmtp");
  ASSERT_FALSE(root_.empty());
  store_ = SMTPTestStore(root_);
  ASSERT_NE(store_, nullptr);
  // Every test starts like a freshly loaded library: the monitor of an
  // earlier test has ended with its last channel.
  SMTPTimeoutMonitorRunning.store(0);
  LogExiting.store(0);
  SMTPReplyTimeout.store(20);
}

void SMTPTest::TearDown() {
  for (SMTPChannel* c : open_) SMTPShutdown(c);
  open_.clear();
  store_.reset();
  RemoveScratchFolder(root_);
}

SMTPChannel* SMTPTest::Open(const std::string& name, Attributes attributes) {
  DriverInitBlock block;
  PrepareChannel(*store_, name, attributes, &block);
  if (SMTPInit(&block) != 1) {
    error_ = block.ErrorText;
    SMTPShutdown(static_cast<SMTPChannel*>(block.DriverHandle));
    return nullptr;
  }
  error_.clear();
  auto* c = static_cast<SMTPChannel*>(block.DriverHandle);
  open_.push_back(c);
  return c;
}

void SMTPTest::Close(SMTPChannel* c) {
  std::erase(open_, c);
  EXPECT_EQ(SMTPShutdown(c), 1);
}

std::unique_ptr<SMTPChannel> SMTPTest::Bare() {
  auto c = std::make_unique<SMTPChannel>();
  strcpy(c->Host, "127.0.0.1");
  return c;
}

