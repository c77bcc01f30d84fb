// tesscfg as a process: the unattended modes, the commands, exit statuses and
// the password sources, on a store made by the real dxbadmin.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "dxb.h"
#include "taudit/testenv.h"
#include "tooltest.h"

namespace {

using tooltest::CreateStore;
using tooltest::DumpStore;
using tooltest::kAdmin;
using tooltest::kAdminPassword;
using tooltest::ProgramResult;
using tooltest::RunProgram;
using tooltest::TempDir;
using tooltest::WriteFile;

const std::string kSchemas = taudit_test::SourceDir() + "/configtool/logschema";

class TesscfgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = dir_.File("directory.db");
    ASSERT_TRUE(CreateStore(store_));
    fresh_ = DumpStore(store_);
  }
  // tesscfg with the store and secret of this test; no password setting
  // unless `environment` gives one.
  ProgramResult Run(const std::vector<std::string>& arguments, const std::string& input = "",
                    std::vector<std::string> environment = {}) {
    environment.insert(environment.begin(), {"TAUDIT_DXB_STORE=" + store_, "TAUDIT_SERVER_SECRET=" + dir_.File("secret"),
                                             "TAUDIT_DXB_HASH_ITERATIONS=1000", "TAUDIT_ADMIN_PASSWORD",
                                             "TAUDIT_MYSQL_PASSWORD"});
    ProgramResult r = RunProgram("tesscfg", arguments, input, environment);
    // No path of the tool prints a password.
    EXPECT_EQ(r.Out.find(kAdminPassword), std::string::npos) << r.Out;
    EXPECT_EQ(r.Err.find(kAdminPassword), std::string::npos) << r.Err;
    return r;
  }
  ProgramResult Silent(std::vector<std::string> more = {}) {
    std::vector<std::string> arguments = {"-silent", std::string("-u:") + kAdmin, "-lscdir:" + kSchemas};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return Run(arguments, std::string(kAdminPassword) + "\n");
  }
  std::string Dump() { return DumpStore(store_); }

  TempDir dir_;
  std::string store_, fresh_;
};

TEST_F(TesscfgTest, SilentTwiceThenRemoveLeavesTheFreshTree) {
  ProgramResult first = Silent();
  ASSERT_EQ(first.Status, 0) << first.Err;
  EXPECT_EQ(first.Out, "");  // the unattended mode prints nothing of its own
  EXPECT_EQ(first.Err, "");
  const std::string configured = Dump();
  EXPECT_NE(configured.find("object \"\\T1\\Logging Services\\Srv1 Logging Server\" class \"TAuditServer\""),
            std::string::npos);

  ProgramResult second = Silent();
  ASSERT_EQ(second.Status, 0) << second.Err;
  EXPECT_EQ(Dump(), configured);

  // The console asks before deleting the configured servers: an empty line.
  ProgramResult removed = Run({"-remove", std::string("-u:") + kAdmin}, std::string(kAdminPassword) + "\n\n");
  EXPECT_EQ(removed.Status, 0) << removed.Out << removed.Err;
  EXPECT_NE(removed.Out.find("Tessal Audit Schema extensions removed"), std::string::npos);
  EXPECT_EQ(Dump(), fresh_);
}

struct PasswordSource {
  const char* Name;
  std::vector<std::string> Arguments;
  std::string Input;
  std::vector<std::string> Environment;
  int Status;
};

TEST_F(TesscfgTest, PasswordSources) {
  const std::string pw = kAdminPassword;
  const PasswordSource sources[] = {
      {"standard input", {}, pw + "\n", {}, 0},
      {"standard input, CR LF", {}, pw + "\r\n", {}, 0},
      {"setting", {}, "", {"TAUDIT_ADMIN_PASSWORD=" + pw}, 0},
      {"-p: wins over the setting", {"-p:" + pw}, "", {"TAUDIT_ADMIN_PASSWORD=wrong"}, 0},
      {"wrong on standard input", {}, "wrong\n", {}, 255},
      {"none at all", {}, "", {}, 255},
      {"longer than 256 characters", {}, std::string(257, 'p') + "\n", {}, 255},
  };
  for (const PasswordSource& s : sources) {
    std::vector<std::string> arguments = {"-silent", std::string("-u:") + kAdmin, "-lscdir:" + kSchemas};
    arguments.insert(arguments.end(), s.Arguments.begin(), s.Arguments.end());
    ProgramResult r = Run(arguments, s.Input, s.Environment);
    EXPECT_EQ(r.Status, s.Status) << s.Name << ": " << r.Err;
  }
}

