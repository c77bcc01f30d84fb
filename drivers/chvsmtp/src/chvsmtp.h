// The SMTP channel driver chvsmtp: mails every event it is given to the
// channel's recipients (fixed addresses, or addresses taken from the event)
// through a mail server on TCP port 25, one plain SMTP dialogue per event:
// RSET, EHLO with an optional AUTH LOGIN (else HELO), MAIL FROM, RCPT TO,
// DATA and a message whose subject and body are rendered from templates.
// The connection is made for each event, or kept open between events when
// the channel's options say so; a monitor thread then sends NOOP on it once
// a day.
//
// The code is a static library (chvsmtp_core) so that the unit tests can
// drive the connection layer against a scripted peer and inject faults;
// chvsmtp.so adds only the three exported entry points.
//
// Locks: DriverObjectsLock (the frame) before a channel's ConnectionLock.
// ConnectionLock guards the connection, both buffers and Socket: it is held
// by a whole mail dialogue, by a keep-alive round and by Shutdown's good-bye.
// Everything else of a channel is fixed after Init.
//
// No TLS: the dialogue is plain SMTP, so the AUTH LOGIN credentials cross
// the network in Base64. Use a mail server on the same host or on a trusted
// network.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

#include "taudit/bodytemplate.h"
#include "taudit/driverabi.h"

constexpr uint16_t SMTP_PORT = 25;
constexpr size_t SMTP_TEXT_BYTES = 256;        // Host, Sender, Subject, the Base64 fields
constexpr size_t SMTP_REPLY_BYTES = 1024;      // ReplyBuffer, and every reply text
constexpr size_t SMTP_SEND_BYTES = 4728;       // SendBuffer, without its terminator
constexpr size_t SMTP_MAX_CREDENTIAL = 183;    // longest user name or password
constexpr int SMTP_TIMEOUT_CODE = 422;         // what a reply that did not come counts as
constexpr unsigned SMTP_REPLY_TIMEOUT = 120;   // seconds
constexpr uint32_t SMTP_KEEPALIVE_INTERVAL = 86400;  // seconds
constexpr const char* SMTP_ERROR_NO_CONNECTION = "Cannot connect to SMTP server";

struct SMTPChannel {
  int Socket = -1;  // the connection to the mail server; -1 when there is none
  int Options;      // TAuditSMTPOptions; bit 0: keep the connection open
  std::mutex ConnectionLock;
  char* Message;          // the body template (owned)
  BodyElement* BodyList;  // Message compiled
  char Host[SMTP_TEXT_BYTES];
  char Sender[SMTP_TEXT_BYTES];
  char* Recipients;  // entries separated by NUL, ended by an empty entry; NULL: none (owned)
  char Subject[SMTP_TEXT_BYTES];
  char UserBase64[SMTP_TEXT_BYTES];      // SMTPEncodeBase64 form; empty: no login
  char PasswordBase64[SMTP_TEXT_BYTES];  // likewise; wiped before the channel is freed
  int ReplyLength;
  char ReplyBuffer[SMTP_REPLY_BYTES];  // received, not yet taken as a reply line; NUL-terminated
  int SendLength;
  char SendBuffer[SMTP_SEND_BYTES + 1];  // queued, not yet sent; NUL-terminated
};

constexpr int SMTP_KEEP_OPEN = 0x1;
inline bool SMTPKeepOpen(const SMTPChannel* c) { return (c->Options & SMTP_KEEP_OPEN) != 0; }

// Written once by the library's first Init, read-only afterwards.
extern char SMTPEHLOString[SMTP_TEXT_BYTES];
extern int SMTPEHLOStringLen;
extern char SMTPHELOString[SMTP_TEXT_BYTES];
extern int SMTPHELOStringLen;
// The Base64 alphabet followed by the padding character.
extern const char* const Base64Chars;
extern std::atomic<int> SMTPTimeoutMonitorRunning;
// Seconds between two keep-alive rounds; TAUDIT_SMTP_KEEPALIVE_INTERVAL
// (read at every Init) overrides the default.
extern std::atomic<uint32_t> SMTPTimeoutMonitorInterval;
// Seconds a connect and each reply may take; TAUDIT_SMTP_REPLY_TIMEOUT
// (read at every Init) overrides the default.
extern std::atomic<uint32_t> SMTPReplyTimeout;

