// tesscfg's curses screens: the login form, the main menu, the server-name
// form, the confirmation dialog, the message window and the progress rows,
// built with the wide-character ncurses form and menu libraries.
//
// The screens run when standard input and output are terminals and ncurses
// knows the terminal (newterm, which returns NULL instead of ending the
// process); otherwise the line-mode console stands in. While they are up,
// the console lines that the routines print (OSLError on standard output)
// and the failure lines (standard error) are held and printed, in order,
// once ncurses has ended, so that they neither corrupt the screen nor vanish
// with it.
//
// Every window, form and menu call is checked: on a terminal smaller than a
// window, the window is placed as far as it fits and clipped, and the keys
// still work.
#pragma once

#include <form.h>
#include <menu.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "display.h"

// The out values of TranslateFormKey.
constexpr int FORM_KEY_REQUEST = 0;  // the result goes to the form
constexpr int FORM_KEY_ENTER = -254;
constexpr int FORM_KEY_CANCEL = -255;

// A key as the form window read it: a function key (KEY_*) or a character.
struct FormKey {
  bool Function;
  int Code;
};

// The form key table: the form request for `key` (REQ_*), or the character
// to insert; Enter and Ctrl-C come back as a request the form does not know
// with `*out` FORM_KEY_ENTER or FORM_KEY_CANCEL.
int TranslateFormKey(FORM* form, FormKey key, int* out);
// Hands the translation of `key` to the form (a request, or the character
// as typed); whatever the form rejects beeps. Returns the form's answer.
int ApplyFormKey(FORM* form, FormKey key, int request);

// The menu key table: the menu request for `key`, or the key itself for the
// menu's pattern matching; `*select` is set for the keys that choose.
int TranslateMenuKey(FormKey key, bool* select);

// A window of `rows` × `columns` at (row, column), moved and cut so that it
// fits the screen; NULL only when the screen has no room at all.
WINDOW* NewClippedWindow(int rows, int columns, int row, int column);
// Where a dialog or message window of 10 × 70 goes: (row, column) when it
// fits, else centred.
void DialogPlace(int lines, int columns, int* row, int* column);
// A message text split at its line breaks, each line wrapped at a blank to
// at most `width` characters.
std::vector<std::string> WrapMessage(std::string_view text, size_t width);

class ScreenDisplay : public ConfigDisplay {
 public:
  // ncurses on `input` and `output` (terminals) for the terminal TERM names;
  // NULL when it cannot start. `holdOutput`: standard output and error are
  // held while the screens are up (the program; tests draw on a terminal of
  // their own and keep theirs).
  static std::unique_ptr<ScreenDisplay> Open(FILE* input, FILE* output, bool holdOutput);
  ~ScreenDisplay() override;

  void StartScreens() override;
  void EndScreens() override;
  void ClearScreen() override;
  void SetProgressRow(int row) override { progressRow_ = row; }
  void Heading(int message) override;
  void Item(std::string_view name, std::string_view result) override;
  void ProgressText(int column, std::string_view text) override;
  int ConfirmDialog(int message) override { return ConfirmDialogAt(-1, -1, message); }
  void ShowMessageWindow(int message) override { ShowMessageWindowAt(-1, -1, message); }
  void Failure(std::string_view text) override;
  int LoginForm() override;
  void MainMenu() override;
  int CreateServerForm() override;

  // The progress writers: a heading (row -1) on row 0 from `column`, or a
  // text on `row` after blanking it; both blank the rest of the row, put the
  // cursor at the start of the row and refresh. They return the next
  // progress row (after 7 comes 1).
  int ShowStatusMessage(int row, int column, int message);
  int ShowStatusText(int row, int column, std::string_view text);
  void RefreshAtRow(int row);
  // The dialog and message windows at (row, column); -1: centred.
  int ConfirmDialogAt(int row, int column, int message);
  int ShowMessageWindowAt(int row, int column, int message);

  int ProgressRow() const { return progressRow_; }

 private:
  ScreenDisplay() = default;
  void Hold();
  void CollectHeld();
  void ReleaseHeld();

  SCREEN* screen_ = nullptr;
  FILE* terminalOut_ = nullptr;
  int progressRow_ = 0;
  // Held output: the saved descriptors, the files that take the lines and
  // what was collected from them (descriptor, text) in order.
  bool holding_ = false;
  int savedOut_ = -1, savedErr_ = -1;
  FILE* heldOut_ = nullptr;
  FILE* heldErr_ = nullptr;
  long heldOutRead_ = 0, heldErrRead_ = 0;
  std::vector<std::pair<int, std::string>> held_;
};
