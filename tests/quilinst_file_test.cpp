// The directory instrumentation's events in the File channel of an
// installation made by prepare-installation: tesscfg installed the texts of
// quil_en.lsc, quilinst in the host (quillonrun) submits the events, tessald
// stores them through chvfile, and each log line is the event's translated
// text after the date and time, never the built-in record.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "taudit/testsupport.h"

namespace {

using namespace taudit_test;

TEST(QuilinstFileChannel, EventsAreWrittenWithTheirTexts) {
  TempDir dir;
  uint16_t port = FreeTcpPort();
  ProgramResult prepared =
      RunProgram(SourceDir() + "/scripts/prepare-installation", {dir.Path(), std::to_string(port)}, "",
                 {"TAUDIT_BUILD_DIR=" + BinDir() + "/..", "TAUDIT_DXB_HASH_ITERATIONS=1000"});
  ASSERT_EQ(prepared.Status, 0) << prepared.Out << prepared.Err;
  std::string d = dir.Path();
  std::vector<std::string> env = {
      "TAUDIT_DXB_STORE=" + d + "/directory.db", "TAUDIT_SERVER_SECRET=" + d + "/etc/server.secret",
      "TAUDIT_CERT_DIR=" + d + "/certs", "TAUDIT_LOG_SERVER=127.0.0.1", "TAUDIT_LOG_PORT=" + std::to_string(port),
      "TAUDIT_LOG_CA=" + d + "/certs/cacert.pem", "TAUDIT_LISTEN_ADDRESS=127.0.0.1",
      "TAUDIT_DXB_HASH_ITERATIONS=1000", "TAUDIT_QUILLON_ADMIN=\\T1\\ORG\\Admin",
      "TAUDIT_QUILLON_PASSWORD_FILE=" + d + "/admin.pw", "TAUDIT_QUILINST_CERT=" + d + "/none.pem",
      "TAUDIT_QUILINST_KEY=" + d + "/none.key"};
  pid_t server = StartProgram("tessald", {}, dir.File("tessald.out"), env);
  ASSERT_GT(server, 0);
  for (int i = 0; i < 400 && !AcceptsConnections(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(AcceptsConnections(port)) << ReadFile(dir.File("tessald.out"));

  // Each script line with the text its event gets from quil_en.lsc.
  struct Row {
    std::string Line, Text;
  } rows[] = {
      {"login a \\T1\\ORG\\Admin " + d + "/admin.pw",
       "Object: Admin.ORG logged in to SRV1.ORG as Admin.ORG from 127.0.0.1 (value 1 0 1)"},
      {"create a \\T1\\ORG\\bob User CN=bob", "Object: Admin.ORG created the entry bob.ORG of class User"},
      {"add a \\T1\\ORG\\bob Description hello",
       "Attribute: Admin.ORG added a value to Description of bob.ORG: hello (syntax 3; replicated: No)"},
      {"event 59 w+16=1 e+20=ORG\\Admin e+24=ORG\\bob e+28=ORG\\SRV1",
       "Object: Admin.ORG moved the subtree bob.ORG to SRV1.ORG"},
      {"event 45 size=32 e+16=ORG\\Admin", "Debug: debug event of the RKB component (from Admin.ORG)"},
      {"event 17 size=60 w+0=2 w+4=4 x+8=0A000001",
       "Connection: a remote server is down (address bytes 11 in the data)"},
  };
  std::string script = "server srv\nwrite srv ORG\\SRV1 TAuditInstrumentation DSObject DSDebug DSConnection "
                       "DSAddValue\nload " + LibDir() + "/quilinst.so\n";
  for (const Row& r : rows) script += r.Line + "\ndrain\n";
  WriteFile(dir.File("script"), script);
  ProgramResult host = RunProgram("quillonrun", {dir.File("script")}, "", env);
  EXPECT_EQ(host.Status, 0) << host.Out << host.Err;

  // A synchronous event makes the File channel write its buffers out.
  ProgramResult flushed = RunProgram("evpost", {"-sync", "-component", "Flush", "-id", "0x000B0011"}, "", env);
  EXPECT_EQ(flushed.Status, 0) << flushed.Err;
  std::string log;
  for (int i = 0; i < 200; ++i) {
    log = ReadFile(d + "/logs/log");
    if (log.find("Flush: security equivalences were checked") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(server, SIGTERM);
  WaitProgram(server);

  // The instrumentation's lines, in order: date, time, then the text.
  std::vector<std::string> texts;
  std::istringstream in(log);
  std::string line;
  const std::regex dated(R"(^\S+ \S+ (.*)$)");
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, dated)) << line;
    std::string text = m[1];
    for (const char* component : {"Object:", "Attribute:", "Debug:", "Connection:"})
      if (text.rfind(component, 0) == 0) texts.push_back(text);
  }
  ASSERT_EQ(texts.size(), std::size(rows)) << log;
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], rows[i].Text);
}

}  // namespace
