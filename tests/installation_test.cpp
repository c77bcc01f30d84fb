// An installation as an administrator makes it (scripts/prepare-installation:
// dxbadmin, tesscfg -silent, tesscert for the default pairs), with tessald
// running on it: a TLS login succeeds with a tesscert certificate naming a
// configured application and is refused for one naming no application.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "evpost.h"
#include "taudit/testsupport.h"

namespace {

using namespace taudit_test;

class InstallationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeTcpPort();
    ProgramResult prepared = RunProgram(SourceDir() + "/scripts/prepare-installation",
                                        {dir_.Path(), std::to_string(port_)}, "",
                                        {"TAUDIT_BUILD_DIR=" + BinDir() + "/.."});
    ASSERT_EQ(prepared.Status, 0) << prepared.Out << prepared.Err;
    std::string d = dir_.Path();
    environment_ = {"TAUDIT_DXB_STORE=" + d + "/directory.db", "TAUDIT_SERVER_SECRET=" + d + "/etc/server.secret",
                    "TAUDIT_CERT_DIR=" + d + "/certs",    "TAUDIT_LOG_SERVER=127.0.0.1",
                    "TAUDIT_LOG_PORT=" + std::to_string(port_), "TAUDIT_LOG_CA=" + d + "/certs/cacert.pem",
                    "TAUDIT_LISTEN_ADDRESS=127.0.0.1"};
    server_ = StartProgram("tessald", {}, dir_.File("tessald.out"), environment_);
    ASSERT_GT(server_, 0);
    for (int i = 0; i < 400 && !AcceptsConnections(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(AcceptsConnections(port_)) << ReadFile(dir_.File("tessald.out"));
  }

  void TearDown() override {
    if (server_ > 0) {
      kill(server_, SIGTERM);
      WaitProgram(server_);
    }
  }

  // An application certificate from the installation's CA, made by tesscert.
  void IssueCertificate(const std::string& application, const std::string& base) {
    ProgramResult issued = RunProgram("tesscert", {"-cert:" + dir_.File("certs/cacert.pem"),
                                                   "-pkey:" + dir_.File("certs/capkey.pem"), "-app:" + application,
                                                   "-appcert:" + base + ".pem", "-apppkey:" + base + ".key"});
    ASSERT_EQ(issued.Status, 0) << issued.Out << issued.Err;
  }

  // Event 0xA0001 has no log-schema line, so the File channel writes its text 1.
  ProgramResult Post(const std::string& cert, const std::string& key, const std::string& text) {
    return RunProgram("evpost", {"-cert", cert, "-key", key, "-component", "Installation", "-id", "0xA0001",
                                 "-text1", text, "-sync"},
                      "", environment_);
  }

  TempDir dir_;
  uint16_t port_ = 0;
  pid_t server_ = -1;
  std::vector<std::string> environment_;
};

TEST_F(InstallationTest, TLSLoginNeedsACertificateNamingAConfiguredApplication) {
  struct Case {
    const char* application;  // the identifier tesscert writes
    bool accepted;
  };
  const Case kLogins[] = {
      {"QuilInst", true},            // "Quillon Instrumentation", made by tesscfg
      {"TessalAuditInst", true},     // "TAudit Instrumentation"
      {"NoSuchApplication", false},  // no application object names it
  };
  for (const Case& c : kLogins) {
    std::string base = dir_.File(c.application);
    IssueCertificate(c.application, base);
    std::string text = std::string("login as ") + c.application;
    ProgramResult posted = Post(base + ".pem", base + ".key", text);
    if (c.accepted) {
      EXPECT_EQ(posted.Status, 0) << c.application << ": " << posted.Err;
    } else {
      EXPECT_NE(posted.Status, 0) << c.application;
      EXPECT_NE(posted.Err.find("error " + std::to_string(EVPOST_ERR_REFUSED)), std::string::npos) << posted.Err;
    }
  }
  // The installation's default client pair (scripts/make-default-certs) logs in too.
  EXPECT_EQ(Post(dir_.File("certs/quilcert.pem"), dir_.File("certs/quilpkey.pem"), "default pair").Status, 0);

  // What was accepted was stored; what was refused was not.
  kill(server_, SIGTERM);
  WaitProgram(server_);
  server_ = -1;
  std::string log = ReadFile(dir_.File("logs/log"));
  EXPECT_NE(log.find("login as QuilInst"), std::string::npos) << log;
  EXPECT_NE(log.find("login as TessalAuditInst"), std::string::npos) << log;
  EXPECT_NE(log.find("default pair"), std::string::npos) << log;
  EXPECT_EQ(log.find("login as NoSuchApplication"), std::string::npos) << log;
}

}  // namespace
