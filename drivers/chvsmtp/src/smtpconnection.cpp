// The layer under the mail dialogue: the connection to port 25, buffered
// sending, numbered replies, dot-stuffing, the Base64 form of the
// credentials, and the keep-alive monitor (see chvsmtp.h).
//
// Every wait is bounded by the reply time-out and looks at LogExiting every
// SLICE_MS, so neither a silent server nor a library being shut down can
// hold a thread (and the channel's lock) for longer.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string_view>

#include "chvsmtp.h"
#include "taudit/driveralloc.h"
#include "taudit/driverframe.h"
#include "taudit/osl.h"

const char* const Base64Chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
std::atomic<int> SMTPTimeoutMonitorRunning{0};
std::atomic<uint32_t> SMTPTimeoutMonitorInterval{SMTP_KEEPALIVE_INTERVAL};
std::atomic<uint32_t> SMTPReplyTimeout{SMTP_REPLY_TIMEOUT};

namespace {

constexpr int SLICE_MS = 100;
constexpr const char* TIMEOUT_TEXT = "422 Timeout";

int64_t NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Waits for `events` on fd until the reply time-out has passed since
// `start`: 1 when they came, 0 on time-out or LogExiting, -1 on error.
int WaitFor(int fd, short events, int64_t start, short* revents) {
  const int64_t limit = int64_t(SMTPReplyTimeout.load()) * 1000;
  for (;;) {
    if (LogExiting.load() != 0) return 0;
    int64_t left = limit - (NowMs() - start);
    if (left <= 0) return 0;
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, int(left < SLICE_MS ? left : SLICE_MS));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) continue;
    *revents = p.revents;
    return 1;
  }
}

bool ResolveHost(const char* host, in_addr* address) {
  if (host[0] == '\0') return false;
  if (inet_pton(AF_INET, host, address) == 1) return true;
  uint32_t found;
  if (!OSLLookupHostIPv4(host, &found)) return false;
  address->s_addr = found;
  return true;
}

// A TCP connection to port 25 of the address within the reply time-out;
// the socket (blocking, sends bounded by the time-out, no delay for small
// writes) or -1.
int OpenConnection(in_addr address) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(SMTP_PORT);
  to.sin_addr = address;
  int64_t start = NowMs();
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    short revents = 0;
    int error = 0;
    socklen_t length = sizeof error;
    if (errno != EINPROGRESS || WaitFor(s, POLLOUT, start, &revents) != 1 ||
        getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      close(s);
      return -1;
    }
  }
  int flags = fcntl(s, F_GETFL);
  fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
  timeval limit{time_t(SMTPReplyTimeout.load()), 0};
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return s;
}

void EmptyBuffers(SMTPChannel* c) {
  c->ReplyLength = 0;
  c->ReplyBuffer[0] = '\0';
  c->SendLength = 0;
  c->SendBuffer[0] = '\0';
}

int TimedOut(SMTPChannel* c, char* text, size_t size) {
  SMTPCloseConnection(c);
  OSLCopyText(text, size, TIMEOUT_TEXT);
  return SMTP_TIMEOUT_CODE;
}

}  // namespace

void SMTPCloseConnection(SMTPChannel* c) {
  if (c->Socket >= 0) close(c->Socket);
  c->Socket = -1;
  EmptyBuffers(c);
}

int SMTPConnectToServer(SMTPChannel* c) {
  SMTPCloseConnection(c);
  in_addr address;
  if (!ResolveHost(c->Host, &address)) return 0;
  c->Socket = OpenConnection(address);
  if (c->Socket < 0) return 0;
  char text[SMTP_REPLY_BYTES];
  if (SMTPGetAnswer(c, text, sizeof text) != 220) {
    SMTPCloseConnection(c);
    return 0;
  }
  return 1;
}

