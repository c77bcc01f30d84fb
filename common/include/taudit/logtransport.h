// The buffered transport of LogProtocol: one way to read and write over a
// plain socket or a TLS session, with a small input buffer and an output
// buffer that gathers a reply's pieces so that most replies leave in one send.
//
// Both ends use it: tessald's connection records embed one, and so does the
// submission library's connection handle. The functions report failure by
// their result; the server turns a failure into its connection teardown, the
// library into an error of the call.
//
// A send waits at most SendTimeout for a peer that does not read, and a
// Deadline bounds a whole exchange; both are off unless set.
//
// Sends never raise SIGPIPE (the TLS session writes through a socket BIO of
// our own that sends with MSG_NOSIGNAL), so a library inside another process
// does not depend on how that process handles the signal.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// The input buffer holds many small requests at once, so that a stream of
// events costs one receive per buffer-full rather than one per few events.
constexpr size_t LOG_INPUT_BUFFER_BYTES = 16384;  // at most 16383 are held
constexpr size_t LOG_INPUT_HELD_MAX = LOG_INPUT_BUFFER_BYTES - 1;
constexpr size_t LOG_OUTPUT_BUFFER_BYTES = 4440;

enum : uint8_t { LOG_TRANSPORT_PLAIN = 0, LOG_TRANSPORT_TLS = 1 };

struct LogTransport {
  int Socket = -1;
  SSL* TLSSession = nullptr;           // present between a TLS login and a return to plain
  uint8_t Transport = LOG_TRANSPORT_PLAIN;
  int ReceiveTimeout = 60;             // seconds; a wait for input longer than this fails
  // Seconds a send waits for the peer to take bytes; 0: no limit. A peer
  // that stops reading cannot hold the sender longer than this per send.
  int SendTimeout = 0;
  // TransportClockMs() value past which every receive and send fails, however
  // the bytes trickle in or out; 0: none. One limit for a whole exchange
  // (the server's first phase), where the time-outs above are per wait.
  int64_t Deadline = 0;
  // Polled before every receive and send; when it returns non-zero the
  // operation fails (receive) or the bytes are discarded (send). May be NULL.
  int (*Stopping)() = nullptr;
  // Held input: Input[InputStart] up to InputStart + InputCount. Taking
  // input only advances InputStart; the held bytes move to the front only
  // before a receive, so a buffer-full of requests is handed out without
  // moving the rest after each one.
  size_t InputStart = 0;
  size_t InputCount = 0;
  size_t OutputCount = 0;
  uint8_t Input[LOG_INPUT_BUFFER_BYTES];
  uint8_t Output[LOG_OUTPUT_BUFFER_BYTES];
};

// Monotonic milliseconds, the clock of Deadline.
int64_t TransportClockMs();

// The four transport operations. Receives return the byte count, 0 or less on
// failure (time-out, error, hang-up, end of stream, stopping); sends return
// the count sent (TLSSend: `length` or -1).
int PlainReceive(LogTransport* t, uint8_t* buffer, size_t size);
int TLSReceive(LogTransport* t, uint8_t* buffer, size_t size);
int PlainSend(LogTransport* t, const uint8_t* bytes, size_t length);
int TLSSend(LogTransport* t, const uint8_t* bytes, size_t length);

// Exactly `n` bytes into `destination`: first what the input buffer holds,
// then received in chunks. Returns 1, or 0 on any receive failure.
int TransportReceiveExact(LogTransport* t, void* destination, size_t n);

// The input held and not yet taken (a view into the buffer, valid until the
// next receive): lets a reader see whether a whole request is already there.
inline const uint8_t* TransportHeldInput(const LogTransport* t, size_t* count) {
  *count = t->InputCount;
  return t->Input + t->InputStart;
}

// Appends `n` bytes to the output buffer, sending a full buffer of exactly
// LOG_OUTPUT_BUFFER_BYTES whenever the bytes would fill it. Returns 1 (also
// for n = 0), 0 for absent bytes or a failed send. While Stopping() is true
// nothing is appended and a full buffer is discarded unsent.
int TransportSendBuffered(LogTransport* t, const void* bytes, size_t n);

// Sends what the output buffer holds and empties it. Returns 1, or 0 when a
// send failed (the buffer is emptied either way). While Stopping() is true the
// bytes are discarded unsent.
int TransportFlush(LogTransport* t);

// The receive time-out, also applied to the socket itself so that a TLS
// handshake or record read that stalls ends after the same time.
int TransportSetReceiveTimeout(LogTransport* t, int seconds);

// A TLS session on the transport's socket through the MSG_NOSIGNAL BIO, not
// yet switched on; NULL on failure. The caller runs the handshake. The BIO
// keeps `t` (for its socket, time-outs and deadline): the transport stays
// where it is while the session lives.
SSL* TransportNewTLSSession(LogTransport* t, SSL_CTX* context);
// Frees the session (if any) without a close notification and switches the
// transport back to plain.
void TransportDropTLS(LogTransport* t);
