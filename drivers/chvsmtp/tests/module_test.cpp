// The real chvsmtp.so, loaded through dlopen as tessald loads it, on a real
// directory store, mailing to the real aiosmtpd in the test's private
// network namespace: the mail as it arrives, login, keep-open connections,
// results, two threads on one channel, and the frame's edge cases with the
// library's own globals and monitor thread.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "drivermodule.h"
#include "peers.h"
#include "taudit/bodytemplate.h"
#include "taudit/driverabi.h"
#include "taudit/testenv.h"
#include "taudit/testsupport.h"
#include "testevent.h"
#include "teststore.h"

namespace {

// The library's monitor threads running in this process (by their name).
int Monitors() {
  int n = 0;
  // Each thread of the process has a directory here, with its name in the file comm.
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      // The kernel ends the name with a newline, so it belongs to the comparison. The name has 14
      // characters, within the 15 that Linux keeps for a thread.
      n += taudit_test::ReadFile(std::string("/proc/self/task/") + e->d_name + "/comm") == "SMTPTimeoutMon\n";
    }
    closedir(d);
  }
  return n;
}

// Adds SMTP settings and helpers to the common module fixture. The library is reached through its
// entry points and the environment, not through its globals as in the linked tests, so time-outs
// are set by variable before Init.
class SMTPModule : public DriverModuleTest {
 protected:
  SMTPModule() : DriverModuleTest("chvsmtp", "TAuditSMTP", "TAuditSMTPHost") {}
  void SetUp() override {
    DriverModuleTest::SetUp();
    setenv("TAUDIT_SMTP_REPLY_TIMEOUT", "20", 1);
    unsetenv("TAUDIT_SMTP_KEEPALIVE_INTERVAL");
    unsetenv("TZ");
    // A changed TZ takes effect for the C library's local time once tzset has run.
    tzset();
    // A monitor left over from an earlier test would spoil the counts below.
    ASSERT_EQ(Monitors(), 0);
  }

  // An Init that must fail: its error text, after the Shutdown tessald makes.
  std::string Refused(const std::string& name, Attributes attributes = {}) {
    // Starts at a value that is neither success nor failure, so an Init that sets no result is
    // noticed.
    int result = -1;
    std::string error;
    void* handle = Init(name, attributes, &result, &error);
    EXPECT_EQ(result, 0);
    // The handle is passed on even though Init failed, and Shutdown has to accept it.
    EXPECT_EQ(shutdown_(handle), 1);
    return error;
  }
  int Process(void* handle, TestEvent& e) { return process_(e.Build(), handle); }

  static std::string Scramble(const std::string& user, const std::string& password) {
    // The password goes in as a line of input and not as an argument; the first line of the output
    // is the value to store.
    taudit_test::ProgramResult r = taudit_test::RunProgram("tauditscramble", {user}, password + "\n");
    EXPECT_EQ(r.Status, 0) << r.Err;
    return r.Out.substr(0, r.Out.find('\n'));
  }
};

// The Date header's value: the "r" form of a time between `before` and
// `after`, under the zone in force.
bool DateBetween(const std::string& date, time_t before, time_t after) {
  // Both ends are included, so a mail written while the second changes still matches: a start of
  // 100 and an end of 101 try both values.
  for (time_t t = before; t <= after; ++t) {
    TokenBuffer buffer;
    if (date == RenderNumber('r', uint32_t(t), &buffer)) return true;
  }
  return false;
}

TEST(SMTPModuleDate, DateIsLocalStandardTime) {
  // The zone number of the "r" form, checked under two zones.
  struct Case {
    const char* zone;
    // In TZ strings the sign is reversed: "EST5EDT" lies five hours behind UTC and gives -0500,
    // "IST-5:30" lies ahead and gives +0530.
    const char* suffix;
  } cases[] = {{"EST5EDT", " -0500"}, {"IST-5:30", " +0530"}, {"UTC0", " +0000"}};
  for (const Case& k : cases) {
    setenv("TZ", k.zone, 1);
    tzset();
    TokenBuffer buffer;
    EXPECT_TRUE(std::string(RenderNumber('r', 1040119876, &buffer)).ends_with(k.suffix)) << k.zone;
  }
  // This test has no fixture that would put the zone back for the tests after it.
  unsetenv("TZ");
  tzset();
}

