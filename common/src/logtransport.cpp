// The buffered plain/TLS transport of LogProtocol (see logtransport.h).
#include "taudit/logtransport.h"

#include <errno.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

namespace {

bool Stopping(const LogTransport* t) { return t->Stopping && t->Stopping() != 0; }

// Waits until the socket is ready for `events`, at most `seconds` (0: no
// limit) and never past the transport's deadline. Returns the poll events
// seen, 0 on a time-out or a failed wait.
short WaitSocket(const LogTransport* t, short events, int seconds) {
  for (;;) {
    long long ms = seconds > 0 ? (long long)seconds * 1000 : -1;
    if (t->Deadline != 0) {
      long long left = t->Deadline - TransportClockMs();
      if (left <= 0) return 0;
      if (ms < 0 || left < ms) ms = left;
    }
    pollfd wait{t->Socket, events, 0};
    int ready = poll(&wait, 1, ms > 0x7fffffff ? 0x7fffffff : int(ms));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 ? wait.revents : 0;
  }
}

// One send of up to `length` bytes that waits at most the send time-out and
// never past the deadline for the peer to take them. The send itself never
// blocks when either limit is set (the wait is the poll), so the first try
// costs no more than a plain send.
ssize_t SendSome(const LogTransport* t, const void* bytes, size_t length) {
  bool limited = t->SendTimeout > 0 || t->Deadline != 0;
  for (;;) {
    if (t->Deadline != 0 && TransportClockMs() >= t->Deadline) return -1;
    ssize_t n = send(t->Socket, bytes, length, MSG_NOSIGNAL | (limited ? MSG_DONTWAIT : 0));
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (!limited || (errno != EAGAIN && errno != EWOULDBLOCK)) return -1;
    if (!WaitSocket(t, POLLOUT, t->SendTimeout)) return -1;
  }
}

// A socket BIO over the transport's socket that sends with MSG_NOSIGNAL and
// keeps the transport's send time-out and deadline. A receive time-out (EAGAIN
// from SO_RCVTIMEO, or the deadline) is reported as a plain failure, never as
// "retry".
int NoSignalWrite(BIO* bio, const char* data, int length) {
  const LogTransport* t = static_cast<const LogTransport*>(BIO_get_data(bio));
  ssize_t n = SendSome(t, data, size_t(length));
  return n < 0 ? -1 : int(n);
}

int NoSignalRead(BIO* bio, char* data, int length) {
  const LogTransport* t = static_cast<const LogTransport*>(BIO_get_data(bio));
  if (t->Deadline != 0 && !(WaitSocket(t, POLLIN, t->ReceiveTimeout) & (POLLIN | POLLHUP | POLLERR))) return -1;
  for (;;) {
    ssize_t n = recv(t->Socket, data, size_t(length), 0);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : int(n);
  }
}

long NoSignalControl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int NoSignalCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* NoSignalMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "taudit socket");
    if (m) {
      BIO_meth_set_write(m, NoSignalWrite);
      BIO_meth_set_read(m, NoSignalRead);
      BIO_meth_set_ctrl(m, NoSignalControl);
      BIO_meth_set_create(m, NoSignalCreate);
    }
    return m;
  }();
  return method;
}

int Receive(LogTransport* t, uint8_t* buffer, size_t size) {
  return t->Transport == LOG_TRANSPORT_TLS ? TLSReceive(t, buffer, size) : PlainReceive(t, buffer, size);
}

int Send(LogTransport* t, const uint8_t* bytes, size_t length) {
  return t->Transport == LOG_TRANSPORT_TLS ? TLSSend(t, bytes, length) : PlainSend(t, bytes, length);
}

// Sends all `length` bytes, continuing partial sends; discards them while stopping.
bool SendAll(LogTransport* t, const uint8_t* bytes, size_t length) {
  while (length > 0) {
    if (Stopping(t)) return true;
    int sent = Send(t, bytes, length);
    if (sent <= 0) return false;
    bytes += sent;
    length -= size_t(sent);
  }
  return true;
}

}  // namespace

int64_t TransportClockMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int PlainReceive(LogTransport* t, uint8_t* buffer, size_t size) {
  if (Stopping(t) || t->Socket < 0) return -1;
  short ready = WaitSocket(t, POLLIN, t->ReceiveTimeout);
  if (ready == 0) return -1;
  if (ready & (POLLERR | POLLHUP | POLLNVAL)) return -1;
  if (Stopping(t)) return -1;
  ssize_t n;
  do n = recv(t->Socket, buffer, size, 0);
  while (n < 0 && errno == EINTR);
  return n <= 0 ? -1 : int(n);
}

