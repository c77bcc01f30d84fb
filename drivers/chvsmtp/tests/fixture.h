// SMTP channels under test: channel objects of class TAuditSMTP in a scratch
// directory store, Init through the driver's own code, and a bare channel
// for the connection layer. Test programs that use it run in a private
// network namespace, where the peers of peers.h own 127.0.0.1:25.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chvsmtp.h"
#include "peers.h"
#include "testevent.h"
#include "teststore.h"

class SMTPTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Inits a channel object with these attributes (TAuditSMTPHost defaults
  // to 127.0.0.1). NULL on failure, with the error text in error_ (the
  // Shutdown that follows a failed Init has been made).
  SMTPChannel* Open(const std::string& name, Attributes attributes = {});
  void Close(SMTPChannel* channel);

  // A connection-layer channel to 127.0.0.1 (not registered).
  std::unique_ptr<SMTPChannel> Bare();

  std::string root_;
  std::unique_ptr<TestStore> store_;
  std::string error_;
  std::vector<SMTPChannel*> open_;
};

