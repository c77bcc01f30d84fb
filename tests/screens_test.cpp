// tesscfg's curses screens end to end: the real program in a tmux pane (80 ×
// 24, TERM=screen) under a shell that reports its exit status and the
// terminal's modes afterwards, on a store made by dxbadmin create and
// tesscfg -silent. Keys are typed with send-keys; the screen is read back
// with capture-pane.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "dxb.h"
#include "taudit/testenv.h"
#include "tmuxpane.h"
#include "tooltest.h"

namespace {

using Screen = std::vector<std::string>;
using tooltest::kAdmin;
using tooltest::kAdminPassword;

constexpr const char* kWrongPassword = "wrong-Pass-99";

bool Has(const Screen& s, const std::string& text) {
  for (const std::string& row : s)
    if (row.find(text) != std::string::npos) return true;
  return false;
}

class Screens : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = dir_.File("directory.db");
    ASSERT_TRUE(tooltest::CreateStore(store_));
    tooltest::ProgramResult r = tooltest::RunProgram(
        "tesscfg", {"-silent", std::string("-u:") + kAdmin, "-lscdir:" + taudit_test::SourceDir() + "/configtool/logschema"},
        std::string(kAdminPassword) + "\n", Environment());
    ASSERT_EQ(r.Status, 0) << r.Err;
    configured_ = Dump();
  }
  std::vector<std::string> Environment() const {
    return {"TAUDIT_DXB_STORE=" + store_, "TAUDIT_SERVER_SECRET=" + dir_.File("secret"),
            "TAUDIT_DXB_HASH_ITERATIONS=1000"};
  }
  std::string Dump() const { return tooltest::DumpStore(store_); }

  // tesscfg with `arguments` in a pane; the shell then prints "exit=N" and
  // the terminal's modes.
  void Start(const std::string& arguments = "", std::vector<std::string> more = {}, int width = 80, int height = 24) {
    std::vector<std::string> environment = Environment();
    environment.insert(environment.end(), {"TERM=screen", "PATH=/usr/bin:/bin"});
    environment.insert(environment.end(), more.begin(), more.end());
    std::string script = taudit_test::BinDir() + "/tesscfg " + arguments + "; echo \"exit=$?\"; stty -a";
    pane_.reset();  // one pane at a time on the test's socket
    pane_ = TmuxPane::Start(dir_.Path(), {"sh", "-c", script}, environment, width, height);
    ASSERT_NE(pane_, nullptr);
  }
  // Everything the pane showed on its normal screen, history included.
  std::string History() const {
    std::string all;
    for (const std::string& row : pane_->Capture(false, true)) all += row + "\n";
    return all;
  }
  // Waits for `text`; the password never shows, whatever the screen holds.
  bool WaitFor(const std::string& text) {
    bool shown = pane_->WaitForText(text);
    Screen s = pane_->Capture();
    EXPECT_FALSE(Has(s, kAdminPassword) || Has(s, kWrongPassword)) << DumpPane();
    return shown;
  }
  std::string DumpPane() const {
    std::string out;
    for (const std::string& row : pane_->Capture()) out += row + "\n";
    return out;
  }
  void Login(const std::string& name, const std::string& password) {
    ASSERT_TRUE(WaitFor("Press <TAB> to switch fields, <ENTER> to accept")) << DumpPane();
    pane_->Type(name);
    pane_->SendKeys({"Tab"});
    pane_->Type(password);
    pane_->SendKeys({"Enter"});
  }
  // The exit status the shell printed, and whether echo is on again.
  int ExitStatus() {
    EXPECT_TRUE(pane_->WaitExit());
    Screen s = pane_->Capture(false, true);
    std::string all;
    for (const std::string& row : s) all += row + "\n";
    // The words of the shell's lines: "exit=N", then stty's settings.
    std::istringstream words(all);
    int status = -1;
    bool echo = false, noEcho = false, noCanonical = false;
    for (std::string word; words >> word;) {
      if (word.starts_with("exit=")) status = atoi(word.c_str() + 5);
      echo = echo || word == "echo";
      noEcho = noEcho || word == "-echo";
      noCanonical = noCanonical || word == "-icanon";
    }
    EXPECT_NE(status, -1) << all;
    EXPECT_TRUE(echo && !noEcho && !noCanonical) << all;
    return status;
  }

  tooltest::TempDir dir_;
  std::string store_, configured_;
  std::unique_ptr<TmuxPane> pane_;
};

