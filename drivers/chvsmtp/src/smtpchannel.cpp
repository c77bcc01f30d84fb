// An SMTP channel's life: Init, the mail dialogue of each event, Shutdown.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "chvsmtp.h"
#include "taudit/bodytemplate.h"
#include "taudit/driveralloc.h"
#include "taudit/driverframe.h"
#include "taudit/osl.h"

char SMTPEHLOString[SMTP_TEXT_BYTES];
int SMTPEHLOStringLen = 0;
char SMTPHELOString[SMTP_TEXT_BYTES];
int SMTPHELOStringLen = 0;

namespace {

// Which event text a recipient entry stands for: NULL for none; *stands
// says whether it stands for one at all.
const char* EntryText(const char* entry, const EventRecord* e, bool* stands) {
  *stands = entry[0] == '$';
  if (!*stands) return entry;
  switch (entry[1]) {
    case 'S': return e->Text1;
    case 'T': return e->Text2;
    case 'F': return e->Text3;
    case 'B': return e->Originator;
    case 'U': return e->Target;
    case 'Y': return e->SubTarget;
    default: *stands = false; return nullptr;  // "$" and any other letter: an empty address
  }
}

// An event's text as it may stand in a command or header line: without CR,
// LF or any other control character, so that no event source can add
// commands, recipients or headers.
std::string LineSafe(std::string_view text) {
  std::string safe;
  safe.reserve(text.size());
  for (char ch : text)
    if (static_cast<unsigned char>(ch) >= 0x20) safe += ch;
  return safe;
}

// One credential line: the Base64 text without its line breaks, then CR LF,
// so that a long name stays one line for the server.
std::string CredentialLine(std::string_view prefix, const char* base64) {
  std::string line(prefix);
  for (const char* p = base64; *p != '\0'; ++p)
    if (*p != '\r' && *p != '\n') line += *p;
  line += "\r\n";
  return line;
}

enum class Outcome { Sent, Refused, ResetRefused };

struct Dialogue {
  SMTPChannel* c;
  const EventRecord* e;
  char text[SMTP_REPLY_BYTES];

  void Queue(std::string_view bytes) { SMTPSendServer(c, bytes.data(), bytes.size()); }
  // Sends what is queued and reads the reply. A failed send closes the
  // connection, and the reply then counts as a time-out.
  int Answer() {
    SMTPFlushServer(c);
    return SMTPGetAnswer(c, text, sizeof text);
  }
  int Command(std::string_view bytes) {
    Queue(bytes);
    return Answer();
  }

  // True when the server took the password. The call's copy of it is
  // wiped once it has been queued.
  bool SendPassword() {
    std::string line = CredentialLine("", c->PasswordBase64);
    Queue(line);
    explicit_bzero(line.data(), line.size());
    return Answer() == 235;
  }

  // EHLO with the optional login, or HELO; false when the RSET after a
  // refused password is refused.
  bool Greet() {
    bool helo = Command(std::string_view(SMTPEHLOString, size_t(SMTPEHLOStringLen))) != 250;
    if (!helo && c->UserBase64[0] != '\0' && Command(CredentialLine("AUTH LOGIN ", c->UserBase64)) == 334 &&
        !SendPassword()) {
      if (Command("RSET\r\n") != 250) return false;
      helo = true;
    }
    if (helo) Command(std::string_view(SMTPHELOString, size_t(SMTPHELOStringLen)));
    return true;
  }

  Outcome Run() {
    if (Command("RSET\r\n") != 250) return Outcome::ResetRefused;
    if (!Greet()) return Outcome::Refused;
    Queue("MAIL FROM: <");
    Queue(c->Sender);
    if (Command(">\r\n") != 250) return Outcome::Refused;

    int count = 0;
    std::string to;
    for (const char* entry = c->Recipients; entry != nullptr && *entry != '\0'; entry += strlen(entry) + 1) {
      ++count;
      bool stands;
      const char* address = EntryText(entry, e, &stands);
      std::string safe = LineSafe(address != nullptr ? address : "");
      Queue("RCPT TO: <");
      Queue(safe);
      int code = Command(">\r\n");
      if (code != 250 && code != 251) return Outcome::Refused;
      to = stands ? (address != nullptr ? safe : "(null)") : LineSafe(entry);
    }
    if (count != 1) to = "<undisclosed>";

    if (Command("DATA\r\n") != 354) return Outcome::Refused;
    char date[64];
    SMTPGetRFC822Date(date, sizeof date);
    Queue("X-Sender: Tessal Audit SMTP Driver\r\nDate: ");
    Queue(date);
    Queue("\r\nFrom: ");
    Queue(c->Sender);
    Queue("\r\nTo: ");
    Queue(to);
    Queue("\r\nSubject: ");
    int lineStart = 0;
    RenderTemplate(c->Subject, e, [&](std::string_view piece, TemplatePiece kind) {
      if (kind == TemplatePiece::Token) {
        std::string safe = LineSafe(piece);
        SMTPSendServerEscaped(c, safe.data(), safe.size(), &lineStart);
      } else {
        SMTPSendServerEscaped(c, piece.data(), piece.size(), &lineStart);
      }
    });
    Queue("\r\n\r\n");
    lineStart = 1;
    RenderBody(c->BodyList, e, [&](std::string_view piece, TemplatePiece) {
      SMTPSendServerEscaped(c, piece.data(), piece.size(), &lineStart);
    });
    Queue("\r\n\r\n.\r\n");
    return Answer() == 250 ? Outcome::Sent : Outcome::Refused;
  }
};

void BuildGreetings() {
  uint32_t own = OSLGetHostIPAddress();
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&own);
  SMTPEHLOStringLen = snprintf(SMTPEHLOString, sizeof SMTPEHLOString, "EHLO [%d.%d.%d.%d]\r\n", b[0], b[1], b[2], b[3]);
  SMTPHELOStringLen = snprintf(SMTPHELOString, sizeof SMTPHELOString, "HELO [%d.%d.%d.%d]\r\n", b[0], b[1], b[2], b[3]);
}

