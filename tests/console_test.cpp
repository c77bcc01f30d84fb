// tessald's status console end to end: a real tessald with "-d" in a tmux
// pane (80 × 24), its screen read back with capture-pane while clients come
// and go, events arrive, monitors are added and removed, the window is
// resized and the server is stopped; and the one line that tessald prints
// instead of a console when there is no usable terminal.
#include <signal.h>
#include <stdlib.h>

#include "e2e.h"

namespace {

using Screen = std::vector<std::string>;

// The labels and fixed texts: row, column, text.
struct Label {
  int Row, Column;
  const char* Text;
};
constexpr Label kLabels[] = {
    {0, 2, "Brennick Tessal Audit Console"},
    {0, 73, "Linux"},
    {2, 37, "Status"},
    {4, 15, "Events"},
    {5, 22, "received :"},
    {5, 60, "per/s"},
    {6, 24, "queued :"},
    {7, 24, "stored :"},
    {7, 60, "per/s"},
    {8, 22, "notified :"},
    {8, 60, "per/s"},
    {9, 22, "monitors :"},
    {11, 15, "Counters"},
    {12, 19, "connections :"},
    {13, 23, "drivers :"},
    {14, 22, "channels :"},
    {16, 15, "Memory"},
    {17, 21, "allocated :"},
    {17, 60, "blocks"},
    {18, 23, "allowed :"},
    {18, 60, "blocks"},
    {20, 15, "Uptime          :"},
};

bool AllLabels(const Screen& s) {
  for (const Label& l : kLabels)
    if (TextAt(s, l.Row, l.Column, strlen(l.Text)) != l.Text) return false;
  // The lines (drawn with the line-drawing set, which capture-pane shows as "q").
  return TextAt(s, 1, 0, 80) == std::string(80, 'q') && TextAt(s, 3, 10, 60) == std::string(60, 'q') &&
         TextAt(s, 21, 10, 60) == std::string(60, 'q') && TextAt(s, 3, 9, 1) == " ";
}

// The count in the 15-character field at (row, column), -1 when there is none.
long long Figure(const Screen& s, int row, int column = 33) {
  std::string field = TextAt(s, row, column, 15), digits;
  for (char c : field)
    if (isdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    else if (c != ' ' && c != ',') return -1;
  return digits.empty() ? -1 : atoll(digits.c_str());
}

std::unique_ptr<TessaldFixture> StartInPane(std::vector<std::string> arguments, const std::string& term = "screen") {
  TessaldFixtureOptions o;
  o.InPane = true;
  o.PaneTerm = term;
  o.Arguments = std::move(arguments);
  return StartServer(o);
}

class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    f_ = StartInPane({"-d"});
    ASSERT_NE(f_, nullptr);
    pane_ = f_->Pane();
    ASSERT_TRUE(pane_->WaitFor(AllLabels)) << Dump();
  }
  std::string Dump() const {
    std::string out;
    for (const std::string& row : pane_->Capture()) out += row + "\n";
    return out;
  }
  // Waits until the figure at (row, column) is `value`.
  bool WaitFigure(int row, long long value, int column = 33) const {
    return pane_->WaitFor([&](const Screen& s) { return Figure(s, row, column) == value; });
  }

  std::unique_ptr<TessaldFixture> f_;
  TmuxPane* pane_ = nullptr;
};

TEST_F(Console, EveryLabelAtItsPlaceWhiteOnBlueBold) {
  Screen plain = pane_->Capture();
  EXPECT_TRUE(AllLabels(plain)) << Dump();
  // Drivers and channels of the fixture: the test driver, one logging channel.
  EXPECT_EQ(Figure(plain, 13), 1);
  EXPECT_EQ(Figure(plain, 14), 1);
  // The fixture's cache: 10000 blocks allocated, 80000 allowed, in KB and blocks.
  EXPECT_EQ(TextAt(plain, 17, 33, 26), "         50,703     10,000");
  EXPECT_EQ(TextAt(plain, 18, 33, 26), "        405,625     80,000");
  Screen colours = pane_->Capture(true);
  ASSERT_FALSE(colours.empty());
  EXPECT_TRUE(Contains(colours[0], "\x1b[37m\x1b[44m")) << colours[0];
  EXPECT_TRUE(Contains(colours[0], "\x1b[1mBrennick Tessal Audit Console")) << colours[0];
  // Uptime counts.
  EXPECT_TRUE(pane_->WaitFor([](const Screen& s) { return TextAt(s, 20, 37, 15) >= " 0d 00h 00m 02s"; }))
      << Dump();
}