TEST_F(Screens, LoginRetriesThenMenuConfiguresAndExits) {
  Start();
  ASSERT_TRUE(WaitFor("Log in as the administrator"));
  Screen s = pane_->Capture();
  EXPECT_TRUE(Has(s, "Administrator name:") && Has(s, "Password:")) << DumpPane();
  EXPECT_TRUE(Has(s, "Please enter admin user DN (e.g. Admin.Orbrell)")) << DumpPane();

  // A wrong password: the error text on row 0 and the retry prompt.
  Login(kAdmin, kWrongPassword);
  ASSERT_TRUE(WaitFor("Login failed, try again?")) << DumpPane();
  s = pane_->Capture();
  EXPECT_EQ(TextAt(s, 0, 0, 60), "DS Error: Many OS errors are originally case 0xFF.");
  EXPECT_TRUE(Has(s, "Yes") && Has(s, "No"));
  pane_->SendKeys({"Enter"});  // "Yes"
  // An empty name fails the same way.
  ASSERT_TRUE(WaitFor("Press <TAB> to switch fields, <ENTER> to accept"));
  ASSERT_TRUE(pane_->WaitFor([](const Screen& s) { return !Has(s, "Login failed"); }));
  pane_->SendKeys({"Enter"});
  ASSERT_TRUE(WaitFor("Login failed, try again?")) << DumpPane();
  pane_->SendKeys({"Enter"});
  ASSERT_TRUE(pane_->WaitFor([](const Screen& s) { return !Has(s, "Login failed"); }));

  Login(kAdmin, kAdminPassword);
  ASSERT_TRUE(WaitFor("Authenticated to Quillon")) << DumpPane();
  for (const char* item : {"Add Schema Extensions", "Remove Schema Extensions", "Configure This Server", "Exit TessCfg"})
    EXPECT_TRUE(WaitFor(item)) << item;

  // "Configure This Server": the form, pre-filled with the proposed name.
  pane_->SendKeys({"n", "n", "Enter"});
  ASSERT_TRUE(WaitFor("Create Logging Server")) << DumpPane();
  ASSERT_TRUE(pane_->WaitFor([](const Screen& s) {
    for (const std::string& row : s)
      if (row.find("Log Servername:") != std::string::npos) return row.find("Srv1 Logging Server") != std::string::npos;
    return false;
  })) << DumpPane();
  // Emptied, it is refused with the message of entry 27.
  for (int i = 0; i < 25; ++i) pane_->SendKeys({"BSpace"});
  pane_->SendKeys({"Enter"});
  ASSERT_TRUE(WaitFor("You MUST supply a 'Logging Server' name!")) << DumpPane();
  // Typed again and edited: Backspace, "~" and the Delete key.
  pane_->Type("Srv1 Logging Server");
  for (int i = 0; i < 7; ++i) pane_->SendKeys({"BSpace"});  // "Srv1 Logging"
  for (int i = 0; i < 8; ++i) pane_->SendKeys({"Left"});    // on the blank
  pane_->SendKeys({"~", "DC"});                              // "Srv1ogging"
  pane_->Type("B");
  ASSERT_TRUE(WaitFor("Srv1Bogging")) << DumpPane();
  pane_->SendKeys({"Enter"});
  ASSERT_TRUE(WaitFor("Srv1Bogging created")) << DumpPane();
  ASSERT_TRUE(WaitFor("Exit TessCfg"));

  pane_->SendKeys({"n", "Enter"});  // "Exit TessCfg"
  EXPECT_EQ(ExitStatus(), 0) << DumpPane();
  EXPECT_NE(Dump().find("object \"\\T1\\Logging Services\\Srv1Bogging\" class \"TAuditServer\""), std::string::npos);
}

TEST_F(Screens, CancelledServerFormChangesNothing) {
  Start();
  Login(kAdmin, kAdminPassword);
  ASSERT_TRUE(WaitFor("Exit TessCfg")) << DumpPane();
  pane_->SendKeys({"Down", "Down", "Enter"});
  ASSERT_TRUE(WaitFor("Log Servername:")) << DumpPane();
  pane_->SendKeys({"C-c"});
  ASSERT_TRUE(pane_->WaitFor([](const Screen& s) { return !Has(s, "Log Servername:"); })) << DumpPane();
  pane_->SendKeys({"Tab", "Enter"});  // "Exit TessCfg"
  EXPECT_EQ(ExitStatus(), 0) << DumpPane();
  EXPECT_EQ(Dump(), configured_);
}

