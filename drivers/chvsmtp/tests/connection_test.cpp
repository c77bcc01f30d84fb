// The connection layer against the scripted peer: greetings, replies split
// and joined, silence, odd lines, the send buffer, dot-stuffing and line
// ends, Base64 lines, the keep-alive round.
#include <string.h>

#include <chrono>
#include <string>
#include <thread>

#include "fixture.h"
#include "taudit/driverframe.h"
#include "taudit/scrambled.h"

namespace {

// Drives the connection functions on a bare channel and checks each result together with the
// channel's Socket, SendLength, ReplyBuffer and ReplyLength. The usual path is connect, send,
// flush, get answer, while the scripted peer supplies the replies and records the bytes that
// reached it. The keep-alive tests at the end go through Init instead, because the monitor is
// started there. The reply time-out and the stop flag are shared by the whole process, so tests
// that change them rely on SetUp for their starting values.
class SMTPConnection : public SMTPTest {};

// Connects a bare channel to a peer that answers NOOP with `reply`, sends
// NOOP and returns the first answer.
int AnswerTo(ScriptedPeer& peer, SMTPChannel* c, const std::string& reply, std::string* text) {
  peer.SetReply("NOOP", reply);
  EXPECT_EQ(SMTPConnectToServer(c), 1);
  EXPECT_EQ(SMTPSendServer(c, "NOOP\r\n", 6), 1);
  // Six bytes do not fill the send buffer, so without the flush the command would stay queued and
  // the peer would have nothing to answer.
  EXPECT_EQ(SMTPFlushServer(c), 1);
  char buffer[SMTP_REPLY_BYTES];
  int code = SMTPGetAnswer(c, buffer, sizeof buffer);
  *text = buffer;
  return code;
}

TEST_F(SMTPConnection, GreetingMustBe220) {
  struct Case {
    const char* greeting;
    int connected;
  } cases[] = {
      {"220 ready\r\n", 1},
      {"220-first\r\n220 ready\r\n", 1},
      {"554 no service\r\n", 0},
      {"<close>", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.greeting);
    // The greeting goes out on connect, so each case needs its own peer, which gives up the port
    // at the end of the round.
    ScriptedPeer peer(ScriptedPeer::Replies{{"greeting", k.greeting}});
    auto c = Bare();
    EXPECT_EQ(SMTPConnectToServer(c.get()), k.connected);
    // Socket is -1 when there is no connection, so a refused greeting must not leave a descriptor
    // behind.
    EXPECT_EQ(c->Socket >= 0, k.connected == 1);
    SMTPCloseConnection(c.get());
  }
}

TEST_F(SMTPConnection, NoServerOrNoAddressGivesNoConnection) {
  // Nothing listens on port 25 in this namespace, and the name does not
  // resolve (no query leaves it).
  for (const char* host : {"127.0.0.1", "no-such-host.invalid", ""}) {
    SCOPED_TRACE(host);
    auto c = Bare();
    strcpy(c->Host, host);
    EXPECT_EQ(SMTPConnectToServer(c.get()), 0);
    EXPECT_EQ(c->Socket, -1);
  }
}

TEST_F(SMTPConnection, RepliesAsTheirLastLineSays) {
  // The code comes from the last line and the text starts after the separator: "250 last" gives
  // 250 and "last". A code without a separator gives -1 with the whole line as text, and a code
  // that is no number gives 0. Silence and hang-up look the same to the caller, and both close the
  // socket.
  struct Case {
    const char* reply;
    int code;
    const char* text;
    bool open;  // the connection stays open
  } cases[] = {
      {"250-first\r\n250-second\r\n250 last\r\n", 250, "last", true},
      {"250 ok\n", 250, "ok", true},
      {"250 text with a \r inside\r\n", 250, "text with a \r inside", true},
      {"250\r\n", -1, "250", true},
      {"abc def\r\n", 0, "def", true},
      {"", 422, "422 Timeout", false},        // silence
      {"<close>", 422, "422 Timeout", false},  // hang-up
  };
  // The silent case waits for the whole time-out, so it is shortened from the 20 that SetUp
  // stores.
  SMTPReplyTimeout.store(1);
  ScriptedPeer peer;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reply);
    auto c = Bare();
    std::string text;
    EXPECT_EQ(AnswerTo(peer, c.get(), k.reply, &text), k.code);
    EXPECT_EQ(text, k.text);
    EXPECT_EQ(c->Socket >= 0, k.open);
    SMTPCloseConnection(c.get());
  }
}

