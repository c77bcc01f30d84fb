// The displays of today: the silent mode, and the line-mode console that
// stands in for the curses screens. Progress rows become lines, the
// dialogs read their answer as a line, and the login takes "-u:" and the
// password sources that the unattended commands use.
#include <ctype.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "defaultobjects.h"
#include "display.h"
#include "login.h"
#include "messages.h"
#include "names.h"
#include "schema.h"
#include "toolstate.h"

namespace {

void PrintFailure(std::string_view text) {
  fprintf(stderr, "%s: %.*s\n", TESSCFG_TITLE, int(text.size()), text.data());
  fflush(stderr);
}

void TrimTrailingSpace(std::string& text) {
  while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
}

}  // namespace

void SilentDisplay::Failure(std::string_view text) { PrintFailure(text); }

ConsoleDisplay::ConsoleDisplay(FILE* input, FILE* output, std::vector<std::string> arguments)
    : input_(input), output_(output), arguments_(std::move(arguments)) {}

bool ConsoleDisplay::ReadLine(std::string& line) {
  line.clear();
  fflush(output_);
  bool got = false;
  for (int c; (c = getc(input_)) != EOF;) {
    got = true;
    if (c == '\n') break;
    if (line.size() < TOOL_PATH_CHARS) line.push_back(char(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return got;
}

void ConsoleDisplay::Heading(int message) {
  if (message == lastHeading_) return;
  lastHeading_ = message;
  fprintf(output_, "%s\n", MessageText(message));
}

void ConsoleDisplay::Item(std::string_view name, std::string_view result) {
  fprintf(output_, "   %.*s%.*s\n", int(name.size()), name.data(), int(result.size()), result.data());
}

void ConsoleDisplay::ProgressText(int column, std::string_view text) {
  fprintf(output_, "%*s%.*s\n", column, "", int(text.size()), text.data());
}

int ConsoleDisplay::ConfirmDialog(int message) {
  fprintf(output_, "%s\nPress Enter to continue or <CTRL-C> to abort\n", MessageText(message));
  std::string answer;
  if (!ReadLine(answer)) return CONFIRM_ABORT;
  TrimTrailingSpace(answer);
  return answer.empty() || SameName(answer, "y") || SameName(answer, "yes") ? CONFIRM_ENTER : CONFIRM_ABORT;
}

void ConsoleDisplay::ShowMessageWindow(int message) { fprintf(output_, "%s\n", MessageText(message)); }

void ConsoleDisplay::Failure(std::string_view text) {
  fflush(output_);
  PrintFailure(text);
}

int ConsoleDisplay::LoginForm() {
  std::optional<std::string> name, password;
  for (size_t i = 1; i < arguments_.size(); ++i) {
    const std::string& arg = arguments_[i];
    if (HasPrefix(arg, "-u:")) name = arg.substr(3);
    if (HasPrefix(arg, "-p:")) password = arg.substr(3);
  }
  if (!name && isatty(fileno(input_))) {
    fprintf(stderr, "%s ", MessageText(MSG_ADMINISTRATOR_NAME));
    std::string typed;
    if (ReadLine(typed)) name = typed;
  }
  if (name) TrimTrailingSpace(*name);
  std::string secret;
  bool usable = name && !name->empty() && name->size() <= TOOL_NAME_CHARS &&
                ReadAdministratorPassword(password, input_, secret);
  if (password) WipeText(*password);
  for (std::string& arg : arguments_)
    if (HasPrefix(arg, "-p:")) WipeText(arg);
  LoginResult login = usable ? AdministratorLogin(*name, secret, true) : LoginResult::Failed;
  WipeText(secret);
  if (login == LoginResult::OldInterface) fputs("\rDXB API not compatible\n", output_);
  if (login != LoginResult::LoggedIn) return 0;
  fprintf(output_, "%s\n", MessageText(MSG_AUTHENTICATED));
  return 1;
}

void ConsoleDisplay::MainMenu() {
  static const int items[] = {MSG_MENU_ADD_SCHEMA, MSG_MENU_REMOVE_SCHEMA, MSG_MENU_CONFIGURE_SERVER, MSG_MENU_EXIT};
  while (!Tool.Stop) {
    for (int i = 0; i < 4; ++i) fprintf(output_, "%d %s\n", i + 1, MessageText(items[i]));
    std::string choice;
    if (!ReadLine(choice)) break;
    TrimTrailingSpace(choice);
    if (choice == "1") {
      ExtendSchema();
    } else if (choice == "2") {
      unsigned left = 0;
      if (RemoveSchemaReporting(&left) && left > 0)
        NoteFailure(std::to_string(left) + " schema items could not be removed");
    } else if (choice == "3") {
      CreateServerForm();
    } else if (choice == "4") {
      Tool.Stop = true;
    }
  }
}

int ConsoleDisplay::CreateServerForm() {
  fprintf(output_, "%s\n%s [%s]\n", MessageText(MSG_CREATE_SERVER_TITLE), MessageText(MSG_LOG_SERVERNAME),
          Tool.LoggingServerName.c_str());
  std::string name;
  if (!ReadLine(name)) return 0;
  TrimTrailingSpace(name);
  if (name.size() > LOGGING_SERVER_NAME_CHARS) {
    NoteFailure("The logging server's name is longer than 63 characters");
    return 0;
  }
  if (!name.empty()) Tool.LoggingServerName = name;
  CreateLoggingServer(nullptr);
  return 1;
}
