// Administrator login and the password sources.
#include "login.h"

#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include "names.h"
#include "toolstate.h"

LoginResult AdministratorLogin(std::string_view typedName, const std::string& password, bool tryRelative) {
  std::string dn;
  DottedNameToDN(typedName, dn);
  DXBContext context = DXBAuthenticate("TESSCFG", dn.c_str(), password.c_str());
  if (!context && tryRelative) {
    dn = Tool.TreeNameWithBackslash;
    if (!Tool.ServerContext.empty()) dn += "\\" + Tool.ServerContext;
    dn += "\\";
    dn += typedName;
    context = DXBAuthenticate("TESSCFG", dn.c_str(), password.c_str());
  }
  if (!context) return LoginResult::Failed;
  if (DXBGetAPIVersion(1, nullptr, context) >= 2) {
    DXBRelease(context);
    return LoginResult::OldInterface;
  }
  Tool.Directory = context;
  Tool.AdministratorName = std::string(typedName);
  Tool.AdministratorDN = dn;
  return LoginResult::LoggedIn;
}

void ReleaseLogin() {
  if (Tool.Directory) DXBRelease(Tool.Directory);
  Tool.Directory = nullptr;
}

bool ReadSecretLine(FILE* input, const char* prompt, std::string& line) {
  WipeText(line);
  const bool terminal = isatty(fileno(input));
  termios saved{};
  const bool quiet = terminal && tcgetattr(fileno(input), &saved) == 0;
  if (terminal && prompt) fprintf(stderr, "%s ", prompt);
  if (quiet) {
    termios silent = saved;
    silent.c_lflag &= ~tcflag_t(ECHO);
    tcsetattr(fileno(input), TCSAFLUSH, &silent);
  }
  bool got = false;
  for (int c; (c = getc(input)) != EOF;) {
    got = true;
    if (c == '\n') break;
    line.push_back(char(c));
    if (line.size() > TOOL_NAME_CHARS) break;  // refused below; the rest stays unread
  }
  if (quiet) {
    tcsetattr(fileno(input), TCSAFLUSH, &saved);
    fputc('\n', stderr);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!got || line.size() > TOOL_NAME_CHARS) {
    WipeText(line);
    return false;
  }
  return true;
}

bool ReadAdministratorPassword(const std::optional<std::string>& option, FILE* input, std::string& password) {
  WipeText(password);
  if (option) {
    password = *option;
  } else if (const char* setting = getenv("TAUDIT_ADMIN_PASSWORD")) {
    password = setting;
  } else {
    return ReadSecretLine(input, "Password:", password);
  }
  if (password.size() > TOOL_NAME_CHARS) {
    WipeText(password);
    return false;
  }
  return true;
}
