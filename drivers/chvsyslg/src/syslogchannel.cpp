// A syslog channel's life: Init, one datagram per ProcessEvent, Shutdown.
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

#include "chvsyslg.h"
#include "taudit/bodytemplate.h"
#include "taudit/driveralloc.h"
#include "taudit/driverframe.h"
#include "taudit/osl.h"

namespace {

// Turns each event into one UDP syslog datagram. SyslogInit reads the settings first, because the
// schema it then acquires depends on the configured language. SyslogProcessEvent builds header and
// body in one stack buffer and hands it to the send step, only reading the channel. SyslogShutdown
// passes ReleaseChannel on to give up socket, schema and channel.
time_t SystemClock() { return time(nullptr); }

ssize_t SystemSend(int socket, const void* bytes, size_t length, const sockaddr_in* target) {
  return sendto(socket, bytes, length, 0, reinterpret_cast<const sockaddr*>(target), sizeof *target);
}

void ReleaseChannel(SyslogChannel* c) {
  // A channel whose Init failed before opening a socket still holds -1 here.
  if (c->socket >= 0) close(c->socket);
  c->socket = -1;
  TAuditReleaseLanguageSchema(c->schema);
  c->schema = nullptr;
  DriverDelete(c);
}

// The event's text into body (SYSLOG_BODY_BYTES): its schema text, nothing
// for an empty one, the built-in template without one.
size_t RenderBodyText(const EventRecord* event, const SyslogChannel* c, char* body) {
  // Terminated up front, since a text that yields no pieces never reaches SyslogBuildBody.
  body[0] = '\0';
  const char* text = TAuditFindEventSchema(c->schema, event->Header.EventID);
  if (text == nullptr) text = SYSLOG_DEFAULT_TEMPLATE;
  size_t used = 0;
  RenderTemplate(text, event, [&](std::string_view piece, TemplatePiece) {
    // The result can be ignored: once the body is full, room is 0 and later pieces add nothing.
    SyslogBuildBody(body, piece.data(), piece.size(), &used);
  });
  return used;
}

}  // namespace

time_t (*SyslogClock)() = SystemClock;
ssize_t (*SyslogSend)(int, const void*, size_t, const sockaddr_in*) = SystemSend;

int SyslogBuildBody(char* body, const char* text, size_t length, size_t* used) {
  // One byte stays reserved for the NUL, so *used must not exceed 949 or the subtraction wraps.
  // With 940 used and 20 offered, 9 are taken and the result is 0.
  size_t room = SYSLOG_BODY_BYTES - 1 - *used;
  size_t taken = length < room ? length : room;
  memcpy(body + *used, text, taken);
  *used += taken;
  body[*used] = '\0';
  return taken == length ? 1 : 0;
}

int32_t SyslogPriority(uint32_t severity, int32_t facility) {
  // Unsigned arithmetic wraps where signed would overflow. Severity 7 with facility 13 gives 7 +
  // 104 - 1 = 110; 0 with 0 gives -1.
  return int32_t(severity + 8u * uint32_t(facility) - 1u);
}

size_t SyslogBuildDatagram(const EventRecord* event, const SyslogChannel* c, time_t now, char* datagram) {
  tm local;
  if (localtime_r(&now, &local) == nullptr) local = tm{};
  // "<%d>%s %2d %02d:%02d:%02d %d.%d.%d.%d %s:" written field by field (the
  // storage thread sends one per event); at most SYSLOG_HEADER_BYTES.
  char* p = datagram;
  auto decimal = [&p](uint32_t v) {
    // Ten digits hold the largest value, 4294967295. They come out lowest first and are then
    // written in reverse.
    char digits[10];
    int n = 0;
    do {
      digits[n++] = char('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) *p++ = digits[--n];
  };
  auto two = [&p](int v, char pad) {
    *p++ = v >= 10 ? char('0' + v / 10 % 10) : pad;
    *p++ = char('0' + v % 10);
  };
  int32_t priority = SyslogPriority(event->Header.Severity, c->facility);
  *p++ = '<';
  if (priority < 0) *p++ = '-';
  // Negating as unsigned also covers -2147483648, whose magnitude does not fit an int32_t.
  decimal(priority < 0 ? 0u - uint32_t(priority) : uint32_t(priority));
  *p++ = '>';
  memcpy(p, TemplateMonthName(local.tm_mon), 3);
  p += 3;
  *p++ = ' ';
  two(local.tm_mday, ' ');
  *p++ = ' ';
  two(local.tm_hour, '0');
  *p++ = ':';
  two(local.tm_min, '0');
  *p++ = ':';
  two(local.tm_sec, '0');
  *p++ = ' ';
  uint32_t ip = event->SourceIP;
  // Highest byte first: 0x0A010203 becomes 10.1.2.3.
  for (int shift = 24; shift >= 0; shift -= 8) {
    decimal((ip >> shift) & 0xFF);
    *p++ = shift != 0 ? '.' : ' ';
  }
  const char* component = event->Component != nullptr ? event->Component : "";
  // The cut at 32 keeps the header within 78 bytes, which leaves the body its full 950.
  size_t tag = strnlen(component, SYSLOG_TAG_CHARACTERS);
  memcpy(p, component, tag);
  p += tag;
  *p++ = ':';
  size_t length = size_t(p - datagram);
  size_t used = RenderBodyText(event, c, datagram + length);
  return length + used;
}

int SyslogInit(DriverInitBlock* block) {
  SyslogChannel* c = DriverBeginInit<SyslogChannel>(block);
  if (c == nullptr) return 0;
  // Set before any step can fail, because 0 is a valid descriptor and must not pass for an open
  // socket.
  c->socket = -1;

  if (!DriverReadChannelConfiguration(block, c, SyslogReadConfiguration)) return 0;
  c->schema = TAuditAcquireLanguageSchema(block->Directory, block->ApplicationDNs, c->language);
  if (c->schema == nullptr) {
    DriverSetError(block, "Could not allocate memory for Log Schema");
    return 0;
  }
  return DriverFinishInit(block, c);
}

int SyslogProcessEvent(const EventRecord* event, SyslogChannel* c) {
  DriverSetTGid();
  if (event == nullptr || c == nullptr || c->socket < 0) return 0;
  char datagram[SYSLOG_DATAGRAM_BYTES];
  size_t length = SyslogBuildDatagram(event, c, SyslogClock(), datagram);
  ssize_t sent = SyslogSend(c->socket, datagram, length, &c->targetAddress);
  return sent >= 0 && size_t(sent) == length ? 1 : 0;
}

int SyslogShutdown(SyslogChannel* c) { return DriverShutdownChannel(c, ReleaseChannel); }