TEST_F(Console, FiguresFollowEventsClientsAndMonitors) {
  // The server's own start-up events are counted too: the figures shown
  // before sending are the base.
  ASSERT_TRUE(pane_->WaitFor([](const Screen& s) {
    return Figure(s, 5) > 0 && Figure(s, 5) == Figure(s, 7) && TextAt(s, 5, 48, 11) == "       0.00";
  })) << Dump();
  Screen before = pane_->Capture();
  long long received = Figure(before, 5), stored = Figure(before, 7);
  EXPECT_EQ(Figure(before, 12), 0);

  RawClient client;
  ASSERT_TRUE(LoggedIn(client, f_->Port()));
  EXPECT_TRUE(WaitFigure(12, 1)) << Dump();
  constexpr int kEvents = 25;
  for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(client.Send(TextEvent(0x000B0001, 7, "counted")));
  ASSERT_TRUE(f_->WaitForClientEvents(kEvents));
  EXPECT_TRUE(WaitFigure(5, received + kEvents)) << Dump();
  EXPECT_TRUE(WaitFigure(7, stored + kEvents)) << Dump();
  // Three refreshes after the last event the rates are back at 0.00.
  EXPECT_TRUE(pane_->WaitFor([](const Screen& s) {
    return TextAt(s, 5, 48, 11) == "       0.00" && TextAt(s, 7, 48, 11) == "       0.00";
  })) << Dump();

  ASSERT_TRUE(client.SendRequest(LOGP_REQ_ADD_MONITOR, 0x000B0001));
  EXPECT_EQ(client.ReadByte(), 1);
  ASSERT_TRUE(client.SendRequest(LOGP_REQ_ADD_MONITOR, 0x000B0002));
  EXPECT_EQ(client.ReadByte(), 1);
  EXPECT_TRUE(WaitFigure(9, 2)) << Dump();
  ASSERT_TRUE(client.SendRequest(LOGP_REQ_REMOVE_MONITOR, 0x000B0001));
  EXPECT_EQ(client.ReadByte(), 1);
  EXPECT_TRUE(WaitFigure(9, 1)) << Dump();

  RawClient second;
  ASSERT_TRUE(LoggedIn(second, f_->Port()));
  EXPECT_TRUE(WaitFigure(12, 2)) << Dump();
  second.Close();
  client.Close();
  EXPECT_TRUE(WaitFigure(12, 0)) << Dump();
}

TEST_F(Console, ResizeRedrawsEveryLabel) {
  struct Size {
    int Width, Height;
  } sizes[] = {{100, 30}, {60, 20}, {80, 24}};
  for (const Size& size : sizes) {
    ASSERT_TRUE(pane_->Resize(size.Width, size.Height));
    if (size.Width >= 80) {
      EXPECT_TRUE(pane_->WaitFor([&](const Screen& s) { return s.size() == size_t(size.Height) && AllLabels(s); }))
          << size.Width << "\n" << Dump();
    } else {
      // Too small for the console: what fits is drawn, the rest is clipped.
      EXPECT_TRUE(pane_->WaitFor([&](const Screen& s) {
        return s.size() == size_t(size.Height) && TextAt(s, 12, 19, 13) == "connections :" &&
               TextAt(s, 1, 0, 60) == std::string(60, 'q');
      })) << Dump();
    }
  }
  // Back at 80 × 24 the rows and columns the small window lost are drawn again.
  EXPECT_TRUE(pane_->WaitFor([](const Screen& s) { return Figure(s, 17) == 50703; })) << Dump();
}

TEST_F(Console, ShutdownReturnsToTheNormalScreen) {
  ASSERT_EQ(kill(f_->Pid(), SIGTERM), 0);
  ASSERT_TRUE(pane_->WaitExit(60000));
  Screen s = pane_->Capture();
  // tmux's own note on the ended pane is not tessald's.
  while (!s.empty() && (s.back().empty() || s.back().starts_with("Pane is dead"))) s.pop_back();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back(), "Tessal Audit: Shutdown complete.") << Dump();
  for (const std::string& row : s) EXPECT_FALSE(Contains(row, "Brennick Tessal Audit Console")) << Dump();
}

TEST(ConsoleOff, WithoutTheOptionAResizeChangesNothing) {
  auto f = StartInPane({});
  ASSERT_NE(f, nullptr);
  RawClient c;
  ASSERT_TRUE(Greeted(c, f->Port()));
  Screen before = f->Pane()->Capture();
  ASSERT_TRUE(f->Pane()->Resize(100, 30));
  ASSERT_TRUE(f->Pane()->WaitFor([](const Screen& s) { return s.size() == 30; }));
  Screen after = f->Pane()->Capture();
  while (!after.empty() && after.back().empty()) after.pop_back();
  while (!before.empty() && before.back().empty()) before.pop_back();
  EXPECT_EQ(after, before);
  EXPECT_TRUE(f->Running());
}

TEST(ConsoleOff, NoTerminalPrintsOneLineAndTheServerRuns) {
  // Standard output to a file, as the fixture normally starts tessald.
  TessaldFixtureOptions o;
  o.Arguments = {"-d"};
  auto f = StartServer(o);
  ASSERT_NE(f, nullptr);
  RawClient c;
  ASSERT_TRUE(Greeted(c, f->Port()));
  std::string out = f->Output();
  EXPECT_TRUE(Contains(out, "Tessal Audit: Status console not started: standard output is not a terminal\r\n")) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);

  // In a pane without TERM, and with a type that no terminfo entry has.
  struct Case {
    std::string Term, Line;
  } cases[] = {
      {"", "Tessal Audit: Status console not started: TERM names no terminal type"},
      {"no-such-terminal", "Tessal Audit: Status console not started: unknown TERM \"no-such-terminal\""},
  };
  for (const Case& k : cases) {
    auto p = StartInPane({"-d"}, k.Term);
    ASSERT_NE(p, nullptr) << k.Term;
    EXPECT_TRUE(p->Pane()->WaitForText(k.Line)) << k.Term;
    RawClient client;
    EXPECT_TRUE(LoggedIn(client, p->Port())) << k.Term;
  }
}

}  // namespace
