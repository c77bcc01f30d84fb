// The mail dialogue of ProcessEvent and the configuration of Init, against
// the scripted peer: the commands in order, login and its refusals,
// recipients taken from the event, texts that would break lines, results,
// keep-open connections the server closes.
#include <string.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "taudit/driverframe.h"
#include "taudit/osl.h"
#include "taudit/scrambled.h"

namespace {

// Runs whole mail dialogues: Open inits a channel against a scripted peer, SMTPProcessEvent turns
// a built event into commands, and Commands picks the command lines out of the bytes the peer
// recorded. Without the keep-open option connection 0 belongs to Init and carries just QUIT, while
// connection 1 carries the event: RSET, greeting and login if a user is set, MAIL FROM, RCPT TO,
// DATA, QUIT. With the option, Init and events share connection 0 until it breaks. Special replies
// are scripted by step, such as "password" or "end", and must be in place before that step is
// reached.
class SMTPDialogue : public SMTPTest {
 protected:
  // The stored form of a password for a user, as tauditscramble writes it.
  static std::string Scrambled(const std::string& user, const std::string& password) {
    char out[SCRAMBLED_FIELD_BYTES];
    // The user name goes into the scrambling, so the stored form can be read back just with the
    // same user.
    EXPECT_GT(DoBase64(user.c_str(), password.c_str(), out, sizeof out), 0);
    return out;
  }
  // "EHLO [a.b.c.d]" and "HELO [a.b.c.d]" with the host's own address.
  static std::string Greeting(const char* verb) {
    uint32_t own = OSLGetHostIPAddress();
    // The address is read byte by byte in memory order, so no byte swapping is needed to print it.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&own);
    char line[64];
    snprintf(line, sizeof line, "%s [%d.%d.%d.%d]", verb, b[0], b[1], b[2], b[3]);
    return line;
  }
  static std::string Ehlo() { return Greeting("EHLO"); }
  static std::string Helo() { return Greeting("HELO"); }
  static std::string Line(const std::string& prefix, const std::string& text) {
    char* b64 = SMTPEncodeBase64(text.c_str(), nullptr);
    std::string line = prefix;
    // The encoder breaks lines at 76 characters and ends with CR LF, but a command has to be a
    // single line, so the line ends are dropped here.
    for (const char* p = b64; *p; ++p)
      if (*p != '\r' && *p != '\n') line += *p;
    free(b64);
    return line;
  }
};

TEST_F(SMTPDialogue, GreetingLinesCarryTheHostsAddress) {
  ScriptedPeer peer;
  ASSERT_NE(Open("Mail"), nullptr) << error_;
  EXPECT_EQ(SMTPEHLOString, Ehlo() + "\r\n");
  // The stored length counts the CR LF but not the terminating zero.
  EXPECT_EQ(SMTPEHLOStringLen, int(Ehlo().size() + 2));
  EXPECT_EQ(SMTPHELOString, Helo() + "\r\n");
  EXPECT_EQ(SMTPHELOStringLen, int(Helo().size() + 2));
}

TEST_F(SMTPDialogue, CommandsInOrderForEachLoginOutcome) {
  const std::string user = "mailer", password = "s3cret-pw";
  struct Case {
    const char* name;
    ScriptedPeer::Replies replies;
    std::vector<std::string> middle;  // between RSET and MAIL FROM
  };
  // A failed login does not stop the mail; each case goes on to MAIL FROM and the event counts as
  // handled. After a refused AUTH the dialogue simply continues, after a refused password it
  // starts over with RSET and HELO, and after a refused EHLO it falls back to HELO and skips the
  // login. Even a refused HELO is passed over.
  std::vector<Case> cases = {
      {"login", {}, {Ehlo(), Line("AUTH LOGIN ", user), Line("", password)}},
      {"AUTH refused", {{"AUTH", "502 no auth\r\n"}}, {Ehlo(), Line("AUTH LOGIN ", user)}},
      {"password refused",
       {{"password", "535 wrong\r\n"}},
       {Ehlo(), Line("AUTH LOGIN ", user), Line("", password), "RSET", Helo()}},
      {"EHLO refused", {{"EHLO", "500 what\r\n"}}, {Ehlo(), Helo()}},
      {"HELO refused too", {{"EHLO", "500 what\r\n"}, {"HELO", "500 what\r\n"}}, {Ehlo(), Helo()}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedPeer peer(k.replies);
    SMTPChannel* c = Open("Mail", {{"TAuditSMTPUser", {user}},
                                   {"TAuditSMTPPassword", {Scrambled(user, password)}},
                                   {"TAuditSMTPSender", {"audit@x.test"}},
                                   {"TAuditSMTPRecipient", {"a@x.test"}}});
    ASSERT_NE(c, nullptr) << error_;
    TestEvent e = MailEvent();
    EXPECT_EQ(SMTPProcessEvent(e.Build(), c), 1);
    // The expected list is the fixed start, the commands of this case and the fixed end, so a
    // command too many or out of order fails the comparison.
    std::vector<std::string> expected = {"RSET"};
    expected.insert(expected.end(), k.middle.begin(), k.middle.end());
    for (const char* tail : {"MAIL FROM: <audit@x.test>", "RCPT TO: <a@x.test>", "DATA", "QUIT"})
      expected.push_back(tail);
    EXPECT_EQ(Commands(peer.Closed(1)), expected);
    // Init's own connection holds no login and no mail, so wrong credentials do not show until the
    // first event.
    EXPECT_EQ(Commands(peer.Closed(0)), (std::vector<std::string>{"QUIT"}));
    Close(c);
  }
}

TEST_F(SMTPDialogue, ResetRefusedAfterARefusedPasswordEndsTheEvent) {
  ScriptedPeer peer(ScriptedPeer::Replies{{"password", "535 wrong\r\n"}});
  SMTPChannel* c = Open("Mail", {{"TAuditSMTPUser", {"u"}}, {"TAuditSMTPPassword", {Scrambled("u", "p")}},
                                 {"TAuditSMTPRecipient", {"a@x.test"}}});
  ASSERT_NE(c, nullptr) << error_;
  // The event's first RSET is taken, the one after the password not.
  peer.QueueReplies("RSET", {"250 ok\r\n", "421 closing\r\n"});
  TestEvent e = MailEvent();
  // A refused password alone would let the mail go on, as in the test above; here the refused RSET
  // ends the event before HELO, though QUIT is still sent.
  EXPECT_EQ(SMTPProcessEvent(e.Build(), c), 0);
  EXPECT_EQ(Commands(peer.Closed(1)),
            (std::vector<std::string>{"RSET", Ehlo(), Line("AUTH LOGIN ", "u"), Line("", "p"), "RSET", "QUIT"}));
  EXPECT_EQ(peer.Mails(), 0);
}

TEST_F(SMTPDialogue, LongCredentialsGoOutAsOneLine) {
  // 60 bytes become 80 Base64 characters and 100 become 136, both over the 76 of one line. If the
  // inner break were sent, the server would take the remainder for another command.
  const std::string user(60, 'u'), password(100, 'p');
  ScriptedPeer peer;
  SMTPChannel* c = Open("Mail", {{"TAuditSMTPUser", {user}}, {"TAuditSMTPPassword", {Scrambled(user, password)}},
                                 {"TAuditSMTPRecipient", {"a@x.test"}}});
  ASSERT_NE(c, nullptr) << error_;
  // The field keeps the line-broken form.
  EXPECT_NE(strstr(c->UserBase64, "\r\n"), c->UserBase64 + strlen(c->UserBase64) - 2);
  TestEvent e = MailEvent();
  EXPECT_EQ(SMTPProcessEvent(e.Build(), c), 1);
  std::vector<std::string> commands = Commands(peer.Closed(1));
  ASSERT_GE(commands.size(), 4u);
  EXPECT_EQ(commands[2], Line("AUTH LOGIN ", user));
  EXPECT_EQ(commands[3], Line("", password));
  // Without a configured sender the reverse path is empty.
  EXPECT_EQ(commands[4], "MAIL FROM: <>");
}

TEST_F(SMTPDialogue, CredentialsTooLongForTheirFieldsAreRefused) {
  ScriptedPeer peer;
  // 183 bytes become 244 Base64 characters and, with four line ends of two bytes, 252; 184 become
  // 248 and 256. With the terminating zero that is 253 bytes, which fit, against 257, which do
  // not.
  const std::string fits(183, 'u'), over(184, 'u');
  struct Case {
    std::string user, password;
    bool ok;
  } cases[] = {
      {fits, "pw", true},
      {over, "pw", false},
      {"u", std::string(183, 'p'), true},
      {"u", std::string(184, 'p'), false},
  };
  for (const Case& k : cases) {
    // The trace packs both lengths into one number: 183002 stands for a user of 183 and a password
    // of 2 characters.
    SCOPED_TRACE(k.user.size() * 1000 + k.password.size());
    // DoBase64 writes passwords of at most 188 characters.
    SMTPChannel* c = Open("Mail", {{"TAuditSMTPUser", {k.user}}, {"TAuditSMTPPassword", {Scrambled(k.user, k.password)}}});
    EXPECT_EQ(c != nullptr, k.ok);
    if (!k.ok) {
      EXPECT_EQ(error_, "Could not read configuration");
    }
    // After a refusal Open has already made the Shutdown and returned null, so there is nothing to
    // close.
    if (c) Close(c);
  }
}

TEST_F(SMTPDialogue, ConfigurationValues) {
  ScriptedPeer peer;
  const std::string longText(300, 'h');
  SMTPChannel* c = Open("Mail", {{"TAuditSMTPSender", {longText}},
                                 {"TAuditSMTPSubject", {longText}},
                                 {"TAuditSMTPOptions", {"3"}},
                                 {"TAuditSMTPRecipient", {";a@x.test, b@x.test,,;c@x.test  $U "}}});
  ASSERT_NE(c, nullptr) << error_;
  // Sender and subject are cut to 255 characters, whereas credentials that are too long make Init
  // fail.
  EXPECT_EQ(strlen(c->Sender), 255u);
  EXPECT_EQ(strlen(c->Subject), 255u);
  EXPECT_EQ(c->Options, 3);
  EXPECT_STREQ(c->Message, "no message");
  EXPECT_STREQ(c->UserBase64, "");
  // Commas, semicolons and spaces all separate, and runs of them give no empty entries. Each
  // recipient ends with a zero byte and one more zero ends the list; sizeof counts the literal's
  // own terminator, so that last zero is compared too.
  const char expected[] = "a@x.test\0b@x.test\0c@x.test\0$U\0";
  EXPECT_EQ(memcmp(c->Recipients, expected, sizeof expected), 0);
  // Without a user the password cannot be read: it counts as empty.
  SMTPChannel* d = Open("Other", {{"TAuditSMTPPassword", {Scrambled("v", "p")}}});
  ASSERT_NE(d, nullptr) << error_;
  // The empty password is still encoded, which gives a lone CR LF, while a user that is not set
  // leaves its field empty.
  EXPECT_STREQ(d->PasswordBase64, "\r\n");
  char* empty = SMTPSplitRecipients(" ,; ");
  // A list without recipients is just the closing zero, and it is still allocated.
  EXPECT_EQ(empty[0], '\0');
  free(empty);
}

TEST_F(SMTPDialogue, InitFailures) {
  {
    // No mail server.
    EXPECT_EQ(Open("Down"), nullptr);
    EXPECT_EQ(error_, "Cannot connect to SMTP server");
  }
  {
    ScriptedPeer peer(ScriptedPeer::Replies{{"greeting", "554 go away\r\n"}});
    EXPECT_EQ(Open("Refused"), nullptr);
    EXPECT_EQ(error_, "Cannot connect to SMTP server");
  }
  {
    ScriptedPeer peer;
    EXPECT_EQ(Open("Unknown", {{"TAuditSMTPHost", {"no-such-host.invalid"}}}), nullptr);
    EXPECT_EQ(error_, "Cannot connect to SMTP server");
    const std::string dn = TestStore::Name("NoList");
    store_->Set(dn, "TAuditSMTP", "TAuditSMTPHost", {"127.0.0.1"});
    store_->FailValueLists();
    DriverInitBlock block{};
    // Init is called directly here, so the test also has to make the Shutdown that Open otherwise
    // makes after a failure.
    block.Directory = store_->Context();
    strcpy(block.ChannelDN, dn.c_str());
    EXPECT_EQ(SMTPInit(&block), 0);
    EXPECT_STREQ(block.ErrorText, "Could not read configuration");
    // A failed Init can still hand back a handle, and Shutdown must be given it to release what
    // was set up.
    EXPECT_EQ(SMTPShutdown(static_cast<SMTPChannel*>(block.DriverHandle)), 1);
  }
  // Each failed Init above was followed by its Shutdown, so no instance may be left.
  EXPECT_EQ(DriverLiveCount(), 0);
}

TEST_F(SMTPDialogue, RecipientsAndTheToHeader) {
  // A single recipient is named in the To header, several are hidden behind "<undisclosed>". Just
  // the two characters of "$U" count, so "$Uanything" gives the target as well. An absent target
  // gives an empty address in RCPT but "(null)" in the header, and the unknown "$Q" gives an empty
  // address but stays as written in the header.
  struct Case {
    std::string recipients;
    std::vector<std::string> rcpt;
    std::string to;
    bool absentTarget = false;
  } cases[] = {
      {"a@x.test, b@x.test", {"a@x.test", "b@x.test"}, "<undisclosed>"},
      {"a@x.test", {"a@x.test"}, "a@x.test"},
      {"$U", {"target@x.test"}, "target@x.test"},
      {"$Uanything", {"target@x.test"}, "target@x.test"},
      {"$U", {""}, "(null)", true},
      {"$S;$T;$F;$B;$Y", {"one@x.test", "two@x.test", "three@x.test", "\\T1\\ORG\\Admin", "sub@x.test"}, "<undisclosed>"},
      {"$Q", {""}, "$Q"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.recipients);
    ScriptedPeer peer;
    SMTPChannel* c = Open("Mail", {{"TAuditSMTPRecipient", {k.recipients}}});
    ASSERT_NE(c, nullptr) << error_;
    TestEvent e = MailEvent();
    if (k.absentTarget) e.target.reset();
    EXPECT_EQ(SMTPProcessEvent(e.Build(), c), 1);
    std::vector<std::string> rcpt;
    for (const std::string& line : Commands(peer.Closed(1)))
      if (line.rfind("RCPT TO: <", 0) == 0) rcpt.push_back(line.substr(10, line.size() - 11));
    EXPECT_EQ(rcpt, k.rcpt);
    // The line ends on both sides make this a match of the whole header line.
    EXPECT_NE(peer.Closed(1).find("\r\nTo: " + k.to + "\r\n"), std::string::npos);
    Close(c);
  }
}

TEST_F(SMTPDialogue, EventTextsCannotAddCommandsOrHeaders) {
  ScriptedPeer peer;
  SMTPChannel* c = Open("Mail", {{"TAuditSMTPRecipient", {"$U"}},
                                 {"TAuditSMTPSubject", {"Event $SS"}},
                                 {"TAuditSMTPMessage", {"Text: $SS\nEnd"}}});
  ASSERT_NE(c, nullptr) << error_;
  TestEvent e = MailEvent();
  // Line ends inside event texts are removed from commands and headers, so the two halves run
  // together into one odd address instead of forming a second command.
  e.target = "x@y.test>\r\nRCPT TO: <z@y.test";
  e.text1 = "a\r\nBcc: z@y.test\n.\r\nb\rc";
  EXPECT_EQ(SMTPProcessEvent(e.Build(), c), 1);
  std::string wire = peer.Closed(1);
  std::vector<std::string> commands = Commands(wire);
  // The injected text stays inside the first RCPT line and does not begin a line of its own.
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(), [](auto& l) { return l.rfind("RCPT", 0) == 0; }), 1);
  EXPECT_NE(std::find(commands.begin(), commands.end(), "RCPT TO: <x@y.test>RCPT TO: <z@y.test>"), commands.end());
  EXPECT_NE(wire.find("\r\nTo: x@y.test>RCPT TO: <z@y.test\r\n"), std::string::npos);
  EXPECT_NE(wire.find("\r\nSubject: Event aBcc: z@y.test.bc\r\n\r\n"), std::string::npos);
  // In the body every line end is CR LF and the "." line is stuffed.
  EXPECT_NE(wire.find("\r\n\r\nText: a\r\nBcc: z@y.test\r\n..\r\nb\r\nc\r\nEnd\r\n\r\n.\r\n"), std::string::npos);
  // The search begins at the subject to find the blank line that ends the headers. The body may
  // hold a line starting with "Bcc", so just the part before it is checked.
  size_t headerEnd = wire.find("\r\n\r\n", wire.find("Subject: "));
  EXPECT_EQ(wire.substr(0, headerEnd).find("\r\nBcc"), std::string::npos);
  EXPECT_EQ(peer.Mails(), 1);
}

