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

using Attributes = std::map<std::string, std::vector<std::string>>;

// Defines the channel class on the store (once) with the containment the
// store's other classes have.
void DefineChannelClass(TestStore& store, const std::string& className);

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

// An event with the texts the recipient entries and templates use.
TestEvent MailEvent();
// The commands of a recorded dialogue, one per line (each without CR LF),
// the message text between DATA and its end left out.
std::vector<std::string> Commands(const std::string& received);
