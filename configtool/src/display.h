// The narrow interface through which tesscfg talks to the administrator.
//
// The schema and configuration routines report every item on a progress row,
// ask before deleting configured servers and show a message window; the
// commands begin with a login and may end in the main menu. They do all of
// that through a ConfigDisplay and never draw themselves: the silent mode
// ("-silent") shows nothing, the line-mode console stands in for the curses
// screens, and the screens implement the same calls.
#pragma once

#include <stdio.h>

#include <string>
#include <string_view>
#include <vector>

// ConfirmDialog results: Enter continues, Ctrl-C aborts.
constexpr int CONFIRM_ENTER = 0;
constexpr int CONFIRM_ABORT = 255;

class ConfigDisplay {
 public:
  virtual ~ConfigDisplay() = default;

  // The screens' life: started once before the login, ended once at exit.
  virtual void StartScreens() = 0;
  virtual void EndScreens() = 0;
  virtual void ClearScreen() = 0;

  // Progress rows. The schema routines set the row counter to 6 when they
  // start; the display advances it after each row.
  virtual void SetProgressRow(int row) = 0;
  // The heading of the current step (a message-table entry), on row 0.
  virtual void Heading(int message) = 0;
  // One item: its name at column 3 of the current row, the result text
  // right after it.
  virtual void Item(std::string_view name, std::string_view result) = 0;
  // A row of its own holding one text from `column` on.
  virtual void ProgressText(int column, std::string_view text) = 0;

  // The confirmation dialog with a message-table text: CONFIRM_ENTER or
  // CONFIRM_ABORT. The silent mode answers CONFIRM_ENTER.
  virtual int ConfirmDialog(int message) = 0;
  // A message window with a message-table text; returns after a key.
  virtual void ShowMessageWindow(int message) = 0;

  // A piece of requested work that failed (the exit status will say so);
  // `text` names the item and the directory's error, never a password.
  virtual void Failure(std::string_view text) = 0;

  // The login of the administrator (AdministratorLogin does the directory
  // work): 1 logged in, 0 when the administrator gave up.
  virtual int LoginForm() = 0;
  // The main menu; returns at once when the tool's stop switch is set.
  virtual void MainMenu() = 0;
  // The form for the logging-server object's name, pre-filled with the
  // tool's name; on acceptance it stores the name and runs
  // CreateLoggingServer. 1 accepted, 0 cancelled.
  virtual int CreateServerForm() = 0;
};

// "-silent": draws nothing, confirms everything, logs nobody in (the silent
// mode logs in itself); failures go to standard error as one line each, so
// that standard output stays as the unattended mode promises it.
class SilentDisplay : public ConfigDisplay {
 public:
  void StartScreens() override {}
  void EndScreens() override {}
  void ClearScreen() override {}
  void SetProgressRow(int) override {}
  void Heading(int) override {}
  void Item(std::string_view, std::string_view) override {}
  void ProgressText(int, std::string_view) override {}
  int ConfirmDialog(int) override { return CONFIRM_ENTER; }
  void ShowMessageWindow(int) override {}
  void Failure(std::string_view text) override;
  int LoginForm() override { return 0; }
  void MainMenu() override {}
  int CreateServerForm() override { return 0; }
};

// The line-mode stand-in for the curses screens: progress rows and messages
// as lines on standard output, the login from "-u:" and the password
// sources (PasswordSource), the confirmation, the main menu and the
// server-name form as lines read from standard input.
class ConsoleDisplay : public ConfigDisplay {
 public:
  // `arguments`: the whole command line (for "-u:" and "-p:").
  ConsoleDisplay(FILE* input, FILE* output, std::vector<std::string> arguments);

  void StartScreens() override {}
  void EndScreens() override { fflush(output_); }
  void ClearScreen() override {}
  void SetProgressRow(int) override {}
  void Heading(int message) override;
  void Item(std::string_view name, std::string_view result) override;
  void ProgressText(int column, std::string_view text) override;
  int ConfirmDialog(int message) override;
  void ShowMessageWindow(int message) override;
  void Failure(std::string_view text) override;
  int LoginForm() override;
  void MainMenu() override;
  int CreateServerForm() override;

 private:
  bool ReadLine(std::string& line);

  FILE* input_;
  FILE* output_;
  std::vector<std::string> arguments_;
  int lastHeading_ = -1;
};
