// quilinst loaded by the directory-server host (quillonrun) on an installation
// made by prepare-installation, with a real tessald: credentials and the
// connection, the start-up configuration read from the host's registration
// log, the configuration monitor with a one-second poll, and unloading.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "evpost.h"
#include "taudit/testsupport.h"

namespace {

using namespace taudit_test;

constexpr const char* kTitle = "Tessal Audit Quil Instrumentation: ";

std::string Line(const std::string& text) { return kTitle + text + "\r\n"; }

struct Registration {
  std::string What;  // "register" or "unregister"
  int Priority, Type, Result;
};

struct HostRun {
  ProgramResult Program;
  std::vector<Registration> Registrations;
  // The types registered (result 0) and not withdrawn by the end of the run's
  // start-up part, i.e. before the first "unregister" line of shutdown.
  std::set<int> Active(size_t upTo = SIZE_MAX) const {
    std::set<int> active;
    for (size_t i = 0; i < Registrations.size() && i < upTo; ++i) {
      const Registration& r = Registrations[i];
      if (r.Result != 0) continue;
      if (r.What == "register") active.insert(r.Type);
      else active.erase(r.Type);
    }
    return active;
  }
  // The console lines of the module (its title first), in order.
  std::string Console() const {
    std::istringstream in(Program.Out);
    std::string line, out;
    while (std::getline(in, line))
      if (line.rfind(kTitle, 0) == 0) out += line + "\n";
    return out;
  }
};

// One installation and one tessald for all tests of the suite.
class QuilinstTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    port_ = FreeTcpPort();
    ProgramResult prepared = RunProgram(SourceDir() + "/scripts/prepare-installation",
                                        {dir_->Path(), std::to_string(port_)}, "",
                                        {"TAUDIT_BUILD_DIR=" + BinDir() + "/..", "TAUDIT_DXB_HASH_ITERATIONS=1000"});
    ASSERT_EQ(prepared.Status, 0) << prepared.Out << prepared.Err;
    std::string d = dir_->Path();
    environment_ = new std::vector<std::string>{
        "TAUDIT_DXB_STORE=" + d + "/directory.db", "TAUDIT_SERVER_SECRET=" + d + "/etc/server.secret",
        "TAUDIT_CERT_DIR=" + d + "/certs", "TAUDIT_LOG_SERVER=127.0.0.1", "TAUDIT_LOG_PORT=" + std::to_string(port_),
        "TAUDIT_LOG_CA=" + d + "/certs/cacert.pem", "TAUDIT_LISTEN_ADDRESS=127.0.0.1",
        "TAUDIT_DXB_HASH_ITERATIONS=1000", "TAUDIT_QUILLON_ADMIN=\\T1\\ORG\\Admin",
        "TAUDIT_QUILLON_PASSWORD_FILE=" + d + "/admin.pw", "TAUDIT_QUILINST_POLL_SECONDS=1",
        // No credential files unless a test names them.
        "TAUDIT_QUILINST_CERT=" + d + "/none.pem", "TAUDIT_QUILINST_KEY=" + d + "/none.key"};
    server_ = StartProgram("tessald", {}, dir_->File("tessald.out"), *environment_);
    ASSERT_GT(server_, 0);
    for (int i = 0; i < 400 && !AcceptsConnections(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(AcceptsConnections(port_)) << ReadFile(dir_->File("tessald.out"));
  }

  static void TearDownTestSuite() {
    if (server_ > 0) {
      kill(server_, SIGTERM);
      WaitProgram(server_);
    }
    delete environment_;
    delete dir_;
  }

  // Runs quillonrun on a script (lines joined), with further environment.
  HostRun Run(const std::vector<std::string>& script, const std::vector<std::string>& environment = {},
              const std::vector<std::string>& options = {}) {
    static int runs = 0;
    std::string name = "run" + std::to_string(++runs);
    std::string text;
    for (const std::string& line : script) text += line + "\n";
    WriteFile(dir_->File(name + ".script"), text);
    std::vector<std::string> env = *environment_;
    env.push_back("TAUDIT_QUILLON_REGISTRATION_LOG=" + dir_->File(name + ".registrations"));
    for (const std::string& setting : environment) {
      std::string key = setting.substr(0, setting.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.rfind(key, 0) == 0; });
      env.push_back(setting);
    }
    HostRun run;
    std::vector<std::string> args = options;
    args.push_back(dir_->File(name + ".script"));
    run.Program = RunProgram("quillonrun", args, "", env);
    std::istringstream log(ReadFile(dir_->File(name + ".registrations")));
    Registration r;
    while (log >> r.What >> r.Priority >> r.Type >> r.Result) run.Registrations.push_back(r);
    return run;
  }

