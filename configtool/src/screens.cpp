// tesscfg's curses screens (see screens.h).
#include "screens.h"

#include <ctype.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "defaultobjects.h"
#include "dserrortext.h"
#include "login.h"
#include "messages.h"
#include "schema.h"
#include "toolstate.h"

namespace {

constexpr int DIALOG_ROWS = 10;
constexpr int DIALOG_COLUMNS = 70;
constexpr int HELP_ROWS = 4;
constexpr int CTRL_C = 3;
// Consecutive failed reads after which the input is taken as gone (a
// closed terminal), so that no loop spins on it.
constexpr int READ_FAILURES = 100;

void TrimTrailingSpace(std::string& text) {
  while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
}

// Writes `text` at (row, column) of `w`, cut at the window's right edge
// instead of wrapping onto the next row.
void PutClipped(WINDOW* w, int row, int column, std::string_view text) {
  if (!w || row < 0 || row >= getmaxy(w) || column < 0 || column >= getmaxx(w)) return;
  size_t room = size_t(getmaxx(w) - column);
  mvwaddnstr(w, row, column, text.data(), int(std::min(text.size(), room)));
}

// Reads one key from `w`; false once the input is gone.
bool ReadKey(WINDOW* w, FormKey& key) {
  for (int failures = 0; failures < READ_FAILURES; ++failures) {
    wint_t ch = 0;
    int r = wget_wch(w ? w : stdscr, &ch);
    if (r == ERR) continue;
    key = {r == KEY_CODE_YES, int(ch)};
    if (key.Function && key.Code == KEY_RESIZE) continue;
    return true;
  }
  return false;
}

struct WindowDeleter {
  void operator()(WINDOW* w) const {
    if (w) delwin(w);
  }
};
using WindowPtr = std::unique_ptr<WINDOW, WindowDeleter>;

// The help window: the last four screen lines, bordered, its lines at rows
// 1 and 2, column 1.
class HelpWindow {
 public:
  HelpWindow() : window_(NewClippedWindow(HELP_ROWS, COLS, LINES - HELP_ROWS, 0)) {}
  ~HelpWindow() {
    if (window_) {
      werase(window_.get());
      wrefresh(window_.get());
    }
  }
  void Show(std::string_view first, std::string_view second) {
    WINDOW* w = window_.get();
    if (!w) return;
    werase(w);
    box(w, 0, 0);
    PutClipped(w, 1, 1, first);
    PutClipped(w, 2, 1, second);
    wnoutrefresh(w);
  }
  void Touch() {
    if (window_) {
      touchwin(window_.get());
      wnoutrefresh(window_.get());
    }
  }

 private:
  WindowPtr window_;
};

// A form with its fields, posted in a bordered window; taken down and freed
// with it.
class PostedForm {
 public:
  explicit PostedForm(std::vector<FIELD*> fields) : fields_(std::move(fields)) {
    bool complete = std::find(fields_.begin(), fields_.end(), nullptr) == fields_.end();
    fields_.push_back(nullptr);
    if (complete) form_ = new_form(fields_.data());
    if (form_) posted_ = PostFormWindow();
  }
  ~PostedForm() {
    if (form_) {
      if (posted_) unpost_form(form_);
      free_form(form_);
    }
    for (FIELD* f : fields_)
      if (f) free_field(f);
    inner_.reset();
    if (outer_) {
      werase(outer_.get());
      wrefresh(outer_.get());
    }
  }
  FORM* Form() const { return form_; }
  FIELD* Field(size_t i) const { return fields_[i]; }
  WINDOW* Window() const { return outer_ ? outer_.get() : stdscr; }
  void Show() {
    if (outer_) {
      box(outer_.get(), 0, 0);
      touchwin(outer_.get());
      wnoutrefresh(outer_.get());
    }
    if (form_ && posted_) pos_form_cursor(form_);
    doupdate();
  }
  // Keys until Enter (true) or Ctrl-C (false); the input gone counts as Ctrl-C.
  bool Edit() {
    for (;;) {
      Show();
      FormKey key;
      if (!ReadKey(Window(), key)) return false;
      int out = FORM_KEY_REQUEST;
      int request = TranslateFormKey(form_, key, &out);
      if (out == FORM_KEY_ENTER) return true;
      if (out == FORM_KEY_CANCEL) return false;
      if (form_ && posted_) ApplyFormKey(form_, key, request);
    }
  }
  // The text of field `i` (the form's edits taken in first).
  std::string Text(size_t i) const {
    if (form_ && posted_) form_driver(form_, REQ_VALIDATION);
    const char* buffer = field_buffer(fields_[i], 0);
    std::string text = buffer ? buffer : "";
    TrimTrailingSpace(text);
    return text;
  }
  // Overwrites field `i` with blanks, then empties it. Reading the blanks
  // back also overwrites the copy that the form library made for the last
  // read of the field's text.
  void Wipe(size_t i) {
    int rows = 0, columns = 0, max = 0;
    if (dynamic_field_info(fields_[i], &rows, &columns, &max) == E_OK) {
      set_field_buffer(fields_[i], 0, std::string(size_t(std::max(columns, max)), ' ').c_str());
      field_buffer(fields_[i], 0);
    }
    set_field_buffer(fields_[i], 0, "");
  }