// The connection layer. Every function but SMTPEncodeBase64 and
// SMTPGetRFC822Date is called with the channel's ConnectionLock held.
//
// 1 with an open connection whose greeting was 220, else 0 with Socket -1.
// Both buffers are emptied first: nothing of an earlier connection is sent
// or read on a new one.
int SMTPConnectToServer(SMTPChannel* channel);
// Waits until the connection is readable (at most the reply time-out, in
// short slices that look at LogExiting) and receives: the byte count, 0 when
// the stop flag is set, -1 on time-out, error or hang-up.
int SMTPClientRead(SMTPChannel* channel, char* buffer, size_t size);
// One send (never raising SIGPIPE): the byte count or -1.
int SMTPClientWrite(SMTPChannel* channel, const char* data, size_t length);
// Queues bytes; a full buffer (exactly 4728 bytes) is sent whole at once.
// 1, or 0 when a send failed (the connection is then closed) or data is
// missing. While LogExiting is set the queued bytes are dropped.
int SMTPSendServer(SMTPChannel* channel, const char* data, size_t length);
// Sends everything queued; 1 when all went out, else 0 with the connection
// closed.
int SMTPFlushServer(SMTPChannel* channel);
// Reads one reply (the last line of a multi-line reply) into text (room for
// size bytes) and returns its code: -1 for a line without a blank; 422 with
// "422 Timeout" when no reply came within the time-out, the connection
// failed or closed, LogExiting is set or a line is longer than 1023
// characters (the connection is then closed). Bytes after the reply stay in
// ReplyBuffer for the next call.
int SMTPGetAnswer(SMTPChannel* channel, char* text, size_t size);
// Queues message text: every bare CR and bare LF goes out as CR LF, and a
// "." at the start of a line is doubled. *lineStart is the caller's state
// across pieces: 0 inside a line, 1 at the start of one, 2 right after a CR
// that went out as CR LF (a LF that follows belongs to it). 1, or 0 when a
// send failed.
int SMTPSendServerEscaped(SMTPChannel* channel, const char* text, size_t length, int* lineStart);
// The Base64 of text in lines of 76 characters, each ending in CR LF (the
// empty text gives CR LF). Written with a NUL into output, which must hold
// SMTPEncodedLength(strlen(text)) + 1 bytes, or into a new text (free) when
// output is NULL. NULL for a missing text or when memory runs out.
char* SMTPEncodeBase64(const char* text, char* output);
constexpr size_t SMTPEncodedLength(size_t n) {
  size_t line = (n + 2) / 3 * 4;
  return n == 0 ? 2 : line + 2 * ((line + 75) / 76);
}
// The current time in the form of the Date header ("r" form); returns 1.
int SMTPGetRFC822Date(char* text, size_t size);
// Queues QUIT, flushes and closes; the reply is not read. Returns 1.
int SMTPDisconnectFromServer(SMTPChannel* channel);
// Closes the connection (when there is one), sets Socket to -1 and empties
// both buffers: the broken-connection rule.
void SMTPCloseConnection(SMTPChannel* channel);
// The library's one monitor thread: NOOP on every keep-open channel that
// has a connection, then sleeps SMTPTimeoutMonitorInterval seconds.
void* SMTPTimeoutMonitor(void*);
// One keep-alive round (what the monitor does each interval).
void SMTPKeepAliveRound();

// Reads the channel object's attributes into the channel. 0 when no value
// list can be made, or a user name or password is longer than 183
// characters.
int SMTPReadConfiguration(DXBContextRec* directory, SMTPChannel* channel, const char* channelDN);
// Cuts a recipient value into entries (blanks, commas and semicolons end
// one; empty pieces are dropped): a new list ended by an empty entry, NULL
// when memory runs out.
char* SMTPSplitRecipients(const char* value);

int SMTPInit(DriverInitBlock* block);
int SMTPProcessEvent(const EventRecord* event, SMTPChannel* channel);
int SMTPShutdown(SMTPChannel* channel);