  static std::string Module() { return LibDir() + "/quilinst.so"; }
  // The script lines that set the configuration and then load the module.
  static std::vector<std::string> Configured(const std::vector<std::string>& values, const std::string& args = "") {
    std::string write = "write srv ORG\\SRV1 TAuditInstrumentation";
    for (const std::string& v : values) write += " \"" + v + "\"";
    return {"server srv", write, "load " + Module() + (args.empty() ? "" : " " + args)};
  }
  static std::string File(const std::string& name) { return dir_->File(name); }

  static TempDir* dir_;
  static uint16_t port_;
  static pid_t server_;
  static std::vector<std::string>* environment_;
};

TempDir* QuilinstTest::dir_ = nullptr;
uint16_t QuilinstTest::port_ = 0;
pid_t QuilinstTest::server_ = -1;
std::vector<std::string>* QuilinstTest::environment_ = nullptr;

std::set<int> Range(std::initializer_list<int> types) { return std::set<int>(types); }

const std::set<int> kDebugTypes = {22,  23,  24,  25,  26,  27,  28,  29,  30,  31,  32,  33,  34,  35,
                                   36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,  48,  49,
                                   50,  51,  52,  165, 170, 175, 176, 177, 179, 183, 184, 186, 189, 166};

TEST_F(QuilinstTest, StartUpConfigurationRegistersItsRows) {
  std::set<int> debug = kDebugTypes;
  debug.insert({187, 213});
  struct Case {
    const char* what;
    std::vector<std::string> values;  // empty: the attribute has no value
    std::vector<std::string> environment;
    std::set<int> registered;
    std::string console;
  } cases[] = {
      {"a category in lower case", {"dsdebug"}, {}, debug, ""},
      {"a switch that is also a row", {"DSAddMember"}, {}, Range({5, 153, 187, 213}), ""},
      {"only DSLogout", {"DSLogout"}, {}, Range({173, 187, 213}), ""},
      {"only DSChangeConnState", {"DSChangeConnState"}, {}, Range({173, 187, 213}), ""},
      {"an unknown value", {"NoSuchEvent"}, {}, Range({187, 213}), ""},
      {"no value", {}, {}, {}, ""},
      {"a read error", {"DSLogin"}, {"TAUDIT_QUILLON_FAIL=HCXReadToCB@1"}, {},
       Line("Could not read configuration, error -632.")},
      // The monitor then has no server name to resolve, and ends.
      {"no context", {"DSLogin"}, {"TAUDIT_QUILLON_FAIL=HCXCreateContext@1=-150"}, {},
       Line("Failed to read configuration; using defaults.") +
           Line("Configuration monitor could not read configuration, error -601.")},
      {"one registration refused", {"DSAddMember", "DSCreateEntry"}, {"TAUDIT_QUILLON_FAIL=HSXRegisterForEvent:153=-641"},
       Range({1, 5, 187, 213}), Line("Error -641 registering event 153.")},
  };
  for (const Case& c : cases) {
    HostRun run = Run(Configured(c.values), c.environment);
    EXPECT_EQ(run.Program.Status, 0) << c.what << run.Program.Err;
    // Everything registered at start-up, before shutdown withdrew it.
    size_t firstWithdrawal = 0;
    while (firstWithdrawal < run.Registrations.size() && run.Registrations[firstWithdrawal].What == "register")
      ++firstWithdrawal;
    EXPECT_EQ(run.Active(firstWithdrawal), c.registered) << c.what;
    EXPECT_EQ(run.Console(), c.console) << c.what;
    for (const Registration& r : run.Registrations) EXPECT_EQ(r.Priority, 1) << c.what;
    // Shutdown withdrew every registration it made.
    EXPECT_EQ(run.Active(), std::set<int>()) << c.what;
  }
}