uint32_t SecondsSetting(const char* name, uint32_t fallback) {
  const char* setting = getenv(name);
  if (setting == nullptr || *setting == '\0') return fallback;
  uint32_t seconds = OSLStrToU32(setting, 10);
  return seconds != 0 ? seconds : fallback;
}

void ReleaseChannel(SMTPChannel* c) {
  {
    std::lock_guard<std::mutex> hold(c->ConnectionLock);
    if (c->Socket >= 0) SMTPDisconnectFromServer(c);
  }
  FreeBody(&c->BodyList);
  free(c->Message);
  free(c->Recipients);
  // The credentials, and the buffer that carried them, are wiped.
  explicit_bzero(c->UserBase64, sizeof c->UserBase64);
  explicit_bzero(c->PasswordBase64, sizeof c->PasswordBase64);
  explicit_bzero(c->SendBuffer, sizeof c->SendBuffer);
  DriverDelete(c);
}

}  // namespace

int SMTPInit(DriverInitBlock* block) {
  SMTPChannel* c = DriverBeginInit<SMTPChannel>(block);
  if (c == nullptr) return 0;
  if (SMTPEHLOStringLen == 0) BuildGreetings();
  SMTPReplyTimeout.store(SecondsSetting("TAUDIT_SMTP_REPLY_TIMEOUT", SMTP_REPLY_TIMEOUT));
  SMTPTimeoutMonitorInterval.store(SecondsSetting("TAUDIT_SMTP_KEEPALIVE_INTERVAL", SMTP_KEEPALIVE_INTERVAL));

  if (!DriverReadChannelConfiguration(block, c, SMTPReadConfiguration)) return 0;
  CompileBody(c->Message, &c->BodyList);

  // The stop flag may still be raised by the Shutdown of a channel whose
  // Init failed: it must not make this channel give up its connection.
  LogExiting.store(0);
  {
    std::lock_guard<std::mutex> hold(c->ConnectionLock);
    if (!SMTPConnectToServer(c)) {
      DriverSetError(block, SMTP_ERROR_NO_CONNECTION);
      return 0;
    }
  }
  // Registered without the channel's lock held (DriverObjectsLock comes
  // first); from here on the monitor may use the connection too.
  bool registered = DriverRegisterChannel(block, c) != 0;
  if (!registered || !SMTPKeepOpen(c)) {
    std::lock_guard<std::mutex> hold(c->ConnectionLock);
    SMTPDisconnectFromServer(c);
  }
  if (!registered) return 0;
  DriverStartRunning(&SMTPTimeoutMonitorRunning, SMTPTimeoutMonitor, "SMTPTimeoutMon");
  return 1;
}

int SMTPProcessEvent(const EventRecord* event, SMTPChannel* c) {
  DriverSetTGid();
  if (event == nullptr || c == nullptr) return 0;
  std::lock_guard<std::mutex> hold(c->ConnectionLock);
  // A kept connection may have been closed by the server since the last
  // event; that shows at the RSET, before any of this mail has been sent,
  // and the event is then tried once more on a new connection.
  bool reused = SMTPKeepOpen(c) && c->Socket >= 0;
  if (!reused && !SMTPConnectToServer(c)) return 0;
  Dialogue dialogue{c, event, {}};
  Outcome outcome = dialogue.Run();
  if (outcome == Outcome::ResetRefused && reused) {
    SMTPDisconnectFromServer(c);
    if (!SMTPConnectToServer(c)) return 0;
    outcome = dialogue.Run();
  }
  if (!SMTPKeepOpen(c)) SMTPDisconnectFromServer(c);
  // Only a mail the server took counts as handled: for the logging channel
  // 0 means the event is tried again rather than lost.
  return outcome == Outcome::Sent ? 1 : 0;
}

int SMTPShutdown(SMTPChannel* c) { return DriverShutdownChannel(c, ReleaseChannel); }