TEST_F(SMTPModule, EachEventBecomesOneMailAsWritten) {
  MailPeer peer;
  ASSERT_TRUE(peer.Ready());
  for (const char* zone : {"EST5EDT", "IST-5:30"}) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    tzset();
    // The first letter of the zone gives each round its own channel object, "MailE" and "MailI".
    void* h = Open(std::string("Mail") + zone[0],
                   {{"TAuditSMTPSender", {"audit@x.test"}},
                    {"TAuditSMTPRecipient", {"ops@x.test"}},
                    {"TAuditSMTPSubject", {"Event $XI from $SB"}},
                    {"TAuditSMTPMessage", {".\nValue $N1 on $SU\r\n.dot line\nend"}}});
    ASSERT_NE(h, nullptr);
    // The peer keeps the mails of the earlier round, so the new one is found by the count from
    // before.
    size_t before = peer.Mails().size();
    TestEvent e = MailEvent();
    // The driver takes the date somewhere between these two readings, which bound the values
    // accepted below.
    time_t start = time(nullptr);
    EXPECT_EQ(Process(h, e), 1);
    time_t end = time(nullptr);
    ASSERT_TRUE(peer.WaitForMails(before + 1));
    ReceivedMail mail = peer.Mails()[before];
    EXPECT_EQ(mail.From, "audit@x.test");
    EXPECT_EQ(mail.To, std::vector<std::string>{"ops@x.test"});
    // No user is configured, so the driver must not have logged in.
    EXPECT_FALSE(mail.Authenticated);
    const std::string head = "X-Sender: Tessal Audit SMTP Driver\r\nDate: ";
    ASSERT_EQ(mail.Content.substr(0, head.size()), head);
    size_t dateEnd = mail.Content.find("\r\n", head.size());
    EXPECT_TRUE(DateBetween(mail.Content.substr(head.size(), dateEnd - head.size()), start, end))
        << mail.Content.substr(head.size(), dateEnd - head.size());
    // The server has removed the dot-stuffing, so the lines "." and ".dot line" arrive as
    // configured, and the lone dot did not end the mail early. Bare LF and CR LF in the template
    // both arrive as CR LF, and the driver adds an empty line after the body.
    EXPECT_EQ(mail.Content.substr(dateEnd),
              "\r\nFrom: audit@x.test\r\nTo: ops@x.test\r\nSubject: Event b0010 from \\T1\\ORG\\Admin\r\n"
              "\r\n.\r\nValue 42 on target@x.test\r\n.dot line\r\nend\r\n\r\n");
    Close(h);
  }
  unsetenv("TZ");
  tzset();
}