TEST_F(SMTPDialogue, OnlyATakenMailCountsAsHandled) {
  // The result depends on each step being accepted, up to the reply after the final dot, which the
  // peer calls "end". For a recipient 251 counts as accepted just like 250.
  struct Case {
    const char* command;
    const char* reply;
    int result;
  } cases[] = {
      {"end", "250 queued\r\n", 1},
      {"RSET", "500 no\r\n", 0},
      {"MAIL", "550 no\r\n", 0},
      {"RCPT", "550 no\r\n", 0},
      {"RCPT", "251 forwarded\r\n", 1},
      {"DATA", "554 no\r\n", 0},
      {"end", "554 no\r\n", 0},
      {"end", "", 0},  // silence, after the (shortened) time-out
  };
  SMTPReplyTimeout.store(1);
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.command) + " " + k.reply);
    ScriptedPeer peer(ScriptedPeer::Replies{{k.command, k.reply}});
    // Set before Open so that Init finds the short time-out as well.
    setenv("TAUDIT_SMTP_REPLY_TIMEOUT", "1", 1);
    SMTPChannel* c = Open("Mail", {{"TAuditSMTPRecipient", {"a@x.test"}}});
    ASSERT_NE(c, nullptr) << error_;
    TestEvent e = MailEvent();
    EXPECT_EQ(SMTPProcessEvent(e.Build(), c), k.result);
    // The dialogue ends with QUIT whatever happened (unless the connection broke).
    if (*k.reply) {
      EXPECT_TRUE(WaitUntil([&] { return peer.Received(1).ends_with("QUIT\r\n"); }));
    }
    Close(c);
  }
}

