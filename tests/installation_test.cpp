// An installation as an administrator makes it (scripts/prepare-installation:
// dxbadmin, tesscfg -silent, tesscert for the default pairs), with tessald
// running on it: a TLS login succeeds with a tesscert certificate naming a
// configured application and is refused for one naming no application. And
// the README's examples, run as they stand there.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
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

// ---- The README's examples ---------------------------------------------------

// The indented block after "<!-- example: NAME -->" in README.md, without its
// indentation; empty when there is none.
std::string ReadmeExample(const std::string& name) {
  std::istringstream readme(ReadFile(SourceDir() + "/README.md"));
  std::string line, block;
  bool found = false, started = false;
  while (std::getline(readme, line)) {
    if (!found) {
      found = line == "<!-- example: " + name + " -->";
      continue;
    }
    if (line.rfind("    ", 0) == 0) {
      block += line.substr(4) + "\n";
      started = true;
    } else if (started || !line.empty()) {
      break;
    }
  }
  return block;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

// Runs a README example in bash from the source tree, as a reader pastes it,
// with the test's own folder for /tmp/ta, a free port for 17289 and this
// build's programs for build/bin (fast password hashes and a short driver
// shutdown pause make it quicker and change nothing else). A server the block
// leaves running is stopped.
ProgramResult RunReadmeExample(const std::string& name, const TempDir& dir) {
  std::string block = ReadmeExample(name);
  EXPECT_FALSE(block.empty()) << "no example " << name << " in README.md";
  ReplaceAll(block, "/tmp/ta", dir.File("ta"));
  ReplaceAll(block, "17289", std::to_string(FreeTcpPort()));
  ReplaceAll(block, "build/bin/", BinDir() + "/");
  std::string script = "trap '[ -n \"${server:-}\" ] && kill \"$server\" 2>/dev/null' EXIT\ncd '" +
                       SourceDir() + "'\n" + block;
  return RunProgram("/bin/bash", {"-c", script}, "",
                    {"TAUDIT_BUILD_DIR=" + BinDir() + "/..", "TAUDIT_DXB_HASH_ITERATIONS=1000",
                     "TAUDIT_DRIVER_SHUTDOWN_PAUSE_MS=100"});
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ReadmeExamples, ByHandBlockSubmitsAnEventWithAllItsNames) {
  TempDir dir;
  ProgramResult run = RunReadmeExample("by-hand", dir);
  EXPECT_EQ(run.Status, 0) << run.Err;
  std::string line;
  for (const std::string& l : Lines(run.Out))
    if (l.find("created the entry") != std::string::npos) line = l;
  EXPECT_NE(line.find("Object: \\T1\\ORG\\Admin created the entry \\T1\\ORG\\NewUser of class User"),
            std::string::npos)
      << run.Out << run.Err;
}

TEST(ReadmeExamples, FiltersExampleSendsExactlyTheMatchingEventsToTheSecondChannel) {
  TempDir dir;
  ProgramResult run = RunReadmeExample("filters", dir);
  EXPECT_EQ(run.Status, 0) << run.Err;
  int severe = 0, missed = 0;
  for (const std::string& l : Lines(run.Out)) {
    if (l.find("prepare-installation:") == 0) continue;
    if (l.find(",Backup,1048577,1,") != std::string::npos && l.find("severity 1") != std::string::npos)
      ++severe;
    else if (l.find("Tessal Audit\\Heartbeat: heartbeat missed: no event matching the heartbeat from "
                    "backup job (no backup for two seconds") != std::string::npos)
      ++missed;
    else
      ADD_FAILURE() << "not for the Alerts channel: " << l;
  }
  EXPECT_EQ(severe, 1) << run.Out << run.Err;
  EXPECT_GE(missed, 1) << run.Out << run.Err;
}

// The install section, literally, with the default paths: as root in
// private mount and network namespaces, where /opt, /etc/opt and /var/opt
// are folders of the test and tessald has port 289 to itself. Then a second
// install keeps what the machine made.
TEST(ReadmeExamples, InstallSectionWorksWithTheDefaultPaths) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for its namespaces";
  if (RunProgram("/usr/bin/unshare", {"--mount", "--net", "true"}).Status != 0)
    GTEST_SKIP() << "no namespaces here";
  TempDir dir;
  std::string block = ReadmeExample("install");
  ASSERT_FALSE(block.empty());
  std::string script = "set -u\n";
  for (const char* folder : {"/opt", "/etc/opt", "/var/opt"}) {
    std::string own = dir.Path() + folder;
    script += "mkdir -p '" + own + "' && mount --bind '" + own + "' " + folder + " || exit 99\n";
  }
  script += "ip link set lo up || exit 99\n";
  script += "trap '[ -n \"${server:-}\" ] && kill \"$server\" 2>/dev/null' EXIT\n";
  script += "cd '" + SourceDir() + "'\n(\n" + block + ")\n";
  script += R"sh(echo "== after"
made="/etc/opt/brennick/taudit/cacert.pem /etc/opt/brennick/taudit/capkey.pem
      /etc/opt/brennick/taudit/server.secret /var/opt/brennick/taudit/directory.db"
before=$(cat $made | sha256sum)
chmod 0750 /var/opt/brennick/taudit
scripts/install > /dev/null || echo "second install failed"
[ "$(cat $made | sha256sum)" = "$before" ] && echo "kept what the machine made"
stat -c '%a %n' /etc/opt/brennick/taudit /var/opt/brennick/taudit /opt/brennick/taudit/tessald \
    /opt/brennick/taudit/chvfile.so /opt/brennick/taudit/lib/libdxb.so \
    /opt/brennick/taudit/logschema/taud_en.lsc /etc/opt/brennick/taudit/capkey.pem
)sh";
  std::vector<std::string> environment = {
      "TAUDIT_BUILD_DIR=" + BinDir() + "/..", "TAUDIT_DXB_HASH_ITERATIONS=1000",
      "TAUDIT_DRIVER_SHUTDOWN_PAUSE_MS=100"};
  for (const char* unset : {"TAUDIT_DXB_STORE", "TAUDIT_CERT_DIR", "TAUDIT_SERVER_SECRET", "TAUDIT_LOG_SERVER",
                            "TAUDIT_LOG_PORT", "TAUDIT_LOG_CA", "TAUDIT_LISTEN_ADDRESS", "DESTDIR"})
    environment.emplace_back(unset);
  ProgramResult run = RunProgram("/usr/bin/unshare", {"--mount", "--net", "--propagation", "private",
                                                      "/bin/bash", "-c", script},
                                 "", environment);
  ASSERT_NE(run.Status, 99) << run.Err;
  size_t after = run.Out.find("== after\n");
  ASSERT_NE(after, std::string::npos) << run.Out << run.Err;
  std::string log = run.Out.substr(0, after), checks = run.Out.substr(after);
  EXPECT_NE(log.find("Object: \\T1\\ORG\\Admin created the entry \\T1\\ORG\\NewUser of class User"),
            std::string::npos)
      << run.Out << run.Err;
  EXPECT_EQ(checks,
            "== after\n"
            "kept what the machine made\n"
            "700 /etc/opt/brennick/taudit\n"
            "750 /var/opt/brennick/taudit\n"
            "755 /opt/brennick/taudit/tessald\n"
            "644 /opt/brennick/taudit/chvfile.so\n"
            "644 /opt/brennick/taudit/lib/libdxb.so\n"
            "644 /opt/brennick/taudit/logschema/taud_en.lsc\n"
            "600 /etc/opt/brennick/taudit/capkey.pem\n")
      << run.Err;
}

}  // namespace