TEST_F(SMTPModule, RecipientsTheDefaultBodyAndRefusedMails) {
  MailPeer peer;
  ASSERT_TRUE(peer.Ready());
  void* two = Open("Two", {{"TAuditSMTPSender", {"audit@x.test"}}, {"TAuditSMTPRecipient", {"a@x.test, b@x.test"}}});
  void* target = Open("Target", {{"TAuditSMTPRecipient", {"$U"}}});
  void* none = Open("None", {});
  ASSERT_TRUE(two && target && none);
  TestEvent e = MailEvent();
  EXPECT_EQ(Process(two, e), 1);
  // The peer records mails on its own schedule, so the list is read after this wait.
  ASSERT_TRUE(peer.WaitForMails(1));
  EXPECT_EQ(peer.Mails()[0].To, (std::vector<std::string>{"a@x.test", "b@x.test"}));
  EXPECT_NE(peer.Mails()[0].Content.find("\r\nTo: <undisclosed>\r\n"), std::string::npos);
  EXPECT_TRUE(peer.Mails()[0].Content.ends_with("\r\n\r\nno message\r\n\r\n")) << peer.Mails()[0].Content;
  EXPECT_EQ(Process(target, e), 1);
  ASSERT_TRUE(peer.WaitForMails(2));
  EXPECT_EQ(peer.Mails()[1].To, std::vector<std::string>{"target@x.test"});
  EXPECT_EQ(peer.Mails()[1].From, "<>");  // the empty reverse path
  EXPECT_NE(peer.Mails()[1].Content.find("\r\nTo: target@x.test\r\n"), std::string::npos);
  // No recipient: the server refuses DATA, the event is not handled.
  EXPECT_EQ(Process(none, e), 0);
  // Refused after the data: not handled; taken again: handled.
  peer.RefuseMail(true);
  // The refusal comes after the whole text was sent, and the same channel must work again for the
  // next event.
  EXPECT_EQ(Process(two, e), 0);
  peer.RefuseMail(false);
  EXPECT_EQ(Process(two, e), 1);
  ASSERT_TRUE(peer.WaitForMails(3));
  // Of the five events three were taken: two for the first channel and one for the target. The
  // refused ones leave no entry.
  EXPECT_EQ(peer.Mails().size(), 3u);
}

TEST_F(SMTPModule, StoredPasswordLogsIn) {
  // 60 bytes give 80 Base64 characters, so this name is broken over two lines in the encoder and
  // must still arrive as one.
  const std::string longUser(60, 'm');
  struct Case {
    std::string user, password;
  } cases[] = {{"mailer", "s3cret-pw"}, {longUser, "another secret"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.user);
    // The peer knows just this user and password, so a password restored wrongly from its
    // scrambled form would not authenticate.
    MailPeer peer(k.user, k.password);
    ASSERT_TRUE(peer.Ready());
    void* h = Open("Login" + std::to_string(k.user.size()),
                   {{"TAuditSMTPUser", {k.user}},
                    {"TAuditSMTPPassword", {Scramble(k.user, k.password)}},
                    {"TAuditSMTPRecipient", {"a@x.test"}}});
    ASSERT_NE(h, nullptr);
    TestEvent e = MailEvent();
    EXPECT_EQ(Process(h, e), 1);
    ASSERT_TRUE(peer.WaitForMails(1)) << peer.Log();
    EXPECT_TRUE(peer.Mails()[0].Authenticated);
    Close(h);
    peer.Stop();
    // The login must not put the plain password into the server's log.
    EXPECT_EQ(peer.Log().find(k.password), std::string::npos);
  }
}

TEST_F(SMTPModule, KeepOpenReusesOneConnectionOthersConnectPerEvent) {
  MailPeer peer;
  ASSERT_TRUE(peer.Ready());
  void* kept = Open("Kept", {{"TAuditSMTPOptions", {"1"}}, {"TAuditSMTPRecipient", {"a@x.test"}}});
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(peer.Connections(), 1);
  TestEvent e = MailEvent();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Process(kept, e), 1);
  EXPECT_EQ(peer.Connections(), 1);
  void* plain = Open("Plain", {{"TAuditSMTPOptions", {"0"}}, {"TAuditSMTPRecipient", {"a@x.test"}}});
  ASSERT_NE(plain, nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Process(plain, e), 1);
  // One connection for the kept channel, one for the Init of the plain channel and one for each of
  // its three events.
  EXPECT_EQ(peer.Connections(), 1 + 1 + 3);
  ASSERT_TRUE(peer.WaitForMails(6));
  // Both channels share a single monitor, and it ends with the last channel.
  EXPECT_EQ(Monitors(), 1);
  Close(plain);
  Close(kept);
  // The thread may take a moment to disappear from /proc after Shutdown, so its end is waited for.
  EXPECT_TRUE(WaitUntil([] { return Monitors() == 0; }));
}