TEST_F(SMTPDialogue, NoRecipientMeansDataIsRefused) {
  // The refusal is scripted, as a server does when DATA comes without a recipient.
  ScriptedPeer peer(ScriptedPeer::Replies{{"DATA", "554 no valid recipients\r\n"}});
  SMTPChannel* c = Open("Mail");
  ASSERT_NE(c, nullptr) << error_;
  TestEvent e = MailEvent();
  EXPECT_EQ(SMTPProcessEvent(e.Build(), c), 0);
  std::string wire = peer.Closed(1);
  EXPECT_EQ(wire.find("RCPT"), std::string::npos);
  // After the refused DATA no mail text is sent, just QUIT; the driver itself does not stop at the
  // empty recipient list.
  EXPECT_TRUE(wire.ends_with("DATA\r\nQUIT\r\n")) << wire;
}

TEST_F(SMTPDialogue, KeptConnectionIsReusedAndRenewedWhenTheServerClosedIt) {
  ScriptedPeer peer;
  SMTPChannel* c = Open("Kept", {{"TAuditSMTPOptions", {"1"}}, {"TAuditSMTPRecipient", {"a@x.test"}}});
  ASSERT_NE(c, nullptr) << error_;
  TestEvent e = MailEvent();
  EXPECT_EQ(SMTPProcessEvent(e.Build(), c), 1);
  EXPECT_EQ(SMTPProcessEvent(e.Build(), c), 1);
  // Init's connection carries both mails, so no QUIT may appear between them.
  EXPECT_EQ(peer.Connections(), 1);
  EXPECT_EQ(peer.Received(0).find("QUIT"), std::string::npos);
  // The server drops the idle connection: the next mail still arrives.
  peer.CloseConnections();
  // RSET, the first command of an event, shows that the kept connection is gone. The driver then
  // connects again and sends the whole dialogue there, so the caller sees a normal success.
  EXPECT_EQ(SMTPProcessEvent(e.Build(), c), 1);
  EXPECT_EQ(peer.Connections(), 2);
  EXPECT_EQ(peer.Mails(), 3);
  EXPECT_EQ(peer.Received(1).substr(0, 6), "RSET\r\n");
  // A server that closes every connection at once: the event is not handled.
  peer.SetReply("RSET", "<close>");
  // Now RSET fails on the renewed connection too, and the driver gives up instead of connecting
  // for ever.
  EXPECT_EQ(SMTPProcessEvent(e.Build(), c), 0);
  EXPECT_EQ(peer.Mails(), 3);
  Close(c);
}

}  // namespace