TEST_F(QuilinstTest, RegistrationsFollowTableOrder) {
  HostRun run = Run(Configured({"DSTransactions", "DSBeginNamebaseTransaction", "DSCreateEntry", "DSChangeConnState",
                                "DSDBZCPEng", "DSDBAudit", "DSAgentOpenLocal"}));
  ASSERT_EQ(run.Program.Status, 0) << run.Program.Err;
  std::vector<int> order;
  for (const Registration& r : run.Registrations)
    if (r.What == "register") order.push_back(r.Type);
  EXPECT_EQ(order, (std::vector<int>{1, 175, 166, 53, 173, 187, 213}));
}

TEST_F(QuilinstTest, InlineEventsRegisterAtPriorityZero) {
  HostRun run = Run(Configured({"DSInlineEvents", "DSCreateEntry"}));
  ASSERT_EQ(run.Program.Status, 0) << run.Program.Err;
  ASSERT_FALSE(run.Registrations.empty());
  for (const Registration& r : run.Registrations) EXPECT_EQ(r.Priority, 0) << r.What << " " << r.Type;
}

TEST_F(QuilinstTest, Credentials) {
  // A certificate that names no configured application, issued by the installation's CA.
  ProgramResult issued = RunProgram("tesscert", {"-cert:" + File("certs/cacert.pem"), "-pkey:" + File("certs/capkey.pem"),
                                                 "-app:NoSuchApplication", "-appcert:" + File("stranger.pem"),
                                                 "-apppkey:" + File("stranger.key")});
  ASSERT_EQ(issued.Status, 0) << issued.Err;
  TempDir empty;
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    bool loads;
    std::string console;
  } cases[] = {
      {"the installation's pair", {}, true, ""},
      {"both credential files",
       {"TAUDIT_QUILINST_CERT=" + File("certs/quilcert.pem"), "TAUDIT_QUILINST_KEY=" + File("certs/quilpkey.pem")},
       true, Line("Using credentials from " + File("certs/quilcert.pem") + ".")},
      {"only the certificate file", {"TAUDIT_QUILINST_CERT=" + File("stranger.pem")}, true, ""},
      {"a certificate naming no application",
       {"TAUDIT_QUILINST_CERT=" + File("stranger.pem"), "TAUDIT_QUILINST_KEY=" + File("stranger.key")}, false,
       Line("Using credentials from " + File("stranger.pem") + ".") +
           Line("Failed to connect to Logging Server, error " + std::to_string(EVPOST_ERR_REFUSED) + "; aborting.")},
      {"no server listening", {"TAUDIT_LOG_PORT=" + std::to_string(FreeTcpPort())}, false,
       Line("Failed to connect to Logging Server, error " + std::to_string(EVPOST_ERR_CONNECT) + "; aborting.")},
      {"no credentials at all", {"TAUDIT_CERT_DIR=" + empty.Path()}, false,
       Line("Failed to connect to Logging Server, error " + std::to_string(EVPOST_ERR_CREDENTIALS) + "; aborting.")},
  };
  for (const Case& c : cases) {
    std::vector<std::string> script = Configured({"DSCreateEntry"});
    if (!c.loads) script.back() = "!" + script.back();
    HostRun run = Run(script, c.environment);
    EXPECT_EQ(run.Program.Status, 0) << c.what << ": " << run.Program.Err;
    EXPECT_EQ(run.Console(), c.console) << c.what;
    if (c.loads) EXPECT_EQ(run.Active(2), Range({1, 187})) << c.what;  // registered in table order
    else
      for (const Registration& r : run.Registrations) {
        // Nothing registered; shutdown's withdrawals of the rows are refused harmlessly.
        EXPECT_EQ(r.What, "unregister") << c.what;
        EXPECT_EQ(r.Result, -702) << c.what;
      }
  }
}

