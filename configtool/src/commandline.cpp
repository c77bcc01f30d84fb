// The command line of tesscfg and its two unattended modes.
#include "commandline.h"

#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "defaultobjects.h"
#include "directorylists.h"
#include "display.h"
#include "logschemafiles.h"
#include "login.h"
#include "messages.h"
#include "names.h"
#include "schema.h"
#include "screens.h"
#include "toolstate.h"

namespace {

bool IsHelp(std::string_view arg) { return arg == "-h" || arg == "-?" || arg == "/?" || arg == "/h"; }

// Takes the value of `option` from `arg` when it has that prefix. A value
// longer than `limit` is refused (counted as a failure); its text is never
// echoed, since it may be a password.
enum class Taken { No, Yes, TooLong };
Taken TakeValue(std::string_view arg, std::string_view option, size_t limit, std::string& field) {
  if (!HasPrefix(arg, option)) return Taken::No;
  std::string_view value = arg.substr(option.size());
  if (value.size() > limit) {
    NoteFailure("The value of " + std::string(option) + " is longer than " + std::to_string(limit) + " characters");
    return Taken::TooLong;
  }
  field = std::string(value);
  return Taken::Yes;
}

// "-lscdir:" anywhere on the command line.
bool TakeLogSchemaDirectory(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (TakeValue(argv[i], "-lscdir:", TOOL_PATH_CHARS, Tool.LogSchemaDirectory) == Taken::TooLong) return false;
  return true;
}

// The configuration of this server: a configured one is left alone.
void ConfigureThisServer() {
  if (IsServerConfigured(Tool.ServerObjectName.c_str())) {
    Tool.Display->ShowMessageWindow(MSG_SERVER_ALREADY_CONFIGURED);
    return;
  }
  if (!Tool.Display->CreateServerForm()) NoteFailure("The configuration of this server was cancelled");
}

// Runs the command of the first argument; false for an argument that names
// none (the main menu follows then).
bool RunCommand(std::string_view command) {
  if (SameName(command, "-add") || SameName(command, "-update")) {
    ExtendSchema();
  } else if (SameName(command, "-qds")) {
    if (RemoveSchema()) ExtendSchema();
  } else if (SameName(command, "-remove")) {
    unsigned left = 0;
    if (RemoveSchemaReporting(&left) && left > 0)
      NoteFailure(std::to_string(left) + " schema items could not be removed");
  } else if (SameName(command, "-full") || SameName(command, "-pinstall")) {
    if (RemoveSchema()) {
      ExtendSchema();
      ConfigureThisServer();
    }
  } else if (SameName(command, "-server")) {
    ConfigureThisServer();
  } else {
    return false;
  }
  return true;
}

int ExitStatus(bool succeeded) { return succeeded && Tool.Failures == 0 ? 0 : EXIT_STATUS_FAILED; }

}  // namespace

bool OpenDirectory() {
  if (!DXBInit()) {
    fprintf(stderr, "tesscfg: the directory cannot be opened (directory error %d)\n", DXBGetLastError());
    return false;
  }
  char server[DXB_SERVER_NAME_BYTES] = "";
  char tree[DXB_TREE_NAME_BYTES] = "";
  if (!DXBGetServerInfo(server, tree, nullptr)) {
    fprintf(stderr, "tesscfg: the directory names no server object (directory error %d)\n", DXBGetLastError());
    return false;
  }
  Tool.ServerObjectName = server;
  Tool.TreeName = tree;
  Tool.TreeNameWithBackslash = std::string("\\") + tree;
  ReadConfiguration();
  return true;
}

void PrintUsage(FILE* out) {
  fputs("\rTESSCFG $Revision:   1.24  $\n"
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
        "The name of this error file can be set int the ERRORFILE environment variable\n",
        out);
}

int IsServerConfigured(const char* serverObject) {
  ValueListPtr list = NewValueList(Tool.Directory);
  return list && DXBReadDN(serverObject, "TAuditLoggingServer", list.get()) >= 1 ? 1 : 0;
}