TEST_F(Screens, GivingUpTheLoginEndsWith255AndRestoresTheTerminal) {
  for (const char* way : {"C-c", "No"}) {
    Start();
    ASSERT_TRUE(WaitFor("Log in as the administrator"));
    if (std::string(way) == "C-c") {
      pane_->SendKeys({"C-c"});
    } else {
      Login(kAdmin, kWrongPassword);
      ASSERT_TRUE(WaitFor("Login failed, try again?"));
      pane_->SendKeys({"n", "Enter"});
    }
    EXPECT_EQ(ExitStatus(), 255) << way << "\n" << DumpPane();
    // The failure line, held while the screens were up, follows them.
    std::string all;
    for (const std::string& row : pane_->Capture(false, true)) all += row + "\n";
    size_t failure = all.find("Tess Cfg: Authentication failed.\nexit=255");
    EXPECT_NE(failure, std::string::npos) << all;
    EXPECT_EQ(all.find("Log in as the administrator"), std::string::npos) << all;
    EXPECT_EQ(Dump(), configured_);
  }
}

// A signal while the screens are up ends ncurses before the process ends.
TEST_F(Screens, SignalsRestoreTheTerminal) {
  for (int signal : {SIGTERM, SIGINT}) {
    Start();
    ASSERT_TRUE(WaitFor("Log in as the administrator"));
    // The pane runs the shell; tesscfg is its one child.
    std::string children = taudit_test::ReadFile("/proc/" + std::to_string(pane_->Pid()) + "/task/" +
                                                 std::to_string(pane_->Pid()) + "/children");
    pid_t tesscfg = atoi(children.c_str());
    ASSERT_GT(tesscfg, 0);
    ASSERT_EQ(kill(tesscfg, signal), 0);
    EXPECT_NE(ExitStatus(), 0) << signal << "\n" << DumpPane();
    EXPECT_EQ(Dump(), configured_);
  }
}

TEST_F(Screens, RemovalAsksFirst) {
  Start("-remove");
  Login(kAdmin, kAdminPassword);
  ASSERT_TRUE(WaitFor("Press Enter to continue or <CTRL-C> to abort")) << DumpPane();
  Screen s = pane_->Capture();
  // The dialog is centred: rows 7 to 16, columns 5 to 74; its text inside the border.
  EXPECT_EQ(TextAt(s, 8, 6, 53), "In order to remove the schema, all configured Logging") << DumpPane();
  EXPECT_EQ(TextAt(s, 9, 6, 27), "Servers need to be removed.");
  EXPECT_EQ(TextAt(s, 10, 6, 31), "The process cannot be reversed!");
  EXPECT_EQ(TextAt(s, 15, 6, 44), "Press Enter to continue or <CTRL-C> to abort");
  pane_->SendKeys({"C-c"});
  EXPECT_EQ(ExitStatus(), 255) << DumpPane();
  EXPECT_EQ(Dump(), configured_);

  Start("-remove");
  Login(kAdmin, kAdminPassword);
  ASSERT_TRUE(WaitFor("Press Enter to continue or <CTRL-C> to abort")) << DumpPane();
  pane_->SendKeys({"Enter"});
  EXPECT_EQ(ExitStatus(), 0) << DumpPane();
  EXPECT_EQ(Dump().find("Logging Services"), std::string::npos);
}

// "Logging Services" of another class: the dialog shows entry 89 wrapped
// inside its border and the removal touches nothing.
TEST_F(Screens, ForeignLoggingServicesIsLeftAlone) {
  setenv("TAUDIT_DXB_STORE", store_.c_str(), 1);
  ASSERT_TRUE(DXBInit());
  DXBContext admin = DXBAuthenticate("TEST", "\\T1\\ORG\\Admin", kAdminPassword);
  ASSERT_NE(admin, nullptr);
  DXBValueStruct* list = DXBCreateValueStruct(admin, nullptr);
  DXBValueStruct* none = DXBShareContext(list);
  EXPECT_TRUE(DXBDeleteObject(tooltest::kServices, 1, list));
  EXPECT_TRUE(DXBCreateObject(tooltest::kServices, "Organization", none, none, list));
  DXBDestroyValueStruct(none);
  DXBDestroyValueStruct(list);
  DXBRelease(admin);
  DXBTerminate();
  const std::string foreign = Dump();

  Start("-remove");
  Login(kAdmin, kAdminPassword);
  ASSERT_TRUE(WaitFor("Press Enter to continue or <CTRL-C> to abort")) << DumpPane();
  Screen s = pane_->Capture();
  // Every row of the text stays between the dialog's borders (columns 5 and 74).
  for (int row = 8; row <= 14; ++row) {
    EXPECT_EQ(TextAt(s, row, 5, 1), "x") << DumpPane();
    EXPECT_EQ(TextAt(s, row, 74, 1), "x") << DumpPane();
  }
  EXPECT_NE(TextAt(s, 9, 6, 68).find_first_not_of(' '), std::string::npos) << "the text wraps onto a second row";
  pane_->SendKeys({"Enter"});
  EXPECT_EQ(ExitStatus(), 255) << DumpPane();
  EXPECT_EQ(Dump(), foreign);
}