TEST_F(TesscfgTest, RefusedSilentRunsTouchNothing) {
  struct Refused {
    const char* Name;
    std::vector<std::string> Arguments;
    const char* Message;
  };
  const Refused cases[] = {
      {"no -u:", {"-silent", "-lscdir:" + kSchemas}, "The user name parameter is missing."},
      {"a user nobody knows", {"-silent", "-u:Nobody.ORG"}, "Authentication failed."},
      {"a value over 256 characters", {"-silent", std::string("-u:") + kAdmin, "-mh:" + std::string(257, 'h')},
       "longer than 256 characters"},
      {"a log-schema folder over 4095 characters", {"-silent", std::string("-u:") + kAdmin, "-lscdir:/" + std::string(4095, 'd')},
       "longer than 4095 characters"},
  };
  for (const Refused& c : cases) {
    ProgramResult r = Run(c.Arguments, std::string(kAdminPassword) + "\n");
    EXPECT_EQ(r.Status, 255) << c.Name;
    EXPECT_NE(r.Err.find(c.Message), std::string::npos) << c.Name << ": " << r.Err;
    EXPECT_EQ(Dump(), fresh_) << c.Name;
  }
}

TEST_F(TesscfgTest, UnreadableLogSchemaFolderFailsTheRun) {
  ProgramResult r = Run({"-silent", std::string("-u:") + kAdmin, "-lscdir:" + dir_.File("missing")},
                        std::string(kAdminPassword) + "\n");
  EXPECT_EQ(r.Status, 255);
  EXPECT_NE(r.Err.find("cannot be read"), std::string::npos) << r.Err;
}

TEST_F(TesscfgTest, HelpNeedsNoDirectory) {
  const std::string usage =
      "\rTESSCFG $Revision:   1.24  $\n"
      "\rUsage: TESSCFG [-qds | -full | -server | -remove | -pinstall | -h | -?]\n"
      "\r-add       Update the schema (Requires initial schema to be installed)\n"
      "\r-qds       Install/Upgrade the schema\n"
      "\r-full      Install/Upgrade the schema, add long namespace to volume\n"
      "\r           and configure the server for Brennick Tessal Audit.\n"
      "\r-pinstall  Same as -full.\n"
      "\r-server    Configure the server for Brennick Tessal Audit\n"
      "\r-remove    Removes the schema extensions and configured servers.\n\r\n"
      "TESSCFG -lsc -u:<username> -p:<password> -a:<app object> -f:<lsc file> -l:<lang>\n"
      "TESSCFG -silent -u:<username> -p:<password> -c:<container> -m -mh: -mu: -mp: -md: -mt:\n"
      "Error rusults are stored in \\bproduct.log\n"
      "The name of this error file can be set int the ERRORFILE environment variable\n";
  for (const char* help : {"-h", "-?", "/?", "/h"}) {
    ProgramResult r = RunProgram("tesscfg", {help}, "", {"TAUDIT_DXB_STORE=" + dir_.File("no-store.db")});
    EXPECT_EQ(r.Status, 0) << help;
    EXPECT_EQ(r.Out, usage) << help;
  }
}

TEST_F(TesscfgTest, NoStoreIsAFailure) {
  ProgramResult r = RunProgram("tesscfg", {"-silent", "-u:x"}, "", {"TAUDIT_DXB_STORE=" + dir_.File("no-store.db")});
  EXPECT_EQ(r.Status, 255);
  EXPECT_NE(r.Err.find("cannot be opened"), std::string::npos);
}

TEST_F(TesscfgTest, RemovalRefusedOrCancelledFails) {
  ASSERT_EQ(Silent().Status, 0);
  const std::string configured = Dump();
  // Standard input ends at the question: cancelled.
  ProgramResult cancelled = Run({"-remove", std::string("-u:") + kAdmin}, std::string(kAdminPassword) + "\n");
  EXPECT_EQ(cancelled.Status, 255);
  EXPECT_NE(cancelled.Out.find("all configured Logging"), std::string::npos);
  EXPECT_EQ(Dump(), configured);
  ProgramResult refusedLogin = Run({"-remove", std::string("-u:") + kAdmin}, "wrong\n\n");
  EXPECT_EQ(refusedLogin.Status, 255);
  EXPECT_EQ(Dump(), configured);
}