 private:
  // Bordered, rows + 2 by columns + 4, centred; the fields in a sub-window at
  // row 1, column 2; keypad on.
  bool PostFormWindow() {
    int rows = 0, columns = 0;
    if (scale_form(form_, &rows, &columns) != E_OK) return false;
    outer_.reset(NewClippedWindow(rows + 2, columns + 4, (LINES - rows - 2) / 2, (COLS - columns - 4) / 2));
    if (!outer_) return false;
    keypad(outer_.get(), TRUE);
    inner_.reset(derwin(outer_.get(), rows, columns, 1, 2));
    set_form_win(form_, outer_.get());
    if (inner_) set_form_sub(form_, inner_.get());
    return post_form(form_) == E_OK;
  }

  std::vector<FIELD*> fields_;
  FORM* form_ = nullptr;
  bool posted_ = false;
  WindowPtr outer_, inner_;
};

FIELD* LabelField(int row, int column, const char* text) {
  FIELD* f = new_field(1, std::max(1, int(strlen(text))), row, column, 0, 0);
  if (!f) return nullptr;
  set_field_buffer(f, 0, text);
  field_opts_off(f, O_ACTIVE);
  return f;
}

// An underlined one-row input field that grows to `max` characters.
FIELD* InputField(int columns, int row, int column, int max, bool shown) {
  FIELD* f = new_field(1, columns, row, column, 0, 0);
  if (!f) return nullptr;
  set_field_back(f, A_UNDERLINE);
  field_opts_off(f, O_AUTOSKIP | O_STATIC);
  set_max_field(f, max);
  if (!shown) field_opts_off(f, O_PUBLIC);
  return f;
}

// A menu of `texts` (no descriptions) in a bordered window; the prompt form
// has a title above the items.
class PostedMenu {
 public:
  PostedMenu(const std::vector<const char*>& texts, const char* title) {
    for (const char* t : texts) items_.push_back(new_item(t, ""));
    bool complete = std::find(items_.begin(), items_.end(), nullptr) == items_.end();
    items_.push_back(nullptr);
    if (complete) menu_ = new_menu(items_.data());
    if (!menu_) return;
    menu_opts_off(menu_, O_SHOWDESC);
    set_menu_mark(menu_, "");
    posted_ = title ? PostPromptMenu(title) : PostMenuWindow();
  }
  ~PostedMenu() {
    if (menu_) {
      if (posted_) unpost_menu(menu_);
      free_menu(menu_);
    }
    for (ITEM* i : items_)
      if (i) free_item(i);
    inner_.reset();
    if (outer_) {
      werase(outer_.get());
      wrefresh(outer_.get());
    }
  }
  void Show() {
    if (outer_) {
      box(outer_.get(), 0, 0);
      if (!title_.empty()) PutClipped(outer_.get(), 1, 2, title_);
      touchwin(outer_.get());
      wnoutrefresh(outer_.get());
    }
    doupdate();
  }
  // Menu keys until a choice: its index, or -1 once the input is gone.
  int Choose() {
    for (;;) {
      Show();
      FormKey key;
      if (!ReadKey(outer_ ? outer_.get() : stdscr, key)) return -1;
      bool select = false;
      int request = TranslateMenuKey(key, &select);
      if (select) return menu_ && current_item(menu_) ? item_index(current_item(menu_)) : 0;
      if (menu_ && posted_ && menu_driver(menu_, request) != E_OK) beep();
    }
  }