// A console line that the log-schema installation prints while the screens
// are up (an .lsc file with an invalid first line) appears after them.
TEST_F(Screens, ConsoleLinesFollowTheScreens) {
  const std::string schemas = dir_.File("schemas");
  ASSERT_EQ(mkdir(schemas.c_str(), 0700), 0);
  tooltest::WriteFile(schemas + "/other_en.lsc", "not a header\n");
  Start("-lscdir:" + schemas);
  Login(kAdmin, kAdminPassword);
  ASSERT_TRUE(WaitFor("Exit TessCfg")) << DumpPane();
  pane_->SendKeys({"Enter"});  // "Add Schema Extensions"
  ASSERT_TRUE(WaitFor("Adding system attributes")) << DumpPane();
  EXPECT_FALSE(Has(pane_->Capture(), "The first line in the .LSC file is invalid")) << DumpPane();
  pane_->SendKeys({"n", "n", "n", "Enter"});  // "Exit TessCfg"
  EXPECT_EQ(ExitStatus(), 255) << History();  // the skipped file fails the run
  std::string all = History();
  EXPECT_NE(all.find("Tess Cfg: The first line in the .LSC file is invalid."), std::string::npos) << all;
  EXPECT_LT(all.find("Tess Cfg: The first line"), all.find("exit=255")) << all;
}

// A name with letters beyond ASCII, typed in a UTF-8 terminal, reaches the
// directory as UTF-8.
TEST_F(Screens, NamesBeyondASCIIAreTyped) {
  Start("", {"LANG=C.UTF-8"});
  Login(kAdmin, kAdminPassword);
  ASSERT_TRUE(WaitFor("Exit TessCfg")) << DumpPane();
  pane_->SendKeys({"n", "n", "Enter"});
  ASSERT_TRUE(WaitFor("Log Servername:")) << DumpPane();
  for (int i = 0; i < 25; ++i) pane_->SendKeys({"BSpace"});
  pane_->Type("Jos\u00e9 Server");
  ASSERT_TRUE(WaitFor("Jos\u00e9 Server")) << DumpPane();
  pane_->SendKeys({"Enter"});
  ASSERT_TRUE(WaitFor("Jos\u00e9 Server created")) << DumpPane();
  pane_->SendKeys({"n", "Enter"});
  EXPECT_EQ(ExitStatus(), 0) << DumpPane();
  EXPECT_NE(Dump().find("\\T1\\Logging Services\\Jos\u00e9 Server\""), std::string::npos);
}

// On a terminal smaller than the windows nothing breaks: the windows are cut
// to the screen and Ctrl-C still leaves with the terminal restored.
TEST_F(Screens, ASmallTerminalStaysUsable) {
  Start("", {}, 30, 10);
  ASSERT_TRUE(pane_->WaitFor([](const Screen& s) { return Has(s, "qqqqqqqqqq"); })) << DumpPane();
  pane_->SendKeys({"Enter"});  // the form does not fit: an empty name, refused
  ASSERT_TRUE(WaitFor("DS Error:")) << DumpPane();
  pane_->SendKeys({"n", "Enter"});  // "No"
  EXPECT_EQ(ExitStatus(), 255) << DumpPane();
  EXPECT_EQ(Dump(), configured_);
}

TEST_F(Screens, ServerOnAConfiguredServerShowsTheMessageWindow) {
  Start("-server");
  Login(kAdmin, kAdminPassword);
  ASSERT_TRUE(WaitFor("Press any key to terminate")) << DumpPane();
  Screen s = pane_->Capture();
  EXPECT_EQ(TextAt(s, 8, 6, 34), "This server is already configured.") << DumpPane();
  EXPECT_EQ(TextAt(s, 11, 6, 26), "Press any key to terminate");
  pane_->SendKeys({"x"});
  EXPECT_EQ(ExitStatus(), 0) << DumpPane();
  EXPECT_EQ(Dump(), configured_);
}

}  // namespace