TEST_F(QuilinstTest, MonitorAppliesChangesAtTheNextPoll) {
  // Waits long enough for at least one poll of one second, under load too.
  const std::string poll = "sleep 4000";
  HostRun run = Run({"server srv", "write srv ORG\\SRV1 TAuditInstrumentation DSCreateEntry",
                     "load " + Module(),
                     // 1: a change: 173 added, 1 withdrawn
                     "write srv ORG\\SRV1 TAuditInstrumentation DSLogout", poll,
                     // 2: a new revision, the same configuration: nothing changes
                     "write srv ORG\\SRV1 Description touched", poll,
                     // 3: DSInlineEvents added later changes no priority
                     "write srv ORG\\SRV1 TAuditInstrumentation DSLogout DSInlineEvents DSDeleteEntry", poll,
                     // 4: every value removed: only the transaction rows stay
                     "write srv ORG\\SRV1 TAuditInstrumentation", poll});
  ASSERT_EQ(run.Program.Status, 0) << run.Program.Err;
  EXPECT_EQ(run.Console(), "");
  std::vector<std::string> lines;
  for (const Registration& r : run.Registrations) {
    EXPECT_EQ(r.Priority, 1);
    EXPECT_EQ(r.Result, 0);
    lines.push_back(r.What + " " + std::to_string(r.Type));
  }
  std::vector<std::string> expected = {
      "register 1", "register 187", "register 213",      // start-up
      "unregister 1", "register 173",                     // 1
      "register 2",                                       // 3
      "unregister 2", "unregister 173",                   // 4
      "unregister 187", "unregister 213"};                // shutdown
  EXPECT_EQ(lines, expected);
}

TEST_F(QuilinstTest, MonitorRetriesAFailedReReadAndEndsOnAFailedStart) {
  // The first re-read (the second HCXReadToCB) fails: the change is applied at
  // the poll after.
  HostRun retried = Run({"server srv", "write srv ORG\\SRV1 TAuditInstrumentation DSCreateEntry", "load " + Module(),
                         "write srv ORG\\SRV1 TAuditInstrumentation DSDeleteEntry", "sleep 5000"},
                        {"TAUDIT_QUILLON_FAIL=HCXReadToCB@2"});
  ASSERT_EQ(retried.Program.Status, 0) << retried.Program.Err;
  EXPECT_EQ(retried.Active(retried.Registrations.size() - 3), Range({2, 187, 213}));
  EXPECT_EQ(retried.Console(), "");

  // The monitor's own first revision read (the second HCXReadToBuffer) fails:
  // it ends with message 0, and later changes are not applied.
  HostRun ended = Run({"server srv", "write srv ORG\\SRV1 TAuditInstrumentation DSCreateEntry", "load " + Module(),
                       "sleep 1500", "write srv ORG\\SRV1 TAuditInstrumentation DSDeleteEntry", "sleep 2500"},
                      {"TAUDIT_QUILLON_FAIL=HCXReadToBuffer@2=-632"});
  ASSERT_EQ(ended.Program.Status, 0) << ended.Program.Err;
  EXPECT_EQ(ended.Console(), Line("Configuration monitor could not read configuration, error -632."));
  for (const Registration& r : ended.Registrations) EXPECT_NE(r.Type, 2);
}