TEST_F(SMTPConnection, LineLongerThanTheBufferCountsAsATimeOut) {
  ScriptedPeer peer;
  // With CR LF these lines take 1023 and 1102 bytes. The first still fits and its text is the 1017
  // characters after "250 "; the second does not fit and ends the connection.
  for (size_t length : {1021u, 1100u}) {
    SCOPED_TRACE(length);
    auto c = Bare();
    std::string text;
    int code = AnswerTo(peer, c.get(), "250 " + std::string(length - 4, 'x') + "\r\n", &text);
    if (length < 1023) {
      EXPECT_EQ(code, 250);
      EXPECT_EQ(text.size(), length - 4);
    } else {
      EXPECT_EQ(code, 422);
      EXPECT_EQ(c->Socket, -1);
    }
    SMTPCloseConnection(c.get());
  }
}

TEST_F(SMTPConnection, TwoRepliesInOneSegmentAreReadByTwoCalls) {
  SMTPReplyTimeout.store(1);
  ScriptedPeer peer;
  auto c = Bare();
  std::string text;
  EXPECT_EQ(AnswerTo(peer, c.get(), "250 one\r\n251 two\r\n", &text), 250);
  EXPECT_EQ(text, "one");
  // The first call takes just its own reply out of the buffer and moves the rest to the front,
  // line end included, for the next call.
  EXPECT_STREQ(c->ReplyBuffer, "251 two\r\n");
  // The peer says nothing more: a wait would end as a time-out.
  char buffer[SMTP_REPLY_BYTES];
  EXPECT_EQ(SMTPGetAnswer(c.get(), buffer, sizeof buffer), 251);
  EXPECT_STREQ(buffer, "two");
  EXPECT_EQ(c->ReplyLength, 0);
  // With the buffer empty this call really waits, which shows that the one before was served from
  // the buffer.
  EXPECT_EQ(SMTPGetAnswer(c.get(), buffer, sizeof buffer), 422);
  EXPECT_STREQ(buffer, "422 Timeout");
}

TEST_F(SMTPConnection, FullBuffersLeaveWholeTheRestWaitsForTheFlush) {
  ScriptedPeer peer;
  auto c = Bare();
  ASSERT_EQ(SMTPConnectToServer(c.get()), 1);
  std::string data(10000, 'x');
  ASSERT_EQ(SMTPSendServer(c.get(), data.data(), data.size()), 1);
  // The send buffer holds 4728 bytes and is written out each time it is full: 10000 bytes make two
  // full buffers, 9456 bytes, and leave 544 queued.
  EXPECT_EQ(c->SendLength, 10000 - 2 * 4728);
  EXPECT_TRUE(WaitUntil([&] { return peer.BytesReceived() >= 9456; }));
  // The wait accepts more than 9456 bytes, so the exact count is checked separately to show that
  // the rest was held back.
  EXPECT_EQ(peer.BytesReceived(), 9456u);
  ASSERT_EQ(SMTPFlushServer(c.get()), 1);
  EXPECT_TRUE(WaitUntil([&] { return peer.BytesReceived() >= 10000; }));
  EXPECT_EQ(peer.AllReceived(), data);
  // 4727 bytes stay queued; one more fills the buffer and sends it.
  ASSERT_EQ(SMTPSendServer(c.get(), data.data(), 4727), 1);
  EXPECT_EQ(c->SendLength, 4727);
  ASSERT_EQ(SMTPSendServer(c.get(), "y", 1), 1);
  EXPECT_EQ(c->SendLength, 0);
  // A null pointer is refused when a length comes with it, but accepted for zero bytes.
  EXPECT_EQ(SMTPSendServer(c.get(), nullptr, 1), 0);
  EXPECT_EQ(SMTPSendServer(c.get(), nullptr, 0), 1);
}