int SMTPClientRead(SMTPChannel* c, char* buffer, size_t size) {
  if (c->Socket < 0) return -1;
  short revents = 0;
  int ready = WaitFor(c->Socket, POLLIN, NowMs(), &revents);
  if (ready == 0 && LogExiting.load() != 0) return 0;
  if (ready != 1 || (revents & (POLLERR | POLLNVAL)) != 0) return -1;
  for (;;) {
    ssize_t n = recv(c->Socket, buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? int(n) : -1;
  }
}

int SMTPClientWrite(SMTPChannel* c, const char* data, size_t length) {
  if (c->Socket < 0) return -1;
  for (;;) {
    ssize_t n = send(c->Socket, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : int(n);
  }
}

int SMTPFlushServer(SMTPChannel* c) {
  size_t sent = 0;
  const size_t queued = size_t(c->SendLength);
  while (sent < queued) {
    if (LogExiting.load() != 0) {
      if (sent == 0) break;  // dropped, as while sending
      SMTPCloseConnection(c);
      return 0;
    }
    int n = SMTPClientWrite(c, c->SendBuffer + sent, queued - sent);
    if (n <= 0) {
      SMTPCloseConnection(c);
      return 0;
    }
    sent += size_t(n);
  }
  c->SendLength = 0;
  c->SendBuffer[0] = '\0';
  return 1;
}

int SMTPSendServer(SMTPChannel* c, const char* data, size_t length) {
  if (length == 0) return 1;
  if (data == nullptr) return 0;
  while (length > 0 && LogExiting.load() == 0) {
    size_t queued = size_t(c->SendLength);
    if (queued + length < SMTP_SEND_BYTES) {
      memcpy(c->SendBuffer + queued, data, length);
      c->SendLength = int(queued + length);
      break;
    }
    size_t take = SMTP_SEND_BYTES - queued;
    memcpy(c->SendBuffer + queued, data, take);
    c->SendLength = int(SMTP_SEND_BYTES);
    data += take;
    length -= take;
    if (!SMTPFlushServer(c)) return 0;
  }
  if (LogExiting.load() != 0) c->SendLength = 0;
  c->SendBuffer[c->SendLength] = '\0';
  return 1;
}

int SMTPGetAnswer(SMTPChannel* c, char* text, size_t size) {
  for (;;) {
    char* lf = static_cast<char*>(memchr(c->ReplyBuffer, '\n', size_t(c->ReplyLength)));
    if (lf == nullptr) {
      // A line of 1023 characters without its end fills the buffer.
      int room = int(SMTP_REPLY_BYTES) - 1 - c->ReplyLength;
      if (room <= 0 || LogExiting.load() != 0) return TimedOut(c, text, size);
      int n = SMTPClientRead(c, c->ReplyBuffer + c->ReplyLength, size_t(room));
      if (n <= 0) return TimedOut(c, text, size);
      c->ReplyLength += n;
      c->ReplyBuffer[c->ReplyLength] = '\0';
      continue;
    }
    char line[SMTP_REPLY_BYTES];
    size_t length = size_t(lf - c->ReplyBuffer);
    memcpy(line, c->ReplyBuffer, length);
    size_t rest = size_t(c->ReplyLength) - length - 1;
    memmove(c->ReplyBuffer, lf + 1, rest);
    c->ReplyLength = int(rest);
    c->ReplyBuffer[rest] = '\0';
    if (const void* cr = memrchr(line, '\r', length)) length = size_t(static_cast<const char*>(cr) - line);
    std::string_view reply(line, length);
    if (reply.size() >= 4 && reply[3] == '-') continue;  // a multi-line reply goes on
    size_t blank = reply.find(' ');
    if (blank == std::string_view::npos) {
      OSLCopyText(text, size, reply);
      return -1;
    }
    OSLCopyText(text, size, reply.substr(blank + 1));
    return OSLAtoI32(reply.substr(0, blank));
  }
}

int SMTPSendServerEscaped(SMTPChannel* c, const char* text, size_t length, int* lineStart) {
  if (length == 0 || text == nullptr) return 1;
  const char* run = text;  // first byte not yet queued
  const char* end = text + length;
  int state = *lineStart;
  auto queue = [&](const char* upTo) { return SMTPSendServer(c, run, size_t(upTo - run)); };
  for (const char* p = text; p < end;) {
    char ch = *p;
    if (state == 2 && ch == '\n') {  // the LF of a CR LF split between two pieces
      if (!queue(p)) return 0;
      run = ++p;
      state = 1;
    } else if (state != 0 && ch == '.') {
      if (!queue(p) || !SMTPSendServer(c, ".", 1)) return 0;
      run = p++;  // the "." itself goes with the next run
      state = 0;
    } else if (ch == '\r' && p + 1 < end && p[1] == '\n') {
      p += 2;
      state = 1;
    } else if (ch == '\r' || ch == '\n') {
      if (!queue(p) || !SMTPSendServer(c, "\r\n", 2)) return 0;
      run = ++p;
      state = ch == '\r' ? 2 : 1;
    } else {
      ++p;
      state = 0;
    }
  }
  if (!queue(end)) return 0;
  *lineStart = state;
  return 1;
}

char* SMTPEncodeBase64(const char* text, char* output) {
  if (text == nullptr) return nullptr;
  const size_t n = strlen(text);
  char* out = output != nullptr ? output : static_cast<char*>(DriverAllocate(SMTPEncodedLength(n) + 1));
  if (out == nullptr) return nullptr;
  const uint8_t* in = reinterpret_cast<const uint8_t*>(text);
  size_t at = 0;
  int column = 0;
  auto put = [&](char ch) {
    out[at++] = ch;
    if (++column == 76) {
      out[at++] = '\r';
      out[at++] = '\n';
      column = 0;
    }
  };
  for (size_t i = 0; i < n; i += 3) {
    uint32_t group = uint32_t(in[i]) << 16;
    if (i + 1 < n) group |= uint32_t(in[i + 1]) << 8;
    if (i + 2 < n) group |= in[i + 2];
    put(Base64Chars[(group >> 18) & 63]);
    put(Base64Chars[(group >> 12) & 63]);
    put(i + 1 < n ? Base64Chars[(group >> 6) & 63] : Base64Chars[64]);
    put(i + 2 < n ? Base64Chars[group & 63] : Base64Chars[64]);
  }
  if (n == 0 || column != 0) {
    out[at++] = '\r';
    out[at++] = '\n';
  }
  out[at] = '\0';
  return out;
}

int SMTPGetRFC822Date(char* text, size_t size) {
  TokenBuffer buffer;
  OSLCopyText(text, size, RenderNumber('r', uint32_t(time(nullptr)), &buffer));
  return 1;
}

int SMTPDisconnectFromServer(SMTPChannel* c) {
  if (SMTPSendServer(c, "QUIT\r\n", 6)) SMTPFlushServer(c);
  SMTPCloseConnection(c);
  return 1;
}

void SMTPKeepAliveRound() {
  DriverForEachObject([](void* instance) {
    SMTPChannel* c = static_cast<SMTPChannel*>(instance);
    if (!SMTPKeepOpen(c)) return true;
    std::lock_guard<std::mutex> hold(c->ConnectionLock);
    // A channel without a connection is left alone: a NOOP queued there
    // would go out first on its next connection, and waiting for a reply
    // that cannot come would hold this lock and the table for the whole
    // reply time-out.
    if (c->Socket < 0) return true;
    char text[SMTP_REPLY_BYTES];
    if (SMTPSendServer(c, "NOOP\r\n", 6) && SMTPFlushServer(c)) SMTPGetAnswer(c, text, sizeof text);
    return LogExiting.load() == 0;
  });
}

void* SMTPTimeoutMonitor(void*) {
  while (LogExiting.load() == 0) {
    SMTPKeepAliveRound();
    for (uint32_t s = 0; s < SMTPTimeoutMonitorInterval.load(); ++s)
      if (!DriverMonitorSleepSecond()) break;
  }
  DriverMonitorEnded();
  return nullptr;
}