int SilentInstall(int argc, char** argv) {
  Tool.Silent = true;
  Tool.Channels.SMTP = false;
  Tool.Channels.MySQL = false;

  std::optional<std::string> user, password;
  bool refused = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string value;
    auto take = [&](std::string_view option, size_t limit, std::string& field) {
      Taken taken = TakeValue(arg, option, limit, field);
      refused = refused || taken == Taken::TooLong;
      return taken != Taken::No;
    };
    if (SameName(arg, "-m")) {
      Tool.Channels.MySQL = true;
    } else if (take("-u:", TOOL_NAME_CHARS, value)) {
      user = value;
    } else if (take("-p:", TOOL_NAME_CHARS, value)) {
      password = value;
    } else if (take("-c:", TOOL_NAME_CHARS, value)) {
      DottedNameToDN(value, Tool.CustomContainer);
      Tool.Layout = ConfigLayout::Custom;
    } else if (take("-lscdir:", TOOL_PATH_CHARS, Tool.LogSchemaDirectory) || take("-mh:", TOOL_NAME_CHARS, Tool.MySQL.Host) ||
               take("-mu:", TOOL_NAME_CHARS, Tool.MySQL.User) || take("-mp:", TOOL_NAME_CHARS, Tool.MySQL.Password) ||
               take("-md:", TOOL_NAME_CHARS, Tool.MySQL.Database) || take("-mt:", TOOL_NAME_CHARS, Tool.MySQL.Table)) {
    }
    WipeText(value);
  }
  // The MySQL password may come from the setting instead of the command line.
  if (Tool.MySQL.Password.empty())
    if (const char* setting = getenv("TAUDIT_MYSQL_PASSWORD")) {
      if (std::string_view(setting).size() > TOOL_NAME_CHARS) {
        NoteFailure("TAUDIT_MYSQL_PASSWORD is longer than 256 characters");
        refused = true;
      } else {
        Tool.MySQL.Password = setting;
      }
    }
  if (refused) return 0;
  if (!user) {
    NoteFailure(MessageText(MSG_USER_MISSING));
    return 0;
  }

  std::string secret;
  bool havePassword = ReadAdministratorPassword(password, stdin, secret);
  if (password) WipeText(*password);
  LoginResult login = havePassword ? AdministratorLogin(*user, secret, true) : LoginResult::Failed;
  WipeText(secret);
  if (login != LoginResult::LoggedIn) {
    NoteFailure(MessageText(login == LoginResult::OldInterface ? MSG_DXB_OUT_OF_DATE : MSG_AUTHENTICATION_FAILED));
    return 0;
  }
  ExtendSchema();
  CreateLoggingServer(Tool.Layout == ConfigLayout::Default ? nullptr : Tool.CustomContainer.c_str());
  WipeText(Tool.MySQL.Password);
  ReleaseLogin();
  return 1;
}

int TessCfgMain(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  // The usage needs no directory.
  if (IsHelp(first)) {
    PrintUsage(stdout);
    return 0;
  }

  SilentDisplay silent;
  ResetToolState(&silent);
  if (!OpenDirectory()) return EXIT_STATUS_FAILED;
  if (SameName(first, "-silent")) return ExitStatus(SilentInstall(argc, argv) == 1);
  if (SameName(first, "-lsc")) return ExitStatus(InstallLSCFile(argc, argv) == 1);

  // The screens on a terminal that ncurses knows, else the line-mode console.
  std::unique_ptr<ScreenDisplay> screens = ScreenDisplay::Open(stdin, stdout, true);
  ConsoleDisplay console(stdin, stdout, std::vector<std::string>(argv, argv + argc));
  ConfigDisplay* display = screens ? static_cast<ConfigDisplay*>(screens.get()) : &console;
  Tool.Display = display;
  display->StartScreens();
  display->SetProgressRow(0);
  bool loggedIn = display->LoginForm() == 1;
  if (!loggedIn) {
    Tool.Stop = true;
    NoteFailure(MessageText(MSG_AUTHENTICATION_FAILED));
  }
  if (!Tool.Stop && argc > 1) {
    if (!TakeLogSchemaDirectory(argc, argv)) Tool.Stop = true;
    else if (RunCommand(first)) Tool.Stop = true;
  }
  display->MainMenu();
  display->EndScreens();
  ReleaseLogin();
  Tool.Display = &silent;
  return ExitStatus(true);
}
