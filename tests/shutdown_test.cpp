// The shutdown of a real tessald on SIGTERM: messages 49 to 57 in order on
// its standard output, queued events returned without reaching a channel,
// every channel shut down once, connected clients cut off, a second SIGTERM
// that changes nothing, and the final SIGKILL that takes the process group
// only when tessald leads it.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdio.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

std::string Num(uint32_t v) {
  char text[24];
  snprintf(text, sizeof text, "%020u", v);
  return text;
}

size_t CountOf(const std::vector<std::string>& lines, const std::string& line) {
  size_t n = 0;
  for (const std::string& l : lines) n += l == line;
  return n;
}

std::vector<std::string> Texts(const std::vector<TestDriverCall>& calls) {
  std::vector<std::string> texts;
  for (const TestDriverCall& c : calls)
    if ((c.Header().EventID >> 16) != 0x0001) texts.push_back(Text1Of(c));
  return texts;
}

size_t Shutdowns(const std::string& log) { return TestDriverCalls(ReadTestDriverLog(log), "SHUTDOWN").size(); }

bool WaitForOutput(TessaldFixture& f, const std::string& text, int timeoutMs = 30000) {
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    if (Contains(f.Output(), text)) return true;
    usleep(10000);
  }
  return false;
}

// A scratch folder of the test's own (for a gate file that tessald's channel
// arguments name before the installation exists).
struct Scratch {
  Scratch() {
    char pattern[] = "/tmp/tessald-shutdown-XXXXXX";
    if (mkdtemp(pattern)) dir = pattern;
  }
  ~Scratch() {
    if (!dir.empty()) TessaldFixture::Run({"rm", "-rf", dir});
  }
  std::string dir;
};

void Touch(const std::string& path) { close(open(path.c_str(), O_CREAT | O_WRONLY, 0600)); }

TEST(Shutdown, PrintsEachStepReturnsQueuedEventsAndEndsByKill) {
  Scratch scratch;
  ASSERT_FALSE(scratch.dir.empty());
  std::string gate = scratch.dir + "/gate";
  TessaldFixtureOptions o;
  // Each store takes half a second; events of 0x000F0002 wait at the channel
  // while the gate file exists.
  o.DriverArguments = "block=" + gate + " blockid=" + std::to_string(0x000F0002) + " delay=500";
  o.Channels = {{"Alerts", ""}};
  o.FilterObjects = {{"Client", "TAuditFilter", {"006Client" "A " + Num(0x000F0001)}, {"Alerts"}}};
  auto f = StartServer(o);
  ASSERT_NE(f, nullptr);

  RawClient sender;
  ASSERT_TRUE(LoggedIn(sender, f->Port()));
  // Once this one is acknowledged, everything before it has been stored.
  ASSERT_TRUE(sender.Send(TextEvent(0x000F0001, 7, "E0", EVF_SYNCHRONOUS)));
  ASSERT_EQ(sender.ReadByte(60000), 1);
  RawClient idle[3];
  for (RawClient& c : idle) ASSERT_TRUE(LoggedIn(c, f->Port()));

  // E1 and E2 arrive together, so both are queued while E1 is stored: the
  // storage thread then holds both as its batch, stores E1 and waits at the
  // gate with E2. E3 and E4, sent once the channel says it waits, sit in the
  // incoming queue.
  Touch(gate);
  ASSERT_TRUE(sender.Send(TextEvent(0x000F0001, 7, "E1") + TextEvent(0x000F0002, 7, "E2")));
  bool held = false;
  for (int i = 0; i < 3000 && !held; ++i) {
    held = !TestDriverCalls(ReadTestDriverLog(f->DriverLog()), "WAIT").empty();
    if (!held) usleep(10000);
  }
  ASSERT_TRUE(held);
  ASSERT_TRUE(sender.Send(TextEvent(0x000F0001, 7, "E3") + TextEvent(0x000F0001, 7, "E4")));
  usleep(300000);

  ASSERT_EQ(kill(f->Pid(), SIGTERM), 0);
  ASSERT_TRUE(WaitForOutput(*f, "Tessal Audit: Waiting to process remaining ")) << f->Output();
  ASSERT_EQ(kill(f->Pid(), SIGTERM), 0) << "a second SIGTERM while the first runs";
  for (RawClient& c : idle) EXPECT_TRUE(c.ExpectClosed()) << "every client is cut off";
  usleep(200000);
  unlink(gate.c_str());  // the events in hand may now be stored

  int status = f->WaitExit(60000);
  ASSERT_NE(status, -1) << f->Output();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  std::string output = f->Output();
  std::vector<std::string> lines = Lines(output);
  EXPECT_EQ(CountOf(lines, "Tessal Audit: Closing server sockets."), 1u) << output;
  // The steps in order, each once; message 51 after each pause until 0.
  const std::string order[] = {
      "Tessal Audit: Closing server sockets.",
      "Tessal Audit: Closing ",
      "Tessal Audit: Waiting to process remaining ",
      "Tessal Audit: Shutting down log drivers.",
      "Tessal Audit: Shutting down event monitors.",
      "Tessal Audit: Shutting down event notification handlers.",
      "Tessal Audit: Shutting down application handlers.",
      "Tessal Audit: Waiting for remaining threads to terminate.",
      "Tessal Audit: Shutdown complete.",
  };
  size_t at = 0;
  size_t waits = 0;
  std::string lastWait;
  int clientSockets = -1;
  for (const std::string& line : lines) {
    if (line.rfind("Tessal Audit: Waiting to process remaining ", 0) == 0) {
      ++waits;
      lastWait = line;
    }
    if (line.rfind("Tessal Audit: Closing ", 0) == 0 && line != order[0])
      sscanf(line.c_str(), "Tessal Audit: Closing %d client sockets.", &clientSockets);
    if (at < std::size(order) && line.rfind(order[at], 0) == 0) ++at;
  }
  EXPECT_EQ(at, std::size(order)) << output;
  EXPECT_GE(clientSockets, 4) << "the sender and three idle clients";
  EXPECT_GE(waits, 2u) << "printed again after each pause while events were held";
  EXPECT_EQ(lastWait, "Tessal Audit: Waiting to process remaining 0 events.");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Tessal Audit: Shutdown complete.");
  EXPECT_TRUE(output.size() >= 2 && output.compare(output.size() - 2, 2, "\r\n") == 0);

  // The batch in hand is stored, nothing queued reaches a channel, and no
  // event handed on after the flag is dispatched.
  EXPECT_EQ(Texts(f->StoredEvents()), (std::vector<std::string>{"E0", "E1", "E2"}));
  EXPECT_EQ(Texts(TestDriverCalls(ReadTestDriverLog(f->ChannelLog("Alerts")), "EVENT")),
            (std::vector<std::string>{"E0"}));
  EXPECT_EQ(Shutdowns(f->DriverLog()), 1u);
  EXPECT_EQ(Shutdowns(f->ChannelLog("Alerts")), 1u);
}

