// The screens drawn on a real ncurses screen in-process: newterm on a
// pseudo-terminal of 24 × 80, read back cell by cell from what ncurses put
// on the terminal (curscr); keys are written to the terminal's other side.
#include "screens.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "messages.h"

namespace {

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    int slave = open(ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    ioctl(slave, TIOCSWINSZ, &size);
    terminal_ = fdopen(slave, "r+");
    // What ncurses writes is drained, so that it never blocks on a full terminal.
    drain_ = std::thread([fd = master_] {
      char buffer[4096];
      while (read(fd, buffer, sizeof buffer) > 0) {
      }
    });
    setenv("TERM", "screen", 1);
    display_ = ScreenDisplay::Open(terminal_, terminal_, false);
    ASSERT_NE(display_, nullptr);
    display_->StartScreens();
  }
  void TearDown() override {
    if (display_) display_->EndScreens();
    display_.reset();
    if (terminal_) fclose(terminal_);
    if (master_ >= 0) close(master_);
    if (drain_.joinable()) drain_.join();
  }
  // Row `row` of the terminal as ncurses last drew it.
  static std::string Row(int row) {
    std::string text;
    for (int column = 0; column < COLS; ++column) text.push_back(char(mvwinch(curscr, row, column) & A_CHARTEXT));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }
  void Keys(const std::string& keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }

  int master_ = -1;
  FILE* terminal_ = nullptr;
  std::thread drain_;
  std::unique_ptr<ScreenDisplay> display_;
};

TEST_F(ScreenTest, ProgressRowsCycleBelowTheHeading) {
  display_->SetProgressRow(6);  // a schema routine starts
  display_->Heading(MSG_DEFINING_ATTRIBUTES);
  for (int i = 1; i <= 8; ++i) display_->Item("Item" + std::to_string(i), " created");
  EXPECT_EQ(Row(0), " Defining Tessal Audit Attributes");
  // Rows 6, 7, 1, 2, 3, 4, 5, 6: the eighth item took row 6 again.
  const char* rows[] = {"", "Item3", "Item4", "Item5", "Item6", "Item7", "Item8", "Item2"};
  for (int row = 1; row <= 7; ++row) EXPECT_EQ(Row(row), std::string("   ") + rows[row] + " created") << row;
  EXPECT_EQ(display_->ProgressRow(), 7);

  // A short item after a long one on the same row leaves nothing of the long one.
  display_->SetProgressRow(3);
  display_->Item("A very long attribute name of many letters", " already defined");
  display_->SetProgressRow(3);
  display_->Item("Short", " added");
  EXPECT_EQ(Row(3), "   Short added");
  // A progress text takes a row of its own.
  display_->ProgressText(1, MessageText(MSG_CREATING_LINKS));
  EXPECT_EQ(Row(4), " Creating links between objects");
  EXPECT_EQ(display_->ProgressRow(), 5);
}

TEST_F(ScreenTest, DialogsAreCentredAndAnswerEnterOrCtrlC) {
  struct Place {
    int Lines, Columns, Row, Column, WantRow, WantColumn;
  } places[] = {
      {24, 80, -1, -1, 7, 5},  // no place given: centred
      {24, 80, 2, 3, 2, 3},    // a place that fits
      {24, 80, 20, 3, 7, 5},   // one that does not
      {8, 60, -1, -1, 0, 0},   // a terminal smaller than the window
  };
  for (const Place& p : places) {
    int row = p.Row, column = p.Column;
    DialogPlace(p.Lines, p.Columns, &row, &column);
    EXPECT_EQ(row, p.WantRow) << p.Lines << "x" << p.Columns;
    EXPECT_EQ(column, p.WantColumn) << p.Lines << "x" << p.Columns;
  }
  // A window larger than the screen is cut to it, never NULL.
  WINDOW* w = NewClippedWindow(40, 120, 5, 5);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(getmaxy(w), LINES);
  EXPECT_EQ(getmaxx(w), COLS);
  delwin(w);
  // Entry 89 is one line of over 200 characters: wrapped at blanks inside the border.
  std::vector<std::string> lines = WrapMessage(MessageText(MSG_FOREIGN_LOGGING_SERVICES), 68);
  EXPECT_GT(lines.size(), 2u);
  for (const std::string& line : lines) EXPECT_LE(line.size(), 68u) << line;

  struct Answer {
    std::string Keys;
    int Result;
  } answers[] = {{"\n", CONFIRM_ENTER}, {"\r", CONFIRM_ENTER}, {"\x03", CONFIRM_ABORT}, {"xy \x03", CONFIRM_ABORT}};
  raw();
  for (const Answer& a : answers) {
    Keys(a.Keys);
    EXPECT_EQ(display_->ConfirmDialog(MSG_CONFIRM_REMOVAL), a.Result) << a.Keys;
  }
}

