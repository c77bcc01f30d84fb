// SMTP channels under test (see fixture.h).
#include "fixture.h"

#include <stdlib.h>
#include <string.h>

#include "taudit/driverframe.h"
#include "taudit/testenv.h"

void SMTPTest::SetUp() {
  root_ = MakeScratchFolder("chvsmtp");
  ASSERT_FALSE(root_.empty());
  setenv("TAUDIT_DRIVER_SHUTDOWN_PAUSE_MS", "0", 1);
  setenv("TAUDIT_SMTP_REPLY_TIMEOUT", "20", 1);
  unsetenv("TAUDIT_SMTP_KEEPALIVE_INTERVAL");
  store_ = std::make_unique<TestStore>(taudit_test::BinDir() + "/dxbadmin", root_);
  ASSERT_TRUE(store_->Ready());
  DefineChannelClass(*store_, "TAuditSMTP");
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
  const std::string dn = TestStore::Name(name);
  if (!attributes.count("TAuditSMTPHost")) attributes["TAuditSMTPHost"] = {"127.0.0.1"};
  for (auto& [attribute, values] : attributes) store_->Set(dn, "TAuditSMTP", attribute, values);
  DriverInitBlock block{};
  block.Directory = store_->Context();
  strncpy(block.ChannelDN, dn.c_str(), sizeof block.ChannelDN - 1);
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