TEST_F(SMTPConnection, FailedSendClosesAndEmptiesBoth) {
  ScriptedPeer peer;
  auto c = Bare();
  ASSERT_EQ(SMTPConnectToServer(c.get()), 1);
  peer.CloseConnections();
  ASSERT_TRUE(WaitUntil([&] { return peer.Open() == 0; }));
  // The first send after the peer went may still be taken by the stack;
  // the next ones fail (without SIGPIPE in this process).
  int flushed = 1;
  // Each round queues a new command so that the flush has something to write. With 20 ms between
  // rounds the loop gives up after about two seconds.
  for (int i = 0; i < 100 && flushed == 1; ++i) {
    SMTPSendServer(c.get(), "NOOP\r\n", 6);
    flushed = SMTPFlushServer(c.get());
    if (flushed == 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(flushed, 0);
  // The failed flush itself has closed the socket and dropped both buffers; the test makes no
  // closing call.
  EXPECT_EQ(c->Socket, -1);
  EXPECT_EQ(c->SendLength, 0);
  EXPECT_EQ(c->ReplyLength, 0);
}

TEST_F(SMTPConnection, StopFlagDropsWhatIsQueued) {
  ScriptedPeer peer;
  auto c = Bare();
  ASSERT_EQ(SMTPConnectToServer(c.get()), 1);
  LogExiting.store(1);
  // Under the stop flag the send still reports success although the bytes are thrown away, so a
  // caller cannot tell from the result.
  EXPECT_EQ(SMTPSendServer(c.get(), "NOOP\r\n", 6), 1);
  EXPECT_EQ(c->SendLength, 0);
  char buffer[SMTP_REPLY_BYTES];
  // Asking for an answer under the stop flag ends like a time-out, with 422 and the socket closed.
  EXPECT_EQ(SMTPGetAnswer(c.get(), buffer, sizeof buffer), 422);
  LogExiting.store(0);
  EXPECT_EQ(c->Socket, -1);
}

TEST_F(SMTPConnection, EscapedTextIsDotStuffedWithCRLFLineEnds) {
  // lineStart tells whether the next byte begins a line, and it is carried from piece to piece. In
  // "a\r" followed by "\nb" the CR already went out as CR LF, so the LF opening the second piece
  // must be swallowed; in "a\r" followed by ".b" the dot begins a line and is doubled.
  struct Case {
    std::vector<std::string> pieces;
    int lineStart;
    std::string wire;
  } cases[] = {
      {{".\r\nbody"}, 1, "..\r\nbody"},
      {{".x"}, 0, ".x"},
      {{"a\n", ".b"}, 0, "a\r\n..b"},
      {{"a\r\n", ".b\r\n.c"}, 0, "a\r\n..b\r\n..c"},
      {{"a\nb\rc"}, 0, "a\r\nb\r\nc"},
      {{"a\r", "\nb"}, 0, "a\r\nb"},
      {{"a\r", ".b"}, 0, "a\r\n..b"},
      {{"a\r\r\n.\n"}, 0, "a\r\n\r\n..\r\n"},
      {{"", "x"}, 1, "x"},
  };
  ScriptedPeer peer;
  // All cases share one connection, and this offset marks where the bytes of the current case
  // begin.
  size_t at = 0;
  auto c = Bare();
  ASSERT_EQ(SMTPConnectToServer(c.get()), 1);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.wire);
    // The call updates the state through the pointer, so it works on a copy of the case's value.
    int lineStart = k.lineStart;
    for (const std::string& piece : k.pieces)
      ASSERT_EQ(SMTPSendServerEscaped(c.get(), piece.data(), piece.size(), &lineStart), 1);
    ASSERT_EQ(SMTPFlushServer(c.get()), 1);
    ASSERT_TRUE(WaitUntil([&] { return peer.BytesReceived() >= at + k.wire.size(); }));
    EXPECT_EQ(peer.AllReceived().substr(at), k.wire);
    at += k.wire.size();
  }
}

TEST_F(SMTPConnection, Base64LinesOf76WithCRLF) {
  // 57 bytes give exactly 76 characters, so 58 need a second line of 4, and 183 = 3 * 57 + 12 end
  // with a line of 16. Empty text still gives one CR LF.
  struct Case {
    size_t length;
    std::vector<size_t> lines;
  } cases[] = {
      {0, {0}}, {1, {4}}, {57, {76}}, {58, {76, 4}}, {114, {76, 76}}, {183, {76, 76, 76, 16}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.length);
    std::string text(k.length, 'u');
    // With a null output the encoder allocates the result, and the caller has to free it.
    char* made = SMTPEncodeBase64(text.c_str(), nullptr);
    ASSERT_NE(made, nullptr);
    std::string out = made;
    free(made);
    EXPECT_EQ(out.size(), SMTPEncodedLength(k.length));
    std::string expected, plain;
    size_t at = 0;
    for (size_t line : k.lines) {
      // Each line must be followed by CR LF, the last one too; the line ends are left out of plain
      // so that it can be compared with unbroken Base64.
      EXPECT_EQ(out.substr(at + line, 2), "\r\n");
      plain += out.substr(at, line);
      at += line + 2;
    }
    EXPECT_EQ(at, out.size());
    // The same bytes as the scrambled-password module's encoder.
    char b64[400];
    B64Encode(reinterpret_cast<const uint8_t*>(text.data()), b64, int(text.size()));
    EXPECT_EQ(plain, b64);
  }
  char out[16];
  EXPECT_EQ(SMTPEncodeBase64("ab", out), out);
  EXPECT_STREQ(out, "YWI=\r\n");
  EXPECT_EQ(SMTPEncodeBase64(nullptr, out), nullptr);
}