 private:
  // The menu window: rows + 2 by columns + 4, centred, its bottom edge four
  // lines above the last screen line; the items at row 1, column 2.
  bool PostMenuWindow() {
    int rows = 0, columns = 0;
    if (scale_menu(menu_, &rows, &columns) != E_OK) return false;
    return Post(rows + 2, columns + 4, LINES - rows - 6, 1, rows, columns);
  }
  // The prompt menu: rows + 3 high, as wide as the title + 3, the title at
  // row 1, column 2, the items from row 2.
  bool PostPromptMenu(const char* title) {
    int rows = 0, columns = 0;
    if (scale_menu(menu_, &rows, &columns) != E_OK) return false;
    title_ = title;
    int width = std::max(int(title_.size()) + 3, columns + 4);
    return Post(rows + 3, width, LINES - rows - 7, 2, rows, columns);
  }
  bool Post(int height, int width, int top, int itemRow, int rows, int columns) {
    outer_.reset(NewClippedWindow(height, width, top, (COLS - width) / 2));
    if (!outer_) return false;
    keypad(outer_.get(), TRUE);
    inner_.reset(derwin(outer_.get(), rows, columns, itemRow, 2));
    set_menu_win(menu_, outer_.get());
    if (inner_) set_menu_sub(menu_, inner_.get());
    return post_menu(menu_) == E_OK;
  }

  std::vector<ITEM*> items_;
  MENU* menu_ = nullptr;
  bool posted_ = false;
  std::string title_;
  WindowPtr outer_, inner_;
};

}  // namespace

int TranslateFormKey(FORM* form, FormKey key, int* out) {
  *out = FORM_KEY_REQUEST;
  if (key.Function) {
    switch (key.Code) {
      case KEY_BACKSPACE: return REQ_DEL_PREV;
      case KEY_DC: return REQ_DEL_CHAR;
      case KEY_LEFT: return REQ_PREV_CHAR;
      case KEY_RIGHT: return REQ_NEXT_CHAR;
      case KEY_NEXT: *out = FORM_KEY_ENTER; return MAX_COMMAND + 1;
      default: return key.Code;
    }
  }
  switch (key.Code) {
    case 127:
    case 8: return REQ_DEL_PREV;
    case '~': return REQ_DEL_CHAR;
    case '\t': return REQ_NEXT_FIELD;
    case '\n':
    case '\r': *out = FORM_KEY_ENTER; return MAX_COMMAND + 1;
    case CTRL_C: *out = FORM_KEY_CANCEL; return MAX_COMMAND + 1;
    case ' ': {
      FIELD* field = form ? current_field(form) : nullptr;
      int rows = 0, columns = 0, top = 0, left = 0, offscreen = 0, buffers = 0;
      if (field && (field_type(field) == TYPE_ENUM ||
                    (field_info(field, &rows, &columns, &top, &left, &offscreen, &buffers) == E_OK && columns == 1)))
        return REQ_NEXT_CHOICE;
      return ' ';
    }
    default: return key.Code;
  }
}

int ApplyFormKey(FORM* form, FormKey key, int request) {
  // A character that the table left alone is typed; anything else is a request.
  bool typed = !key.Function && request == key.Code;
  int result = form_driver_w(form, typed ? OK : KEY_CODE_YES, wchar_t(request));
  if (result != E_OK) beep();
  return result;
}

int TranslateMenuKey(FormKey key, bool* select) {
  *select = false;
  if (key.Function) {
    switch (key.Code) {
      case KEY_UP: return REQ_PREV_ITEM;
      case KEY_DOWN: return REQ_NEXT_ITEM;
      case KEY_ENTER:
      case KEY_EXIT: *select = true; return 0;
      default: return key.Code;
    }
  }
  switch (key.Code) {
    case 'p': return REQ_PREV_ITEM;
    case '\t':
    case 'n':
    case CTRL_C: return REQ_NEXT_ITEM;
    case '\n': *select = true; return 0;
    default: return key.Code;
  }
}

WINDOW* NewClippedWindow(int rows, int columns, int row, int column) {
  if (LINES <= 0 || COLS <= 0) return nullptr;
  rows = std::clamp(rows, 1, LINES);
  columns = std::clamp(columns, 1, COLS);
  row = std::clamp(row, 0, LINES - rows);
  column = std::clamp(column, 0, COLS - columns);
  return newwin(rows, columns, row, column);
}

