// LogProtocol, server side (see protocol.h).
//
// Hardening beyond the bare protocol, each kept invisible to a client that
// follows it: a challenge login for an application without credentials is
// refused; the challenge secret is the 32 lower-case hex digits, compared in
// constant time; 'G' takes only two ASCII letters (they become part of an
// attribute name); identifiers longer than 63 characters are refused; an
// event request smaller than its header ends the connection before the header
// is read, and LargeData sizes are bounded, each by itself and all of them
// together (largedata.h).
#include "protocol.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>

#include <new>
#include <string>
#include <vector>

#include "applications.h"
#include "configuration.h"
#include "connection.h"
#include "dxblist.h"
#include "eventcache.h"
#include "largedata.h"
#include "monitors.h"
#include "pipeline.h"
#include "serverstate.h"
#include "tlsserver.h"
#include "taudit/certid.h"
#include "taudit/eventwire.h"
#include "taudit/logprotocol.h"
#include "taudit/osl.h"

namespace {

bool Reply(ConnectionRecord* c, uint8_t byte) { return SendBuffered(c, &byte, 1) && FlushConnection(c); }

uint32_t ChallengeNumber() {
  uint32_t number = 0;
  if (getrandom(&number, sizeof number, 0) == sizeof number) return number;
  RAND_bytes(reinterpret_cast<unsigned char*>(&number), sizeof number);
  return number;
}

bool SendGreeting(ConnectionRecord* c) {
  FormatChallenge(ChallengeNumber(), c->Challenge);
  uint8_t greeting[LOGP_GREETING_MAX_BYTES];
  size_t n = EncodeGreeting(c->Challenge, greeting, sizeof greeting);
  return n && SendBuffered(c, greeting, n) && FlushConnection(c);
}

void EnterSecondPhase(ConnectionRecord* c) {
  LeaveFirstPhase(c);
  TransportSetReceiveTimeout(&c->Wire, SECOND_PHASE_TIMEOUT);
}

// A name or secret of an 'A' login: the length word, then its bytes.
bool ReceiveLoginText(ConnectionRecord* c, char (&text)[LOGP_MAX_LOGIN_TEXT + 1], std::string_view* out) {
  uint8_t word[4];
  if (!ReceiveExact(c, word, 4)) return false;
  uint32_t n = LoadLE32(word);
  if (n > LOGP_MAX_LOGIN_TEXT) return false;
  if (!ReceiveExact(c, text, n)) return false;
  text[n] = '\0';
  *out = LoginText(text, n);
  return true;
}

bool DirectoryPasswordAccepted(std::string_view name, std::string_view secret) {
  ValueList list(ServerDirectory);
  if (!list) return false;
  std::string object(name), password(secret);
  return DXBIsObject(object.c_str(), list.get()) && DXBVerifyPassword(object.c_str(), password.c_str(), list.get());
}

bool ChallengeAccepted(ConnectionRecord* c, std::string_view name, std::string_view secret) {
  char credentials[APPLICATION_NAME_CHARS + 1];
  std::string application(name);
  if (!GetApplicationCredentials(application.c_str(), credentials, nullptr)) return false;
  if (credentials[0] == '\0') return false;  // no shared secret: nothing to prove
  char expected[2 * MD5_DIGEST_BYTES + 1];
  ChallengeResponse(c->Challenge, credentials, expected);
  bool ok = ConstantTimeEquals(secret, expected);
  memset(credentials, 0, sizeof credentials);
  return ok;
}

// 'A'. True after a successful login.
bool PasswordLogin(ConnectionRecord* c) {
  uint8_t mode;
  if (!ReceiveExact(c, &mode, 1)) return false;
  char nameBytes[LOGP_MAX_LOGIN_TEXT + 1], secretBytes[LOGP_MAX_LOGIN_TEXT + 1];
  std::string_view name, secret;
  if (!ReceiveLoginText(c, nameBytes, &name) || !ReceiveLoginText(c, secretBytes, &secret)) return false;
  bool ok = mode == LOGP_MODE_PASSWORD ? DirectoryPasswordAccepted(name, secret) : ChallengeAccepted(c, name, secret);
  memset(secretBytes, 0, sizeof secretBytes);
  if (!ok) {
    Reply(c, LOGP_REPLY_REFUSED);
    return false;
  }
  return Reply(c, LOGP_REPLY_OK);
}

// Back to the plain transport after a failed TLS step, and the refusal.
void RefuseTLS(ConnectionRecord* c) {
  ERR_clear_error();
  TransportDropTLS(&c->Wire);
  Reply(c, LOGP_REPLY_REFUSED);
}

// 'T'. True after a successful login.
bool TLSLogin(ConnectionRecord* c) {
  // The handshake reads the socket itself, so bytes that a client sent
  // before the reply would be lost to it: such a client is refused.
  if (!ServerTLSContext || c->Wire.InputCount != 0) {
    Reply(c, LOGP_REPLY_REFUSED);
    return false;
  }
  c->Wire.TLSSession = TransportNewTLSSession(&c->Wire, ServerTLSContext);
  if (!c->Wire.TLSSession) {
    Reply(c, LOGP_REPLY_REFUSED);
    return false;
  }
  if (!Reply(c, LOGP_REPLY_OK)) return false;
  c->Wire.Transport = LOG_TRANSPORT_TLS;
  if (SSL_accept(c->Wire.TLSSession) != 1) {
    RefuseTLS(c);
    return false;
  }
  // One byte more than the record keeps: an identifier that does not fit is
  // refused, never cut (a cut name could be another application's).
  X509* peer = SSL_get0_peer_certificate(c->Wire.TLSSession);
  char identifier[APPLICATION_IDENTIFIER_BYTES + 1];
  if (!GetCertIdentifier(peer, TAUDIT_ID_OID, TAUDIT_ID_SHORT_NAME, TAUDIT_ID_LONG_NAME, identifier,
                         sizeof identifier) ||
      strlen(identifier) >= APPLICATION_IDENTIFIER_BYTES || !FindApplication(identifier)) {
    RefuseTLS(c);
    return false;
  }
  OSLCopyText(c->ApplicationName, identifier);
  return Reply(c, Configuration.Secure ? LOGP_REPLY_SECURE : LOGP_REPLY_OK);
}

bool AsciiLetter(uint8_t b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }

// 'G'. True when the connection goes on.
bool SchemaQuery(ConnectionRecord* c) {
  uint8_t code[2];
  if (!ReceiveExact(c, code, 2)) return false;
  if (code[0] == 'E' && code[1] == 'g') {
    SendBuffered(c, LOGP_PRODUCT_LINE.data(), LOGP_PRODUCT_LINE.size());
    FlushConnection(c);
    return false;
  }
  if (!AsciiLetter(code[0]) || !AsciiLetter(code[1])) return false;
  char attribute[32];
  snprintf(attribute, sizeof attribute, "TAuditAppSchema%c%c", code[0], code[1]);
  ValueList list(ServerDirectory);
  if (!list) return false;
  for (const ApplicationRecord* a = ApplicationList; a; a = a->Next) {
    DXBFreeValues(list.get());
    if (DXBRead(a->DN, attribute, list.get()) <= 0) {
      DXBFreeValues(list.get());
      if (DXBRead(a->DN, "TAuditAppSchemaEn", list.get()) <= 0) continue;
    }
    for (unsigned i = 0; i < list->Count; ++i)
      if (!SendBuffered(c, list->Values[i], strlen(list->Values[i])) || !SendBuffered(c, "\r\n", 2)) return false;
  }
  return SendBuffered(c, LOGP_SCHEMA_END.data(), LOGP_SCHEMA_END.size()) && FlushConnection(c);
}

// The first phase. True once logged in.
bool FirstPhase(ConnectionRecord* c) {
  for (;;) {
    uint8_t command;
    if (!FlushConnection(c) || !ReceiveExact(c, &command, 1)) return false;
    switch (command) {
      case LOGP_LOGIN:
        return PasswordLogin(c);
      case LOGP_TLS_LOGIN:
        return TLSLogin(c);
      case LOGP_TO_PLAIN:
        TransportDropTLS(&c->Wire);
        if (!Reply(c, LOGP_REPLY_OK)) return false;
        break;
      case LOGP_SCHEMA:
        if (!SchemaQuery(c)) return false;
        break;
      default:
        return false;
    }
  }
}

uint64_t ReadMaxLargeData() {
  const char* setting = getenv("TAUDIT_MAX_LARGE_DATA");
  if (!setting || !*setting) return 16u << 20;
  return OSLStrToU32(setting, 10);
}

// At most this many received events wait in the connection before they go
// to the incoming queue together.
constexpr uint32_t kHeldEventsMax = 64;

// The connection's held events to the incoming queue, in order. False when
// the shutdown refused them (the teardown returns them to the cache).
bool HandHeldEvents(ConnectionRecord* c) {
  if (c->HeldEvents == nullptr) return true;
  if (!QueueIncomingEvents(c->HeldEvents, c->HeldTail, c->HeldCount)) return false;
  c->HeldEvents = c->HeldTail = nullptr;
  c->HeldCount = 0;
  return true;
}

void HoldEvent(ConnectionRecord* c, EventRecord* e) {
  e->Next = nullptr;
  if (c->HeldEvents == nullptr) c->HeldEvents = e;
  else c->HeldTail->Next = e;
  c->HeldTail = e;
  ++c->HeldCount;
  c->PendingEvent = nullptr;
}

// How many event requests, up to `most`, the input buffer holds whole from
// its start, so that reading them cannot block.
uint32_t WholeEventsHeld(ConnectionRecord* c, uint32_t most) {
  size_t n;
  const uint8_t* held = TransportHeldInput(&c->Wire, &n);
  uint32_t whole = 0;
  while (whole < most && n >= REQUEST_BYTES) {
    uint32_t command, argument;
    DecodeRequest(held, &command, &argument);
    if (command != LOGP_REQ_EVENT && command != LOGP_REQ_SHORT_EVENT) break;
    if (n - REQUEST_BYTES < argument) break;
    held += REQUEST_BYTES + size_t(argument);
    n -= REQUEST_BYTES + size_t(argument);
    ++whole;
  }
  return whole;
}

bool NextEventIsHeld(ConnectionRecord* c) { return WholeEventsHeld(c, 1) == 1; }

// A block for the event being received: a spare one, else one for it and
// for each further event that waits whole in the input buffer, in one go, so
// that back-to-back events take the cache's lock once per group. Free blocks
// at hand are taken at once; only when there are none does the request wait
// (reception pacing), and the events gathered so far go to the incoming
// queue first, so that no event waits with it. A request that waits asks for
// a full group: the thread that returns blocks hands them over with the
// wake-up, and one wake-up per event would cost it a system call per event.
// NULL when no block could be had, or the queue refused the gathered events.
EventRecord* TakeEventBlock(ConnectionRecord* c) {
  if (c->SpareCount == 0) {
    uint32_t want = 1 + WholeEventsHeld(c, CONNECTION_SPARE_EVENTS - 1);
    c->SpareCount = TakeFreeEventRecords(c->SpareEvents, want);
    if (c->SpareCount == 0) {
      if (!HandHeldEvents(c)) return nullptr;
      c->SpareCount = AllocReceivedEventRecords(c->WaitFlag, c->SpareEvents, CONNECTION_SPARE_EVENTS);
      if (c->SpareCount == 0) return nullptr;
    }
  }
  return c->SpareEvents[--c->SpareCount];
}

// Before a receive that may wait for the client: spare blocks go back to the
// cache unless the next event is held whole or the socket has input, so that
// a connection whose client pauses holds none while others need them.
void ReturnSparesUnlessInputReady(ConnectionRecord* c) {
  if (c->SpareCount > 0 && !NextEventIsHeld(c) && !SocketInputReady(c)) ReturnSpareEvents(c);
}

// 'E' and 'V': one event into a record of the cache and on to the incoming
// queue. True when the connection goes on.
//
// Events that arrive back to back (the next one already whole in the input
// buffer) are gathered and queued together, with one hold of the queue's
// lock: the order is kept, and no event waits while the thread could block
// (before a receive, a synchronous event's acknowledgement, or a cache
// request that might wait, the gathered events are queued first).
bool ReceiveEvent(ConnectionRecord* c, size_t headerBytes, uint32_t argument) {
  if (argument < headerBytes) return false;
  EventRecord* e = TakeEventBlock(c);
  if (!e) return false;
  c->PendingEvent = e;
  uint8_t header[EVENT_HEADER_BYTES];
  if (!ReceiveExact(c, header, headerBytes)) return false;
  DecodeEventHeader(header, headerBytes, &e->Header);
  const EventHeader& h = e->Header;

  uint64_t large = (h.Flags & EVF_LARGE_DATA) ? h.DataSize : 0;
  uint64_t rest = uint64_t(argument) - headerBytes;
  if (large > MaxLargeDataBytes() || rest < large) return false;
  uint64_t payload = rest - large;
  if (payload > EVENT_PAYLOAD_BYTES || EventInlinePartBytes(h) > payload) return false;
  if (!ReceiveExact(c, e->Payload, size_t(payload))) return false;

  uint8_t* data = nullptr;
  if (large) {
    // Within the LargeData budget; when it is spent the events gathered so
    // far go to the queue first, and the connection waits, reading nothing.
    data = TryTakeLargeData(size_t(large));
    if (!data) {
      if (large > LargeDataBudget() || !HandHeldEvents(c)) return false;
      ReturnSpareEvents(c);
      data = TakeLargeData(size_t(large));
    }
    if (!data) return false;
    e->Data = data;  // from here the cache frees it with the record
    if (!ReceiveExact(c, data, size_t(large))) return false;
  }
  if (!EventPlaceParts(e, uint32_t(payload), data)) {
    e->Data = data;
    return false;
  }
  e->ServerTimestamp = uint32_t(time(nullptr));
  e->SourceIP = EventSourceIP(h.SourceIPOverride, c->PeerAddress.sin_addr.s_addr);
  e->Next = nullptr;

  bool synchronous = (h.Flags & EVF_SYNCHRONOUS) != 0;
  if (synchronous) {
    if (!c->AckSignal) {
      sem_t* signal = new (std::nothrow) sem_t;
      if (!signal || sem_init(signal, 0, 0) != 0) {
        delete signal;
        return false;
      }
      c->AckSignal = signal;
    }
    e->AckSignal = c->AckSignal;
  } else {
    e->AckSignal = nullptr;
  }
  HoldEvent(c, e);
  if (!synchronous) {
    if (c->HeldCount < kHeldEventsMax && NextEventIsHeld(c)) return true;
    return HandHeldEvents(c);
  }
  if (!HandHeldEvents(c)) {
    e->AckSignal = nullptr;
    return false;
  }
  // Not kept while the acknowledgement is awaited, whatever else is there:
  // a shutdown that drains the queue never acknowledges.
  ReturnSpareEvents(c);
  // Not stored: the connection ends without the reply, so the client knows
  // the event was not taken.
  if (!WaitForAcknowledgement(c->AckSignal)) return false;
  return Reply(c, LOGP_REPLY_OK);
}

void SecondPhase(ConnectionRecord* c) {
  for (;;) {
    uint8_t request[REQUEST_BYTES];
    ReturnSparesUnlessInputReady(c);
    if (!ReceiveExact(c, request, sizeof request)) return;
    uint32_t command, argument;
    DecodeRequest(request, &command, &argument);
    bool goOn = true;
    switch (command) {
      case LOGP_REQ_SHORT_EVENT:
        goOn = ReceiveEvent(c, EVENT_SHORT_HEADER_BYTES, argument);
        break;
      case LOGP_REQ_EVENT:
        goOn = ReceiveEvent(c, EVENT_HEADER_BYTES, argument);
        break;
      case LOGP_REQ_CACHE_SETTINGS: {
        char text[LOGP_CACHE_SETTINGS_BYTES];
        size_t n = FormatCacheSettings(text, sizeof text);
        goOn = SendBuffered(c, text, n) && FlushConnection(c);
        break;
      }
      case LOGP_REQ_ADD_MONITOR:
        goOn = Reply(c, AddMonitor(c, argument) ? LOGP_REPLY_OK : LOGP_REPLY_REFUSED);
        break;
      case LOGP_REQ_REMOVE_MONITOR:
        goOn = Reply(c, RemoveMonitor(c, argument) ? LOGP_REPLY_OK : LOGP_REPLY_REFUSED);
        break;
      case LOGP_REQ_REMOVE_ALL_MONITORS:
        RemoveAllMonitors(c);
        goOn = Reply(c, LOGP_REPLY_OK);
        break;
      case LOGP_REQ_MONITOR_REPORT: {
        std::vector<uint8_t> report;
        goOn = GatherMonitorReport(c, &report) && SendBuffered(c, report.data(), report.size()) &&
               FlushConnection(c);
        break;
      }
      case LOGP_REQ_TO_PLAIN:
        if (Configuration.Secure) return;
        TransportDropTLS(&c->Wire);
        goOn = Reply(c, LOGP_REPLY_OK);
        break;
      case LOGP_REQ_WAIT_MODE:
        c->WaitFlag = 1;
        break;
      default:
        return;
    }
    if (!goOn) return;
  }
}

}  // namespace

uint64_t MaxLargeDataBytes() {
  static const uint64_t limit = ReadMaxLargeData();
  return limit;
}

void RunConnection(ConnectionRecord* c) {
  if (RefuseClients) return;
  if (!SendGreeting(c)) return;
  if (!FirstPhase(c)) return;
  EnterSecondPhase(c);
  SecondPhase(c);
  // Events gathered before a request that ended the connection (one that
  // fails its checks, say) were whole and valid: they are stored like any
  // other, and only the bad request is lost.
  HandHeldEvents(c);
}