TEST_F(ScreenTest, FormKeys) {
  FIELD* fields[4] = {new_field(1, 20, 0, 0, 0, 0), new_field(1, 1, 1, 0, 0, 0), new_field(1, 20, 2, 0, 0, 0), nullptr};
  field_opts_off(fields[0], O_AUTOSKIP | O_STATIC);
  field_opts_off(fields[1], O_AUTOSKIP);
  const char* choices[] = {"red", "green", nullptr};
  set_field_type(fields[2], TYPE_ENUM, choices, 0, 0);
  set_field_buffer(fields[2], 0, "red");
  FORM* form = new_form(fields);
  ASSERT_NE(form, nullptr);
  ASSERT_EQ(post_form(form), E_OK);

  const FormKey bs{false, 8}, del{false, 127}, kbs{true, KEY_BACKSPACE}, tilde{false, '~'}, dc{true, KEY_DC},
      left{true, KEY_LEFT}, right{true, KEY_RIGHT}, x{false, 'X'}, space{false, ' '};
  struct Case {
    const char* Name;
    int Cursor;  // from the field's start; -1: at the end of "abcdef"
    std::vector<FormKey> Keys;
    std::string Want;
  } cases[] = {
      {"Backspace", -1, {bs}, "abcde"},
      {"DEL", -1, {del}, "abcde"},
      {"KEY_BACKSPACE", -1, {kbs}, "abcde"},
      {"tilde", 2, {tilde}, "abdef"},
      {"KEY_DC", 2, {dc}, "abdef"},
      {"left", -1, {left, x}, "abcdeXf"},
      {"right", 0, {right, x}, "aXbcdef"},
      {"space in a wide field", 3, {space}, "abc def"},
  };
  for (const Case& c : cases) {
    set_current_field(form, fields[0]);
    set_field_buffer(fields[0], 0, "abcdef");
    form_driver(form, REQ_BEG_FIELD);
    if (c.Cursor < 0) form_driver(form, REQ_END_LINE);
    for (int i = 0; i < c.Cursor; ++i) form_driver(form, REQ_NEXT_CHAR);
    for (const FormKey& k : c.Keys) {
      int out = 1;
      int request = TranslateFormKey(form, k, &out);
      EXPECT_EQ(out, FORM_KEY_REQUEST) << c.Name;
      ApplyFormKey(form, k, request);
    }
    form_driver(form, REQ_VALIDATION);
    std::string text = field_buffer(fields[0], 0);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    EXPECT_EQ(text, c.Want) << c.Name;
  }

  struct Request {
    FIELD* Current;
    FormKey Key;
    int WantRequest, WantOut;
  } requests[] = {
      {fields[0], {false, '\t'}, REQ_NEXT_FIELD, FORM_KEY_REQUEST},
      {fields[1], space, REQ_NEXT_CHOICE, FORM_KEY_REQUEST},  // one column wide
      {fields[2], space, REQ_NEXT_CHOICE, FORM_KEY_REQUEST},  // an enumeration
      {fields[0], space, ' ', FORM_KEY_REQUEST},
      {fields[0], {false, '\n'}, MAX_COMMAND + 1, FORM_KEY_ENTER},
      {fields[0], {false, '\r'}, MAX_COMMAND + 1, FORM_KEY_ENTER},
      {fields[0], {true, KEY_NEXT}, MAX_COMMAND + 1, FORM_KEY_ENTER},
      {fields[0], {false, 3}, MAX_COMMAND + 1, FORM_KEY_CANCEL},
      {fields[0], {false, 'q'}, 'q', FORM_KEY_REQUEST},
  };
  for (const Request& r : requests) {
    set_current_field(form, r.Current);
    int out = 1;
    EXPECT_EQ(TranslateFormKey(form, r.Key, &out), r.WantRequest) << r.Key.Code;
    EXPECT_EQ(out, r.WantOut) << r.Key.Code;
  }
  // A request the form rejects beeps and reports it.
  set_current_field(form, fields[0]);
  form_driver(form, REQ_BEG_FIELD);
  int out = 0;
  EXPECT_NE(ApplyFormKey(form, left, TranslateFormKey(form, left, &out)), E_OK);

  unpost_form(form);
  free_form(form);
  for (FIELD* f : fields)
    if (f) free_field(f);
}

TEST(MenuKeys, Table) {
  struct Case {
    FormKey Key;
    int Request;
    bool Select;
  } cases[] = {
      {{false, 'p'}, REQ_PREV_ITEM, false},  {{true, KEY_UP}, REQ_PREV_ITEM, false},
      {{false, '\t'}, REQ_NEXT_ITEM, false}, {{false, 'n'}, REQ_NEXT_ITEM, false},
      {{true, KEY_DOWN}, REQ_NEXT_ITEM, false}, {{false, 3}, REQ_NEXT_ITEM, false},
      {{false, '\n'}, 0, true},              {{true, KEY_ENTER}, 0, true},
      {{true, KEY_EXIT}, 0, true},           {{false, 'Y'}, 'Y', false},
  };
  for (const Case& c : cases) {
    bool select = !c.Select;
    EXPECT_EQ(TranslateMenuKey(c.Key, &select), c.Request) << c.Key.Code;
    EXPECT_EQ(select, c.Select) << c.Key.Code;
  }
}

}  // namespace