TEST_F(SMTPModule, FailedInitLeavesTheOtherChannelsWorking) {
  // A failed Init first (its Shutdown raises the library's stop flag), then
  // one that works, then another failure beside it.
  {
    // The inner scope ends this peer before the next one takes the same port.
    ScriptedPeer refusing(ScriptedPeer::Replies{{"greeting", "554 no service\r\n"}});
    EXPECT_EQ(Refused("Refused"), "Cannot connect to SMTP server");
  }
  // A failed Init must not leave a monitor running.
  EXPECT_EQ(Monitors(), 0);
  ScriptedPeer peer;
  void* kept = Open("Kept", {{"TAuditSMTPOptions", {"1"}}, {"TAuditSMTPRecipient", {"a@x.test"}}});
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(Refused("Unknown", {{"TAuditSMTPHost", {"no-such-host.invalid"}}}), "Cannot connect to SMTP server");
  TestEvent e = MailEvent();
  // The Shutdown of the failed channel must leave the stop flag down while another channel is
  // live; otherwise this mail would be dropped and the monitor would end.
  EXPECT_EQ(Process(kept, e), 1);
  EXPECT_EQ(peer.Mails(), 1);
  EXPECT_EQ(Monitors(), 1);
}

TEST_F(SMTPModule, ShutdownWithoutAnInstance) {
  EXPECT_EQ(shutdown_(nullptr), 1);
  MailPeer peer;
  ASSERT_TRUE(peer.Ready());
  void* h = Open("Mail", {{"TAuditSMTPRecipient", {"a@x.test"}}});
  ASSERT_NE(h, nullptr);
  // A null handle names no instance, so with a channel open this call must change nothing; the
  // event below shows that the channel still works.
  EXPECT_EQ(shutdown_(nullptr), 1);
  TestEvent e = MailEvent();
  EXPECT_EQ(Process(h, e), 1);
  // A null event is reported as not handled.
  EXPECT_EQ(process_(nullptr, h), 0);
}

TEST_F(SMTPModule, TwoThreadsOnOneKeptChannelNeverInterleave) {
  MailPeer peer;
  ASSERT_TRUE(peer.Ready());
  void* h = Open("Both", {{"TAuditSMTPOptions", {"1"}},
                          {"TAuditSMTPRecipient", {"$U"}},
                          {"TAuditSMTPSubject", {"$SS"}},
                          {"TAuditSMTPMessage", {"$SS\n$ST"}}});
  ASSERT_NE(h, nullptr);
  constexpr int kPerThread = 25;
  // Each event carries its own tag in recipient, subject and body, and a long run of its thread's
  // letter, so that bytes of two dialogues mixed on the shared connection would show up in a mail.
  auto feed = [&](const char* who, int* handled) {
    for (int i = 0; i < kPerThread; ++i) {
      TestEvent e = MailEvent();
      std::string tag = std::string(who) + std::to_string(i);
      e.target = tag + "@x.test";
      e.text1 = tag;
      e.text2 = std::string(900, who[0]);
      *handled += process_(e.Build(), h);
    }
  };
  // Each thread counts in its own variable, read after the joins, so the counters need no lock.
  int storage = 0, notification = 0;
  std::thread a(feed, "s", &storage), b(feed, "n", &notification);
  a.join();
  b.join();
  EXPECT_EQ(storage + notification, 2 * kPerThread);
  ASSERT_TRUE(peer.WaitForMails(2 * kPerThread));
  // The order of mails from two threads is not fixed, so each mail is checked against the tag
  // found in its own recipient.
  for (const ReceivedMail& mail : peer.Mails()) {
    ASSERT_EQ(mail.To.size(), 1u);
    std::string tag = mail.To[0].substr(0, mail.To[0].find('@'));
    std::string expected = "\r\nTo: " + tag + "@x.test\r\nSubject: " + tag + "\r\n\r\n" + tag + "\r\n" +
                           std::string(900, tag[0]) + "\r\n\r\n";
    EXPECT_TRUE(mail.Content.ends_with(expected)) << tag;
  }
  // Both threads used the connection made by Init; a broken dialogue would have led to another
  // one.
  EXPECT_EQ(peer.Connections(), 1);
}

}  // namespace