TEST(Shutdown, AServerThatDoesNotLeadItsGroupKillsOnlyItself) {
  TessaldFixtureOptions o;
  o.OwnProcessGroup = false;
  auto f = StartServer(o);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(f->HelperRunning());
  ASSERT_NE(getpgid(f->Pid()), f->Pid()) << "tessald is a member of the helper's group";
  ASSERT_EQ(kill(f->Pid(), SIGTERM), 0);
  int status = f->WaitExit(60000);
  ASSERT_NE(status, -1) << f->Output();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(f->HelperRunning()) << "the leader of tessald's group lives on";
  std::vector<std::string> lines = Lines(f->Output());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Tessal Audit: Shutdown complete.");
}

TEST(Shutdown, AServerThatLeadsItsGroupEndsTheWholeGroup) {
  auto f = StartServer();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(getpgid(f->Pid()), f->Pid());
  // Another process in tessald's group, as a child it started would be.
  pid_t member = fork();
  ASSERT_GE(member, 0);
  if (member == 0) {
    setpgid(0, f->Pid());
    for (;;) pause();
  }
  setpgid(member, f->Pid());
  ASSERT_EQ(getpgid(member), f->Pid());
  ASSERT_EQ(kill(f->Pid(), SIGTERM), 0);
  int status = f->WaitExit(60000);
  ASSERT_NE(status, -1) << f->Output();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  int memberStatus = 0;
  pid_t ended = 0;
  for (int i = 0; i < 1000 && ended == 0; ++i) {
    ended = waitpid(member, &memberStatus, WNOHANG);
    if (ended == 0) usleep(10000);
  }
  if (ended == 0) {
    kill(member, SIGKILL);
    waitpid(member, nullptr, 0);
  }
  ASSERT_EQ(ended, member) << "the other member of the group was not ended";
  EXPECT_TRUE(WIFSIGNALED(memberStatus) && WTERMSIG(memberStatus) == SIGKILL);
}

TEST(Shutdown, ASigtermDuringStartUpWaitsUntilTheServerRuns) {
  Scratch scratch;
  ASSERT_FALSE(scratch.dir.empty());
  std::string gate = scratch.dir + "/gate";
  Touch(gate);
  TessaldFixtureOptions o;
  o.DriverArguments = "initblock=" + gate;  // the logging channel's Init waits
  o.WaitUntilListening = false;
  auto f = TessaldFixture::Prepare(o);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(f->StartProcess());
  // The identity is loaded before the channels: from here on start-up sits
  // in the channel's Init.
  ASSERT_TRUE(WaitForOutput(*f, "Tessal Audit: Secure Mode: Using external certificate")) << f->Output();
  ASSERT_EQ(kill(f->Pid(), SIGTERM), 0);
  usleep(300000);
  EXPECT_FALSE(Contains(f->Output(), "Closing server sockets.")) << "nothing is taken apart during start-up";
  unlink(gate.c_str());
  int status = f->WaitExit(60000);
  ASSERT_NE(status, -1) << f->Output();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  std::vector<std::string> lines = Lines(f->Output());
  EXPECT_EQ(CountOf(lines, "Tessal Audit: Closing server sockets."), 1u);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Tessal Audit: Shutdown complete.");
  EXPECT_EQ(Shutdowns(f->DriverLog()), 1u);
}

}  // namespace