int TLSReceive(LogTransport* t, uint8_t* buffer, size_t size) {
  if (Stopping(t) || !t->TLSSession) return -1;
  int n = SSL_read(t->TLSSession, buffer, size > 0x7fffffff ? 0x7fffffff : int(size));
  if (Stopping(t)) return -1;
  return n <= 0 ? -1 : n;
}

int PlainSend(LogTransport* t, const uint8_t* bytes, size_t length) {
  if (t->Socket < 0) return -1;
  ssize_t n = SendSome(t, bytes, length);
  return n < 0 ? -1 : int(n);
}

int TLSSend(LogTransport* t, const uint8_t* bytes, size_t length) {
  if (!t->TLSSession) return -1;
  size_t written = 0;
  int ok = SSL_write_ex(t->TLSSession, bytes, length, &written);
  return ok == 1 && written == length ? int(length) : -1;
}

namespace {

// Moves up to `n` held input bytes to `out`.
size_t TakeInput(LogTransport* t, uint8_t* out, size_t n) {
  size_t take = t->InputCount < n ? t->InputCount : n;
  memcpy(out, t->Input + t->InputStart, take);
  t->InputCount -= take;
  t->InputStart = t->InputCount == 0 ? 0 : t->InputStart + take;
  return take;
}

// The held bytes to the front, so that the rest of the buffer is free.
void CompactInput(LogTransport* t) {
  if (t->InputStart == 0) return;
  memmove(t->Input, t->Input + t->InputStart, t->InputCount);
  t->InputStart = 0;
}

}  // namespace

int TransportReceiveExact(LogTransport* t, void* destination, size_t n) {
  uint8_t* out = static_cast<uint8_t*>(destination);
  size_t held = TakeInput(t, out, n);
  out += held;
  n -= held;
  while (n > 0) {
    if (n >= LOG_INPUT_HELD_MAX) {
      // A part larger than the buffer goes straight to its place: copying
      // it through the buffer would only cost a receive per buffer-full.
      int got = Receive(t, out, n);
      if (got <= 0) return 0;
      out += got;
      n -= size_t(got);
      continue;
    }
    CompactInput(t);
    int got = Receive(t, t->Input + t->InputCount, LOG_INPUT_HELD_MAX - t->InputCount);
    if (got <= 0) return 0;
    t->InputCount += size_t(got);
    size_t take = TakeInput(t, out, n);
    out += take;
    n -= take;
  }
  return 1;
}

int TransportSendBuffered(LogTransport* t, const void* bytes, size_t n) {
  if (n == 0) return 1;
  if (!bytes) return 0;
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  while (n > 0) {
    if (Stopping(t)) return 1;
    if (t->OutputCount + n < LOG_OUTPUT_BUFFER_BYTES) {
      memcpy(t->Output + t->OutputCount, in, n);
      t->OutputCount += n;
      return 1;
    }
    size_t take = LOG_OUTPUT_BUFFER_BYTES - t->OutputCount;
    memcpy(t->Output + t->OutputCount, in, take);
    in += take;
    n -= take;
    bool sent = SendAll(t, t->Output, LOG_OUTPUT_BUFFER_BYTES);
    t->OutputCount = 0;
    if (!sent) return 0;
  }
  return 1;
}

int TransportFlush(LogTransport* t) {
  bool sent = SendAll(t, t->Output, t->OutputCount);
  t->OutputCount = 0;
  return sent ? 1 : 0;
}

int TransportSetReceiveTimeout(LogTransport* t, int seconds) {
  t->ReceiveTimeout = seconds;
  if (t->Socket < 0) return 0;
  timeval limit{seconds, 0};
  return setsockopt(t->Socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 ? 1 : 0;
}

SSL* TransportNewTLSSession(LogTransport* t, SSL_CTX* context) {
  const BIO_METHOD* method = NoSignalMethod();
  if (!context || !method || t->Socket < 0) return nullptr;
  SSL* session = SSL_new(context);
  if (!session) return nullptr;
  BIO* bio = BIO_new(method);
  if (!bio) {
    SSL_free(session);
    return nullptr;
  }
  BIO_set_data(bio, t);
  SSL_set_bio(session, bio, bio);
  return session;
}

void TransportDropTLS(LogTransport* t) {
  if (t->TLSSession) SSL_free(t->TLSSession);
  t->TLSSession = nullptr;
  t->Transport = LOG_TRANSPORT_PLAIN;
}