TEST_F(TesscfgTest, ServerOnAConfiguredServerChangesNothing) {
  ASSERT_EQ(Silent().Status, 0);
  const std::string configured = Dump();
  ProgramResult r = Run({"-server", std::string("-u:") + kAdmin}, std::string(kAdminPassword) + "\n");
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("This server is already configured."), std::string::npos) << r.Out;
  EXPECT_EQ(Dump(), configured);
}

TEST_F(TesscfgTest, FullInstallsAndConfiguresWithTheNameFromTheForm) {
  // Password, then the server-name form: an empty line keeps the proposed name.
  ProgramResult r = Run({"-full", std::string("-u:") + kAdmin, "-lscdir:" + kSchemas},
                        std::string(kAdminPassword) + "\n\n");
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("Log Servername: [Srv1 Logging Server]"), std::string::npos) << r.Out;
  EXPECT_NE(Dump().find("\\T1\\Logging Services\\Srv1 Logging Server\" class \"TAuditServer\""), std::string::npos);
}

TEST_F(TesscfgTest, AnUnknownFirstArgumentLeadsToTheMenu) {
  ProgramResult r = Run({"-what", std::string("-u:") + kAdmin}, std::string(kAdminPassword) + "\n4\n");
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("Authenticated to Quillon"), std::string::npos);
  EXPECT_NE(r.Out.find("1 Add Schema Extensions"), std::string::npos) << r.Out;
  EXPECT_EQ(Dump(), fresh_);
}

TEST_F(TesscfgTest, DirectoryFailuresEndWithAFailureStatus) {
  struct Injected {
    const char* Fail;
    const char* Message;
  };
  const Injected cases[] = {
      {"DXBInit", "the directory cannot be opened"},
      {"DXBAuthenticate", "Authentication failed."},
      {"DXBCreateValueStruct", "No directory value list"},
      {"DXBCreateValueStruct@3+", ""},  // the first lists work, the later ones do not
  };
  for (const Injected& c : cases) {
    ProgramResult r = Run({"-silent", std::string("-u:") + kAdmin, "-lscdir:" + kSchemas},
                          std::string(kAdminPassword) + "\n", {std::string("TAUDIT_DXB_FAIL=") + c.Fail});
    EXPECT_EQ(r.Status, 255) << c.Fail << ": " << r.Err;
    EXPECT_NE(r.Err.find(c.Message), std::string::npos) << c.Fail << ": " << r.Err;
  }
}

TEST_F(TesscfgTest, QdsRemovesAndInstallsAgain) {
  ASSERT_EQ(Silent().Status, 0);
  ProgramResult r = Run({"-qds", std::string("-u:") + kAdmin, "-lscdir:" + kSchemas},
                        std::string(kAdminPassword) + "\n\n");
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  const std::string dump = Dump();
  EXPECT_NE(dump.find("object \"\\T1\\Logging Services\\Channels\\File\""), std::string::npos);
  EXPECT_EQ(dump.find("class \"TAuditServer\"\n  value"), std::string::npos);  // no logging server any more
}

// ------------------------------------------------------------------- -lsc

class LscCommandTest : public TesscfgTest {
 protected:
  void SetUp() override {
    TesscfgTest::SetUp();
    ASSERT_EQ(Silent().Status, 0);
    file_ = dir_.File("pellan.lsc");
    WriteFile(file_, "#^Pellan Instrumentation^000A^PellanInst^EN\r\n0xA0001,a,b,c,d,e,f,g,h,i,j,k,Pellan $SS\\n\r\n");
  }
  // The values of an attribute of the Pellan application, read through the
  // directory library as the administrator.
  std::vector<std::string> Values(const std::string& attribute,
                                  const std::string& object =
                                      "\\T1\\Logging Services\\Applications\\Pellan Instrumentation") {
    setenv("TAUDIT_DXB_STORE", store_.c_str(), 1);
    DXBTerminate();
    std::vector<std::string> values;
    EXPECT_TRUE(DXBInit());
    DXBContext admin = DXBAuthenticate("TEST", "\\T1\\ORG\\Admin", kAdminPassword);
    EXPECT_NE(admin, nullptr);
    DXBValueStruct* list = DXBCreateValueStruct(admin, nullptr);
    int n = DXBRead(object.c_str(), attribute.c_str(), list);
    for (int i = 0; i < n; ++i) values.emplace_back(list->Values[i]);
    DXBDestroyValueStruct(list);
    DXBRelease(admin);
    DXBTerminate();
    return values;
  }
  std::string file_;
};

