// bench_chvsmtp [mails]: mails per second through chvsmtp's ProcessEvent to
// aiosmtpd on 127.0.0.1:25 inside a private network namespace, for a
// keep-open channel and for a connection per event, each beside Python's
// smtplib sending the same command sequence (RSET, EHLO, MAIL FROM, RCPT
// TO, DATA; a new connection and QUIT per mail for the second figure) with
// a message of the same size to the same peer. The goal: the driver reaches
// at least 90% of smtplib's rate in both modes, so it adds no waits of its
// own and the peer is the limit. Each figure is the best of three runs.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "benchevent.h"
#include "chvsmtp.h"
#include "taudit/bodytemplate.h"
#include "taudit/driveralloc.h"
#include "taudit/eventrecord.h"
#include "taudit/osl.h"
#include "taudit/privatenet.h"
#include "taudit/testenv.h"
#include "taudit/testsupport.h"

namespace {

constexpr const char* kSubject = "Event $XI on $SU";
constexpr const char* kBody = "Event $XI from $SB\nTarget $SU\nText $SS\nValues $N1 $N2 $N3\n";

struct Event {
  EventRecord record{};
  Event() {
    record.Header.Flags = EVF_ORIGINATOR | EVF_TARGET | EVF_TEXT1;
    record.Header.EventID = 0xB0013;
    record.Header.Severity = 7;
    BenchPlaceParts(&record, {{&EventHeader::ComponentLength, "Quillon\\Directory"},
                              {&EventHeader::OriginatorLength, "\\T1\\ORG\\admin"},
                              {&EventHeader::TargetLength, "\\T1\\ORG\\Users\\jsmith"},
                              {&EventHeader::Text1Length, "Login Intruder Attempts"}});
  }
};

SMTPChannel* MakeChannel(int options) {
  SMTPChannel* c = DriverNew<SMTPChannel>();
  c->Options = options;
  OSLCopyText(c->Host, "127.0.0.1");
  OSLCopyText(c->Sender, "tessald@x.test");
  OSLCopyText(c->Subject, kSubject);
  c->Recipients = SMTPSplitRecipients("ops@x.test");
  c->Message = strdup(kBody);
  CompileBody(c->Message, &c->BodyList);
  return c;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double DriverRate(int options, int mails) {
  SMTPChannel* c = MakeChannel(options);
  Event e;
  {
    std::lock_guard<std::mutex> hold(c->ConnectionLock);
    if ((options & SMTP_KEEP_OPEN) && !SMTPConnectToServer(c)) return 0;
  }
  double start = Now();
  int sent = 0;
  for (int i = 0; i < mails; ++i) sent += SMTPProcessEvent(&e.record, c);
  double seconds = Now() - start;
  if (sent != mails) fprintf(stderr, "driver: %d of %d mails taken\n", sent, mails);
  {
    std::lock_guard<std::mutex> hold(c->ConnectionLock);
    if (c->Socket >= 0) SMTPDisconnectFromServer(c);
  }
  return sent / seconds;
}

// The message the driver sends for the event (its Date as of now), with the
// line ends of the wire: the same lines for smtplib to send.
std::string DriverMessage(const Event& e) {
  char date[64];
  SMTPGetRFC822Date(date, sizeof date);
  std::string m = std::string("X-Sender: Tessal Audit SMTP Driver\r\nDate: ") + date +
                  "\r\nFrom: tessald@x.test\r\nTo: ops@x.test\r\nSubject: ";
  RenderTemplate(kSubject, &e.record, [&](std::string_view piece, TemplatePiece) { m += piece; });
  m += "\r\n\r\n";
  BodyElement* body = nullptr;
  CompileBody(kBody, &body);
  RenderBody(body, &e.record, [&](std::string_view piece, TemplatePiece) {
    for (char ch : piece) m += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  });
  FreeBody(&body);
  return m + "\r\n\r\n";
}

// smtplib with the same commands and message; mails per second.
double SmtplibRate(bool keepOpen, int mails, const std::string& message) {
  std::string script =
      "import smtplib, sys, time\n"
      "n, keep, msg = int(sys.argv[1]), sys.argv[2] == '1', sys.argv[3].encode()\n"
      "def one(s):\n"
      "    s.rset(); s.ehlo(); s.mail('tessald@x.test'); s.rcpt('ops@x.test')\n"
      "    code, _ = s.data(msg)\n"
      "    assert code == 250\n"
      "start = time.monotonic()\n"
      "if keep:\n"
      "    s = smtplib.SMTP('127.0.0.1', 25)\n"
      "    for i in range(n): one(s)\n"
      "    s.quit()\n"
      "else:\n"
      "    for i in range(n):\n"
      "        s = smtplib.SMTP('127.0.0.1', 25); one(s); s.quit()\n"
      "print(n / (time.monotonic() - start))\n";
  taudit_test::ProgramResult r = taudit_test::RunProgram(
      "/usr/bin/python3", {"-c", script, std::to_string(mails), keepOpen ? "1" : "0", message});
  if (r.Status != 0) {
    fprintf(stderr, "smtplib: %s\n", r.Err.c_str());
    return 0;
  }
  return atof(r.Out.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int mails = argc > 1 ? atoi(argv[1]) : 2000;
  std::string error;
  if (!taudit_test::EnterPrivateNetwork(&error)) {
    fprintf(stderr, "bench_chvsmtp: %s\n", error.c_str());
    return 1;
  }
  taudit_test::TempDir dir;
  taudit_test::HandToPeer(dir.Path());
  taudit_test::PeerProcess peer;
  if (!peer.Start({"/usr/bin/python3", taudit_test::SourceDir() + "/drivers/chvsmtp/tests/mailpeer.py", dir.Path(),
                   "mailer", "unused", "quiet"},
                  dir.Path(), dir.File("log")) ||
      !taudit_test::WaitForTcpListener(25)) {
    fprintf(stderr, "bench_chvsmtp: aiosmtpd did not start\n%s", taudit_test::ReadFile(dir.File("log")).c_str());
    return 1;
  }
  uint32_t own = OSLGetHostIPAddress();
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&own);
  SMTPEHLOStringLen = snprintf(SMTPEHLOString, sizeof SMTPEHLOString, "EHLO [%d.%d.%d.%d]\r\n", b[0], b[1], b[2], b[3]);
  SMTPHELOStringLen = snprintf(SMTPHELOString, sizeof SMTPHELOString, "HELO [%d.%d.%d.%d]\r\n", b[0], b[1], b[2], b[3]);

  const std::string message = DriverMessage(Event());
  DriverRate(SMTP_KEEP_OPEN, mails / 10);  // warm-up
  struct Mode {
    const char* name;
    int options;
  } modes[] = {{"keep-open connection", SMTP_KEEP_OPEN}, {"connection per mail", 0}};
  printf("bench_chvsmtp: %d mails per run to aiosmtpd on 127.0.0.1:25 (private network namespace)\n", mails);
  int failed = 0;
  // The machine may be shared: each figure is the best of three runs, the
  // driver's and smtplib's taken in turn.
  for (const Mode& m : modes) {
    double driver = 0, reference = 0;
    for (int round = 0; round < 3; ++round) {
      driver = std::max(driver, DriverRate(m.options, mails));
      reference = std::max(reference, SmtplibRate(m.options != 0, mails, message));
    }
    double share = reference > 0 ? 100 * driver / reference : 0;
    printf("  %-22s chvsmtp %8.0f mails/s   smtplib %8.0f mails/s   %5.1f%%  %s\n", m.name, driver, reference, share,
           share >= 90 ? "ok" : "below the 90% goal");
    failed += share < 90;
  }
  return failed == 0 ? 0 : 2;
}