void DialogPlace(int lines, int columns, int* row, int* column) {
  if (*row < 0 || *column < 0 || *row + DIALOG_ROWS > lines || *column + DIALOG_COLUMNS > columns) {
    *row = std::max(0, (lines - DIALOG_ROWS) / 2);
    *column = std::max(0, (columns - DIALOG_COLUMNS) / 2);
  }
}

std::vector<std::string> WrapMessage(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  for (;;) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    while (line.size() > width) {
      size_t blank = line.rfind(' ', width);
      size_t cut = blank == std::string_view::npos || blank == 0 ? width : blank;
      lines.emplace_back(line.substr(0, cut));
      line.remove_prefix(cut);
      if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    }
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::unique_ptr<ScreenDisplay> ScreenDisplay::Open(FILE* input, FILE* output, bool holdOutput) {
  if (!isatty(fileno(input)) || !isatty(fileno(output))) return nullptr;
  const char* term = getenv("TERM");
  if (!term || !*term) return nullptr;
  // Names with letters beyond ASCII are typed in the terminal's encoding.
  setlocale(LC_CTYPE, "");
  std::unique_ptr<ScreenDisplay> display(new ScreenDisplay);
  int fd = dup(fileno(output));
  display->terminalOut_ = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!display->terminalOut_) {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  // newterm, unlike initscr, returns NULL for an unknown terminal type
  // instead of ending the process.
  display->screen_ = newterm(term, display->terminalOut_, input);
  if (!display->screen_) return nullptr;
  display->holding_ = holdOutput;
  return display;
}

ScreenDisplay::~ScreenDisplay() {
  if (screen_) {
    set_term(screen_);
    if (!isendwin()) endwin();
    delscreen(screen_);
  }
  ReleaseHeld();
  if (terminalOut_) fclose(terminalOut_);
}

// InitScreen: cbreak, no echo, cleared.
void ScreenDisplay::StartScreens() {
  if (holding_) Hold();
  set_term(screen_);
  refresh();
  cbreak();
  noecho();
  keypad(stdscr, TRUE);
  clear();
  refresh();
}

// EndScreen: cleared, then ncurses ends and the held lines follow.
void ScreenDisplay::EndScreens() {
  set_term(screen_);
  clear();
  refresh();
  endwin();
  ReleaseHeld();
}

void ScreenDisplay::ClearScreen() {
  clear();
  refresh();
}

void ScreenDisplay::Hold() {
  fflush(stdout);
  fflush(stderr);
  heldOut_ = tmpfile();
  heldErr_ = tmpfile();
  savedOut_ = dup(STDOUT_FILENO);
  savedErr_ = dup(STDERR_FILENO);
  if (!heldOut_ || !heldErr_ || savedOut_ < 0 || savedErr_ < 0 || dup2(fileno(heldOut_), STDOUT_FILENO) < 0 ||
      dup2(fileno(heldErr_), STDERR_FILENO) < 0) {
    ReleaseHeld();
    return;
  }
}

// Takes in what was written to the held descriptors since the last look,
// standard output first (the routines flush each line as they print it).
void ScreenDisplay::CollectHeld() {
  if (!heldOut_ || !heldErr_) return;
  fflush(stdout);
  fflush(stderr);
  struct Source {
    FILE* File;
    long* Read;
    int Fd;
  } sources[] = {{heldOut_, &heldOutRead_, STDOUT_FILENO}, {heldErr_, &heldErrRead_, STDERR_FILENO}};
  for (Source& s : sources) {
    char buffer[4096];
    ssize_t n;
    while ((n = pread(fileno(s.File), buffer, sizeof buffer, *s.Read)) > 0) {
      held_.emplace_back(s.Fd, std::string(buffer, size_t(n)));
      *s.Read += n;
    }
  }
}

void ScreenDisplay::ReleaseHeld() {
  CollectHeld();
  fflush(stdout);
  fflush(stderr);
  if (savedOut_ >= 0) {
    dup2(savedOut_, STDOUT_FILENO);
    close(savedOut_);
    savedOut_ = -1;
  }
  if (savedErr_ >= 0) {
    dup2(savedErr_, STDERR_FILENO);
    close(savedErr_);
    savedErr_ = -1;
  }
  for (FILE** f : {&heldOut_, &heldErr_})
    if (*f) {
      fclose(*f);
      *f = nullptr;
    }
  for (const auto& [fd, text] : held_) {
    FILE* stream = fd == STDERR_FILENO ? stderr : stdout;
    fwrite(text.data(), 1, text.size(), stream);
    fflush(stream);
  }
  held_.clear();
}

void ScreenDisplay::Failure(std::string_view text) {
  std::string line = std::string(TESSCFG_TITLE) + ": " + std::string(text) + "\n";
  if (heldErr_) {
    CollectHeld();
    held_.emplace_back(STDERR_FILENO, line);
    return;
  }
  fputs(line.c_str(), stderr);
  fflush(stderr);
}

int ScreenDisplay::ShowStatusText(int row, int column, std::string_view text) {
  if (row < 0) {
    // A heading: row 0 from `column`, the rest of the row blanked.
    move(0, 0);
    PutClipped(stdscr, 0, column, text);
    clrtoeol();
    RefreshAtRow(0);
    return progressRow_;
  }
  move(row, 0);
  clrtoeol();
  PutClipped(stdscr, row, column, text);
  clrtoeol();
  RefreshAtRow(row);
  return row >= 7 ? 1 : row + 1;
}

int ScreenDisplay::ShowStatusMessage(int row, int column, int message) {
  return ShowStatusText(row, column, MessageText(message));
}

void ScreenDisplay::RefreshAtRow(int row) {
  move(row, 0);
  refresh();
}

void ScreenDisplay::Heading(int message) { ShowStatusMessage(-1, 1, message); }

void ScreenDisplay::Item(std::string_view name, std::string_view result) {
  int row = progressRow_;
  move(row, 0);
  clrtoeol();
  PutClipped(stdscr, row, 3, name);
  // Right after the name as drawn: a letter beyond ASCII takes more bytes
  // than columns.
  PutClipped(stdscr, row, name.empty() ? 3 : getcurx(stdscr), result);
  clrtoeol();
  RefreshAtRow(row);
  progressRow_ = row >= 7 ? 1 : row + 1;
}

void ScreenDisplay::ProgressText(int column, std::string_view text) {
  progressRow_ = ShowStatusText(progressRow_, column, text);
}

namespace {

// The 10 × 70 dialog or message window with the text of `message` from row
// 1, column 1; returns the window and the row after the text.
WindowPtr MessageWindow(int row, int column, int message, int lastTextRow, int* nextRow) {
  DialogPlace(LINES, COLS, &row, &column);
  WindowPtr w(NewClippedWindow(DIALOG_ROWS, DIALOG_COLUMNS, row, column));
  *nextRow = 1;
  if (!w) return w;
  keypad(w.get(), TRUE);
  box(w.get(), 0, 0);
  for (const std::string& line : WrapMessage(MessageText(message), DIALOG_COLUMNS - 2)) {
    if (*nextRow > lastTextRow) break;
    PutClipped(w.get(), (*nextRow)++, 1, line);
  }
  return w;
}

}  // namespace

int ScreenDisplay::ConfirmDialogAt(int row, int column, int message) {
  int next = 1;
  WindowPtr w = MessageWindow(row, column, message, 7, &next);
  PutClipped(w.get(), 8, 1, "Press Enter to continue or <CTRL-C> to abort");
  if (w) wrefresh(w.get());
  int result = CONFIRM_ABORT;
  for (FormKey key; ReadKey(w.get(), key);) {
    if ((!key.Function && (key.Code == '\n' || key.Code == '\r')) || (key.Function && key.Code == KEY_NEXT)) {
      result = CONFIRM_ENTER;
      break;
    }
    if (!key.Function && key.Code == CTRL_C) break;
  }
  if (w) {
    werase(w.get());
    wrefresh(w.get());
  }
  w.reset();
  touchwin(stdscr);
  refresh();
  return result;
}

int ScreenDisplay::ShowMessageWindowAt(int row, int column, int message) {
  int next = 1;
  WindowPtr w = MessageWindow(row, column, message, 7, &next);
  PutClipped(w.get(), next, 1, "Press any key to terminate");
  if (w) wrefresh(w.get());
  FormKey key;
  ReadKey(w.get(), key);
  if (w) {
    werase(w.get());
    wrefresh(w.get());
  }
  w.reset();
  touchwin(stdscr);
  refresh();
  return 1;
}

int ScreenDisplay::LoginForm() {
  int result = 0;
  {
    HelpWindow help;
    PostedForm form({LabelField(0, 8, MessageText(MSG_LOGIN_TITLE)), LabelField(2, 0, MessageText(MSG_ADMINISTRATOR_NAME)),
                     InputField(40, 3, 0, int(TOOL_NAME_CHARS), true), LabelField(4, 0, MessageText(MSG_PASSWORD)),
                     InputField(40, 5, 0, int(TOOL_NAME_CHARS), false)});
    constexpr size_t NAME = 2, PASSWORD = 4;
    raw();
    for (bool first = true;; first = false) {
      help.Show("Please enter admin user DN (e.g. Admin.Orbrell)", "Press <TAB> to switch fields, <ENTER> to accept");
      if (form.Form()) {
        form.Wipe(NAME);
        form.Wipe(PASSWORD);
        set_current_field(form.Form(), form.Field(NAME));
      }
      if (!form.Edit()) break;  // Ctrl-C: the administrator gives up
      std::string name = form.Text(NAME), password = form.Text(PASSWORD);
      form.Wipe(PASSWORD);
      LoginResult login = LoginResult::Failed;
      if (!name.empty() && name.size() <= TOOL_NAME_CHARS && password.size() <= TOOL_NAME_CHARS)
        login = AdministratorLogin(name, password, first);
      WipeText(password);
      if (login == LoginResult::OldInterface) {
        fputs("\rDXB API not compatible\n", stdout);
        fflush(stdout);
      }
      if (login == LoginResult::LoggedIn) {
        result = 1;
        break;
      }
      move(0, 0);
      clrtoeol();
      PutClipped(stdscr, 0, 0, std::string("DS Error: ") + DSErrorText(-1));
      refresh();
      PostedMenu retry({"Yes", "No"}, MessageText(MSG_LOGIN_RETRY));
      if (retry.Choose() != 0) break;
      move(0, 0);
      clrtoeol();
      refresh();
    }
  }
  clear();
  if (result == 1) PutClipped(stdscr, 0, 0, MessageText(MSG_AUTHENTICATED));
  refresh();
  return result;
}

void ScreenDisplay::MainMenu() {
  if (Tool.Stop) return;
  HelpWindow help;
  PostedMenu menu({MessageText(MSG_MENU_ADD_SCHEMA), MessageText(MSG_MENU_REMOVE_SCHEMA),
                   MessageText(MSG_MENU_CONFIGURE_SERVER), MessageText(MSG_MENU_EXIT)},
                  nullptr);
  while (!Tool.Stop) {
    touchwin(stdscr);
    wnoutrefresh(stdscr);
    help.Show("Press <TAB> or the arrow keys to switch fields, <ENTER> to accept,", "<SPACE> to switch between options");
    switch (menu.Choose()) {
      case 0:
        ExtendSchema();
        break;
      case 1: {
        unsigned left = 0;
        if (RemoveSchemaReporting(&left) && left > 0)
          NoteFailure(std::to_string(left) + " schema items could not be removed");
        break;
      }
      case 2:
        CreateServerForm();
        break;
      default:  // "Exit TessCfg", or the input is gone
        Tool.Stop = true;
        break;
    }
  }
}

int ScreenDisplay::CreateServerForm() {
  std::string name;
  {
    HelpWindow help;
    PostedForm form({LabelField(0, 8, MessageText(MSG_CREATE_SERVER_TITLE)), LabelField(2, 0, MessageText(MSG_LOG_SERVERNAME)),
                     InputField(34, 2, 31, int(LOGGING_SERVER_NAME_CHARS), true)});
    constexpr size_t NAME = 2;
    raw();
    if (form.Form()) {
      set_field_buffer(form.Field(NAME), 0, Tool.LoggingServerName.c_str());
      set_current_field(form.Form(), form.Field(NAME));
      form_driver(form.Form(), REQ_END_LINE);
    }
    for (;;) {
      if (!form.Edit()) return 0;  // Ctrl-C: nothing changes
      name = form.Text(NAME);
      if (!name.empty() && name.size() <= LOGGING_SERVER_NAME_CHARS) break;
      help.Show(MessageText(MSG_SERVER_NAME_REQUIRED), "");
    }
  }
  Tool.LoggingServerName = name;
  ClearScreen();
  CreateLoggingServer(nullptr);
  return 1;
}