TEST_F(QuilinstTest, TypedNamesFollowTheInstallationsSchema) {
  // The channel's class names by its superclass's naming attribute (CN), the
  // channel container by OU, the services container by O; name-syntax
  // attributes give entry IDs.
  std::string log = File("typed.rec");
  HostRun run = Run({"server srv", "load " + LibDir() + "/recorder.so out=" + log + " 3:0 5:0",
                     "rename srv \"Logging Services\\Channels\\File\" \"File 2\"",
                     "rename srv \"Logging Services\\Channels\\File 2\" File",
                     "add srv ORG\\SRV1 TAuditLoggingServer \"Logging Services\""});
  ASSERT_EQ(run.Program.Status, 0) << run.Program.Err;
  std::string recorded = ReadFile(log);
  EXPECT_NE(recorded.find("\tdn=CN=File.OU=Channels.O=Logging Services.T=T1\tdn2=CN=File 2.OU=Channels.O=Logging Services.T=T1"),
            std::string::npos) << recorded;
  // A value of a name-syntax attribute: syntax 1 at +16 of the value record.
  size_t value = recorded.find("type=5\tsize=40\t");
  ASSERT_NE(value, std::string::npos) << recorded << run.Program.Out << run.Program.Err;
  std::string bytes = recorded.substr(recorded.find("record=", value) + 7, 80);
  EXPECT_EQ(bytes.substr(32, 8), "01000000") << bytes;  // the syntax
  EXPECT_EQ(bytes.substr(64, 8), "04000000") << bytes;  // a 4-byte value: the entry ID
  // The store's writes went through: the last rename put the name back.
  HostRun again = Run({"server srv", "read srv \"Logging Services\\Channels\\File\" CN"});
  EXPECT_EQ(again.Program.Status, 0) << again.Program.Err;
}

TEST_F(QuilinstTest, ShutdownFreesItsContextsAndNoneThatItNeverHad) {
  const std::string clean = "quillonrun: client contexts: 0 open at the end, 0 calls on unknown contexts\n";
  struct Case {
    const char* what;
    std::vector<std::string> environment;
  } cases[] = {
      {"the monitor's context", {}},
      // The monitor gets no context: ConfigContext stays -1 and shutdown frees none.
      {"no monitor context", {"TAUDIT_QUILLON_FAIL=HCXCreateContext@2=-150"}},
  };
  for (const Case& c : cases) {
    HostRun run = Run(Configured({"DSCreateEntry"}), c.environment);
    EXPECT_EQ(run.Program.Status, 0) << c.what << run.Program.Err;
    EXPECT_NE(run.Program.Out.find(clean), std::string::npos) << c.what << run.Program.Out;
    EXPECT_EQ(run.Console(), "") << c.what;  // the monitor ends without a message
  }
}

TEST_F(QuilinstTest, UnloadRefusedOnlyWithDashNAsFirstArgument) {
  struct Case {
    const char* args;
    bool refused;
  } cases[] = {{"-n", true}, {"-N", true}, {"x -n", false}, {"", false}};
  for (const Case& c : cases) {
    std::vector<std::string> script = Configured({"DSCreateEntry"}, c.args);
    script.push_back(std::string(c.refused ? "!" : "") + "unload quilinst.so");
    HostRun run = Run(script);
    EXPECT_EQ(run.Program.Status, 0) << c.args << ": " << run.Program.Err;
    // Whether refused or not, the module ended in order: nothing stays registered.
    EXPECT_EQ(run.Active(), std::set<int>()) << c.args;
  }
}

TEST_F(QuilinstTest, LoadAndUnloadWhileEightThreadsRaiseEvents) {
  // Thread 0 loads and unloads the module each iteration while the others
  // raise events of the types it registers, queued and inline. A call that
  // reached the module after its XHModuleExit returned would run unmapped
  // code (and the sanitizer builds would report it).
  for (const char* values : {"DSCreateEntry DSAddValue", "DSInlineEvents DSCreateEntry DSAddValue"}) {
    std::vector<std::string> script = {
        "server srv",
        "@0 write srv ORG\\SRV1 TAuditInstrumentation " + std::string(values),
        "@0 load " + Module(),
        "event 1 size=20 e+8=ORG\\SRV1 w+0=0",
        "event 5 size=44 e+8=ORG\\SRV1 s+12=Description w+16=3 w+32=4 x+36=41000000",
        "event 213",
        "event 1 size=20 e+8=ORG w+4=36",
        "event 187",
        "@0 unload quilinst.so",
    };
    HostRun run = Run(script, {}, {"-threads", "8", "-repeat", "4"});
    ASSERT_EQ(run.Program.Status, 0) << values << run.Program.Err;
  }
}

}  // namespace