TEST_F(SMTPConnection, DateHeaderIsTheRFormOfNow) {
  char date[64];
  EXPECT_EQ(SMTPGetRFC822Date(date, sizeof date), 1);
  TokenBuffer buffer;
  time_t now = time(nullptr);
  std::string_view expected = RenderNumber('r', uint32_t(now), &buffer);
  // Taken within a second or two of each other.
  EXPECT_EQ(std::string(date).substr(0, 16), std::string(expected.substr(0, 16)));
  EXPECT_EQ(std::string(date).substr(20), std::string(expected.substr(20)));
}

TEST_F(SMTPConnection, KeepAliveOnlyOnKeptConnections) {
  ScriptedPeer peer;
  SMTPChannel* kept = Open("Kept", {{"TAuditSMTPOptions", {"1"}}});
  SMTPChannel* plain = Open("Plain", {{"TAuditSMTPOptions", {"0"}}});
  ASSERT_TRUE(kept && plain) << error_;
  // The monitor's first round came right after the first Init.
  EXPECT_TRUE(WaitUntil([&] { return peer.Received(0).find("NOOP\r\n") != std::string::npos; }));
  // Init connects even without the keep-open option, then leaves with QUIT. The peer numbers
  // connections in order of arrival, so this one is 1 and the kept one 0.
  EXPECT_EQ(Commands(peer.Closed(1)), (std::vector<std::string>{"QUIT"}));
  EXPECT_EQ(Commands(peer.Received(0)), (std::vector<std::string>{"NOOP"}));
  EXPECT_EQ(peer.Connections(), 2);
}

TEST_F(SMTPConnection, KeepAliveRepeatsAfterItsInterval) {
  ScriptedPeer peer;
  setenv("TAUDIT_SMTP_KEEPALIVE_INTERVAL", "1", 1);
  ASSERT_NE(Open("Kept", {{"TAuditSMTPOptions", {"1"}}}), nullptr) << error_;
  // The first NOOP comes with the start of the monitor, so three of them mean that the interval
  // has passed at least twice.
  EXPECT_TRUE(WaitUntil([&] { return Commands(peer.Received(0)).size() >= 3; }));
  for (const std::string& command : Commands(peer.Received(0))) EXPECT_EQ(command, "NOOP");
  EXPECT_EQ(peer.Connections(), 1);
}

TEST_F(SMTPConnection, ConnectionBrokenDuringKeepAliveLeavesNothingQueued) {
  ScriptedPeer peer(ScriptedPeer::Replies{{"NOOP", "<close>"}});
  // The interval is long enough that no second timed round falls into the test; the later round is
  // called by hand.
  setenv("TAUDIT_SMTP_KEEPALIVE_INTERVAL", "86400", 1);
  SMTPChannel* c = Open("Kept", {{"TAuditSMTPOptions", {"1"}}, {"TAuditSMTPRecipient", {"a@x.test"}}});
  ASSERT_NE(c, nullptr) << error_;
  ASSERT_TRUE(WaitUntil([&] { return peer.Received(0).find("NOOP\r\n") != std::string::npos; }));
  ASSERT_TRUE(WaitUntil([&] {
    // The monitor thread changes Socket during its round, so it is read under the channel's lock.
    std::lock_guard<std::mutex> hold(c->ConnectionLock);
    return c->Socket == -1;
  }));
  // A round on a channel without a connection sends nothing and waits for
  // nothing.
  SMTPKeepAliveRound();
  EXPECT_EQ(c->SendLength, 0);
  TestEvent e = MailEvent();
  EXPECT_EQ(SMTPProcessEvent(e.Build(), c), 1);
  EXPECT_EQ(peer.Connections(), 2);
  // The event opened a new connection. A NOOP left in the send buffer would have arrived ahead of
  // RSET.
  EXPECT_EQ(peer.Received(1).substr(0, 6), "RSET\r\n");
  EXPECT_EQ(peer.Mails(), 1);
}

}  // namespace