TEST_F(LscCommandTest, LanguageOptionPicksTheAttribute) {
  ProgramResult r = Run({"-lsc", std::string("-u:") + kAdmin, "-a:Pellan Instrumentation", "-f:" + file_, "-l:fr"},
                        std::string(kAdminPassword) + "\n");
  EXPECT_EQ(r.Status, 0) << r.Out;
  const std::vector<std::string> lines = {"#^Pellan Instrumentation^000A^PellanInst^EN",
                                         "0xA0001,a,b,c,d,e,f,g,h,i,j,k,Pellan $SS\\n"};
  EXPECT_EQ(Values("TAuditAppSchemaFr"), lines);
  // Without -l: the English attribute, replaced by the file's lines.
  r = Run({"-lsc", std::string("-u:") + kAdmin, "-a:Pellan Instrumentation", "-f:" + file_},
          std::string(kAdminPassword) + "\n");
  EXPECT_EQ(r.Status, 0) << r.Out;
  EXPECT_EQ(Values("TAuditAppSchemaEn"), lines);
}

TEST_F(LscCommandTest, MissingParametersAreNamedInOrder) {
  ProgramResult r = Run({"-lsc", "-p:x"});
  EXPECT_EQ(r.Status, 255);
  EXPECT_EQ(r.Out,
            "Tess Cfg: The user name parameter is missing.\r\n"
            "Tess Cfg: The application name parameter is missing.\r\n"
            "Tess Cfg: The .LSC file name parameter is missing.\r\n");
  r = Run({"-lsc", "-u:x", "-f:y"});
  EXPECT_EQ(r.Out, "Tess Cfg: The application name parameter is missing.\r\n");
}

TEST_F(LscCommandTest, FailuresGiveTheirMessageAndStatus) {
  const std::string pw = std::string(kAdminPassword) + "\n";
  ProgramResult r = Run({"-lsc", "-u:Admin.ORG", "-a:Pellan Instrumentation", "-f:" + file_}, "wrong\n");
  EXPECT_EQ(r.Status, 255);
  EXPECT_EQ(r.Out, "Tess Cfg: Authentication failed.\r\n");
  r = Run({"-lsc", "-u:Admin.ORG", "-a:Pellan Instrumentation", "-f:" + dir_.File("missing.lsc")}, pw);
  EXPECT_EQ(r.Status, 255);
  EXPECT_EQ(r.Out, "Tess Cfg: Failed to open .LSC file.\r\n");
  // A header the directory installation would refuse: the lines go to "-a:",
  // here an object that does not exist, so the write fails.
  WriteFile(file_, "#Pellan^000A^PellanInst^EN\nline\n");
  r = Run({"-lsc", "-u:Admin.ORG", "-a:Nobody", "-f:" + file_}, pw);
  EXPECT_EQ(r.Status, 255);
  EXPECT_NE(r.Out.find("The first line in the .LSC file is invalid."), std::string::npos);
  EXPECT_NE(r.Out.find("Failed to write TAuditAppSchemaEN"), std::string::npos) << r.Out;
}

TEST_F(LscCommandTest, ValidHeaderNamesTheObjectThatReceivesTheLines) {
  WriteFile(file_, "#^Other App^0042^OtherInst^EN\nline\n");
  const std::vector<std::string> pellan = Values("TAuditAppSchemaEn");
  ProgramResult r = Run({"-lsc", "-u:Admin.ORG", "-a:Pellan Instrumentation", "-f:" + file_},
                        std::string(kAdminPassword) + "\n");
  EXPECT_EQ(r.Status, 0) << r.Out;
  const std::string other = "\\T1\\Logging Services\\Applications\\Other App";
  EXPECT_EQ(Values("TAuditAppName", other), std::vector<std::string>{"OtherInst"});
  EXPECT_EQ(Values("TAuditAppID", other), std::vector<std::string>{"0042"});
  EXPECT_EQ(Values("TAuditAppSchemaEn", other), (std::vector<std::string>{"#^Other App^0042^OtherInst^EN", "line"}));
  EXPECT_EQ(Values("TAuditAppSchemaEn"), pellan);  // "-a:" keeps what it had
}

}  // namespace
