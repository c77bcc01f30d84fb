// chvsmtp in a real tessald, in the test's private network namespace with
// aiosmtpd on 127.0.0.1:25: a filter's SMTP channel mails exactly the
// matching events; a mail server that is down at start-up is reported in
// event 0x10007; as the logging channel, mails the server refuses are
// retried until it takes them; the password shows nowhere.
#include <stdio.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "e2e.h"
#include "peers.h"
#include "taudit/eventwire.h"
#include "taudit/testsupport.h"

namespace {

constexpr const char* kUser = "mailer";
constexpr const char* kPassword = "s3cret-pw";

// Pads to 20 digits, so Num(1) is nineteen zeros and a 1. A 32-bit value has at most ten digits,
// so the result is 20 characters, which fits the buffer with its terminator.
std::string Num(uint32_t v) {
  char text[24];
  snprintf(text, sizeof text, "%020u", v);
  return text;
}

// Runs the tool with the user name as argument and the password on standard input, then keeps the
// first output line without its newline. A failed run is recorded but does not stop the caller,
// which then goes on with whatever was printed.
std::string Scrambled() {
  taudit_test::ProgramResult r = taudit_test::RunProgram("tauditscramble", {kUser}, std::string(kPassword) + "\n");
  EXPECT_EQ(r.Status, 0) << r.Err;
  return r.Out.substr(0, r.Out.find('\n'));
}

// Only the subject template varies between callers. The channel is named "Mail", and the filters
// and the server attribute in the tests below must refer to it by that name.
FixtureChannel MailChannel(const std::string& subject) {
  return {"Mail", "", "TAuditSMTP", "chvsmtp",
          {{"TAuditSMTPHost", {"127.0.0.1"}},
           {"TAuditSMTPSender", {"tessald@x.test"}},
           {"TAuditSMTPRecipient", {"ops@x.test"}},
           {"TAuditSMTPUser", {kUser}},
           {"TAuditSMTPPassword", {Scrambled()}},
           {"TAuditSMTPSubject", {subject}},
           {"TAuditSMTPMessage", {"Event $XI: $SS"}}}};
}

// The password and its Base64 ("czNjcmV0LXB3") must show nowhere.
std::string SubjectOf(const ReceivedMail& mail) {
  // The match starts at the line break before the header and is 11 characters long, so the value
  // begins at at + 11. The search for its end starts at at + 2, since from at it would find that
  // same line break again.
  size_t at = mail.Content.find("\r\nSubject: ");
  if (at == std::string::npos) return "";
  return mail.Content.substr(at + 11, mail.Content.find("\r\n", at + 2) - at - 11);
}

void ExpectNoSecret(const std::string& where, const std::string& text) {
  for (const std::string& secret : {std::string(kPassword), std::string("czNjcmV0LXB3")})
    EXPECT_EQ(text.find(secret), std::string::npos) << where;
}

TEST(SMTPServer, FilterChannelMailsTheMatchingEvents) {
  MailPeer peer(kUser, kPassword);
  ASSERT_TRUE(peer.Ready());
  TessaldFixtureOptions o;
  o.Channels = {MailChannel("$SS")};
  // Severities 1 to 2 pass this filter: of the four events below, those with 2 and 1 are mailed,
  // those with 7 and 6 are not.
  o.FilterObjects = {{"Severe", "TAuditFilter", {"006Severe" "D " + Num(1) + Num(2)}, {"Mail"}}};
  o.Environment = {"TAUDIT_SMTP_REPLY_TIMEOUT=20", "TAUDIT_DRIVER_SHUTDOWN_PAUSE_MS=0"};
  auto f = StartServer(o);
  ASSERT_NE(f, nullptr);
  RawClient c;
  ASSERT_TRUE(LoggedIn(c, f->Port()));
  for (auto [severity, text] : {std::pair{2u, "severe one"}, {7u, "plain"}, {1u, "severe two"}, {6u, "quiet"}})
    ASSERT_TRUE(c.Send(TextEvent(0x000F0001, severity, text)));
  // Once a synchronous, matching event has been mailed, every earlier one
  // has been dispatched.
  ASSERT_TRUE(c.Send(TextEvent(0x000F0001, 2, "marker", EVF_SYNCHRONOUS)));
  EXPECT_EQ(c.ReadByte(), 1);
  ASSERT_TRUE(peer.WaitUntilSubject("marker")) << f->Output();
  std::vector<std::string> subjects;
  for (const ReceivedMail& mail : peer.Mails()) {
    EXPECT_TRUE(mail.Authenticated);
    EXPECT_EQ(mail.From, "tessald@x.test");
    EXPECT_EQ(mail.To, std::vector<std::string>{"ops@x.test"});
    subjects.push_back(SubjectOf(mail));
  }
  // Comparing the whole list checks the order as well, and that neither "plain" nor "quiet" was
  // mailed.
  EXPECT_EQ(subjects, (std::vector<std::string>{"severe one", "severe two", "marker"}));
  EXPECT_TRUE(peer.Mails()[0].Content.ends_with("\r\n\r\nEvent f0001: severe one\r\n\r\n"));
  ExpectNoSecret("tessald's output", f->Output());
  ExpectNoSecret("the stored events", taudit_test::ReadFile(f->DriverLog()));
  ExpectNoSecret("the peer's log", peer.Log());
}

TEST(SMTPServer, MailServerDownAtStartIsReported) {
  TessaldFixtureOptions o;
  o.Channels = {MailChannel("$SS")};
  o.Environment = {"TAUDIT_DRIVER_SHUTDOWN_PAUSE_MS=0"};
  auto f = StartServer(o);
  ASSERT_NE(f, nullptr);
  // This will point into the vector declared next, which therefore has to outlive the lambda. Each
  // poll replaces the vector's contents, but polling ends at the first match, so the pointer stays
  // valid as long as nothing assigns to the vector afterwards.
  const TestDriverCall* failed = nullptr;
  std::vector<TestDriverCall> stored;
  ASSERT_TRUE(WaitUntil([&] {
    stored = f->StoredEvents();
    for (const TestDriverCall& e : stored)
      if (e.Header().EventID == 0x10007) failed = &e;
    return failed != nullptr;
  })) << f->Output();
  EventHeader h = failed->Header();
  EXPECT_EQ(int32_t(h.Value1), -6);
  std::string data(failed->Data.begin(), failed->Data.end());
  EXPECT_NE(data.find("Cannot connect to SMTP server"), std::string::npos) << data;
  ExpectNoSecret("tessald's output", f->Output());
  ExpectNoSecret("the stored events", taudit_test::ReadFile(f->DriverLog()));
}

TEST(SMTPServer, LoggingChannelRetriesUntilTheMailIsTaken) {
  MailPeer peer(kUser, kPassword);
  ASSERT_TRUE(peer.Ready());
  // Must come before the server starts, so that its very first events already meet the refusal.
  peer.RefuseMail(true);
  TessaldFixtureOptions o;
  o.Channels = {MailChannel("$SS")};
  // The path ends in the name of the channel object, which makes the mail channel the logging
  // channel too.
  o.ServerAttributes = {{"TAuditChannel", {"\\T1\\Logging Services\\Channels\\Mail"}}};
  o.Environment = {"TAUDIT_SMTP_REPLY_TIMEOUT=20", "TAUDIT_DRIVER_SHUTDOWN_PAUSE_MS=0"};
  auto f = StartServer(o);
  ASSERT_NE(f, nullptr);
  // The server's own start-up events cannot be stored while the mail server
  // refuses them: tessald waits for the driver (and refuses clients).
  ASSERT_TRUE(WaitUntil([&] { return Contains(f->Output(), "Event could not be logged; driver failed."); }))
      << f->Output();
  EXPECT_TRUE(peer.Mails().empty());
  peer.RefuseMail(false);
  ASSERT_TRUE(peer.WaitForMails(1)) << f->Output();
  RawClient c;
  // Logging in is itself repeated, because clients may still be refused until the held start-up
  // events have been taken.
  ASSERT_TRUE(WaitUntil([&] { return LoggedIn(c, f->Port()); })) << f->Output();
  ASSERT_TRUE(c.Send(TextEvent(0x000F0001, 7, "after the pause", EVF_SYNCHRONOUS)));
  EXPECT_EQ(c.ReadByte(), 1);
  ASSERT_TRUE(peer.WaitUntilSubject("after the pause")) << f->Output();
  ExpectNoSecret("tessald's output", f->Output());
}

TEST(SMTPServer, OneKeptChannelAsLoggingAndFilterChannelFromBothThreads) {
  MailPeer peer(kUser, kPassword);
  ASSERT_TRUE(peer.Ready());
  TessaldFixtureOptions o;
  FixtureChannel mail = MailChannel("$SS");
  mail.Attributes["TAuditSMTPOptions"] = {"1"};
  // The subject text stands on both sides of a long middle line, so a mail mixed together from two
  // threads would fail the comparison of the whole body below.
  mail.Attributes["TAuditSMTPMessage"] = {"$SS\n" + std::string(600, 'b') + "\n$SS"};
  o.Channels = {mail};
  o.ServerAttributes = {{"TAuditChannel", {"\\T1\\Logging Services\\Channels\\Mail"}}};
  o.FilterObjects = {{"All", "TAuditFilter", {"003All" "D " + Num(1) + Num(8)}, {"Mail"}}};
  o.Environment = {"TAUDIT_SMTP_REPLY_TIMEOUT=20", "TAUDIT_DRIVER_SHUTDOWN_PAUSE_MS=0"};
  auto f = StartServer(o);
  ASSERT_NE(f, nullptr);
  RawClient c;
  ASSERT_TRUE(LoggedIn(c, f->Port()));
  constexpr int kEvents = 40;
  for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(c.Send(TextEvent(0x000F0001, 7, "event " + std::to_string(i))));
  // Each client event is mailed twice: stored, and notified through the filter.
  ASSERT_TRUE(WaitUntil([&] {
    // Start-up events are mailed through this channel as well; counting only subjects that begin
    // with "event " leaves them out. The target is exactly 2 * 40 = 80.
    int n = 0;
    for (const ReceivedMail& m : peer.Mails()) n += Contains(m.Content, "\r\nSubject: event ");
    return n == 2 * kEvents;
  }, 60)) << f->Output();
  std::map<std::string, int> seen;
  for (const ReceivedMail& m : peer.Mails()) {
    std::string subject = SubjectOf(m);
    EXPECT_TRUE(m.Content.ends_with("\r\n\r\n" + subject + "\r\n" + std::string(600, 'b') + "\r\n" + subject +
                                    "\r\n\r\n"))
        << subject;
    ++seen[subject];
  }
  // The total of 80 could hide one event mailed three times and another once, so each is checked
  // by itself. A subject that never arrived reads as 0 here.
  for (int i = 0; i < kEvents; ++i) EXPECT_EQ(seen["event " + std::to_string(i)], 2) << i;
  // Storing and notifying must share a single connection for all mails, start-up events included.
  EXPECT_EQ(peer.Connections(), 1);
}

}  // namespace
