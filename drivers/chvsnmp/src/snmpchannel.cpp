// An SNMP trap channel's life: Init, one trap per ProcessEvent, Shutdown;
// and the object identifier encoder.
#include <lber.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

#include "chvsnmp.h"
#include "taudit/driveralloc.h"
#include "taudit/driverframe.h"
#include "taudit/osl.h"

namespace {

time_t SystemClock() { return time(nullptr); }

ssize_t SystemSend(int socket, const void* bytes, size_t length, const sockaddr_in* target) {
  return sendto(socket, bytes, length, 0, reinterpret_cast<const sockaddr*>(target), sizeof *target);
}

// Reads the arc at *p (digits only, at most 4294967295) and moves past it.
bool ReadArc(const char*& p, uint64_t* arc) {
  // Refuses an empty arc, as in "1..3" or after a trailing dot.
  if (*p < '0' || *p > '9') return false;
  uint64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + uint64_t(*p - '0');
    // Checked at every digit, so v is at most 4294967295 before the next step and the 64-bit
    // product cannot overflow.
    if (v > 0xFFFFFFFFu) return false;
  }
  *arc = v;
  return true;
}

// Writes one arc value in base 128, most significant group first.
bool WriteArc(uint64_t v, uint8_t* out, size_t capacity, size_t* n) {
  // Zero still takes one group. Every byte but the last carries the high bit: 417302 splits into
  // 25, 60 and 22 and is written as 99 BC 16 in hex.
  int groups = 1;
  while (groups < 10 && (v >> (7 * groups)) != 0) ++groups;
  if (*n + size_t(groups) > capacity) return false;
  for (int g = groups - 1; g >= 0; --g) {
    uint8_t byte = uint8_t((v >> (7 * g)) & 0x7F);
    out[(*n)++] = g != 0 ? uint8_t(byte | 0x80) : byte;
  }
  return true;
}

// The content octets of a well-formed dotted identifier into out (capacity
// bytes); their number, or 0.
int EncodeOID(const char* text, uint8_t* out, size_t capacity) {
  const char* p = text;
  uint64_t first = 0, second = 0;
  if (!ReadArc(p, &first) || *p++ != '.' || !ReadArc(p, &second)) return 0;
  // The first two arcs share one value, so 2.16 becomes 40 * 2 + 16 = 96, a single byte.
  uint64_t pair = 40 * first + second;
  if (pair > 0xFFFFFFFFu) return 0;
  size_t n = 0;
  if (!WriteArc(pair, out, capacity, &n)) return 0;
  // After an arc only a dot or the end may follow; any other character makes the whole text
  // invalid.
  while (*p != '\0') {
    uint64_t arc = 0;
    if (*p++ != '.' || !ReadArc(p, &arc) || !WriteArc(arc, out, capacity, &n)) return 0;
  }
  return int(n);
}

void ReleaseChannel(SNMPChannel* c) {
  free(c->TrapOID);
  free(c->Message);
  free(c->Community);
  FreeBody(&c->BodyList);
  // Init sets -1 before anything can fail, so a channel without a socket closes nothing.
  if (c->Socket != -1) close(c->Socket);
  DriverDelete(c);
}

// The trap message of one event, DER-encoded into ber.
bool EncodeTrap(BerElement* ber, const EventRecord* e, const SNMPChannel* c, time_t now, const char* text,
                size_t length) {
  uint32_t ip = e->SourceIP;
  // Shifting puts the most significant byte first whatever the machine's byte order: 0x7F000001
  // becomes 7F 00 00 01.
  const char agent[4] = {char(ip >> 24), char(ip >> 16), char(ip >> 8), char(ip)};
  // The order of the calls is the order on the wire, and the first failure ends the chain. The
  // four ber_put_seq calls at the end close, from the inside out, the binding, the binding list,
  // the PDU and the message.
  return ber_start_seq(ber, LBER_DEFAULT) != -1 && ber_put_int(ber, 0, 0x02) != -1 &&
         ber_put_ostring(ber, c->Community, ber_len_t(c->CommunityLength), LBER_DEFAULT) != -1 &&
         ber_start_seq(ber, 0xA4) != -1 &&
         ber_put_ostring(ber, reinterpret_cast<const char*>(TAuditSNMPDriverOID),
                         ber_len_t(TAuditSNMPDriverOIDLen), 0x06) != -1 &&
         ber_put_ostring(ber, agent, 4, 0x40) != -1 && ber_put_int(ber, 6, 0x02) != -1 &&
         ber_put_int(ber, ber_int_t(e->Header.EventID), 0x02) != -1 &&
         ber_put_int(ber, ber_int_t(uint32_t(now)), 0x43) != -1 && ber_start_seq(ber, LBER_DEFAULT) != -1 &&
         ber_start_seq(ber, LBER_DEFAULT) != -1 &&
         ber_put_ostring(ber, reinterpret_cast<const char*>(c->TrapOID), ber_len_t(c->TrapOIDLength), 0x06) !=
             -1 &&
         ber_put_ostring(ber, text, ber_len_t(length), LBER_DEFAULT) != -1 && ber_put_seq(ber) != -1 &&
         ber_put_seq(ber) != -1 && ber_put_seq(ber) != -1 && ber_put_seq(ber) != -1;
}

}  // namespace

// The literal is repeated because sizeof on SNMP_ENTERPRISE_OID would give the size of a pointer;
// keep the two in step.
uint8_t TAuditSNMPDriverOID[sizeof "2.16.840.1.417302.1.347.3.1"];
int TAuditSNMPDriverOIDLen = 0;

time_t (*SNMPClock)() = SystemClock;
ssize_t (*SNMPSend)(int, const void*, size_t, const sockaddr_in*) = SystemSend;

int SNMPGenerateASN1OID(const char* text, uint8_t** output) {
  *output = nullptr;
  if (text == nullptr || *text == '\0') return 0;
  // The text's length is always enough: an arc never needs more bytes than it has digits, for
  // example two for 840 and five for 4294967295.
  size_t capacity = strlen(text);
  uint8_t* buffer = static_cast<uint8_t*>(DriverAllocate(capacity));
  if (buffer == nullptr) return 0;
  int n = EncodeOID(text, buffer, capacity);
  if (n == 0) {
    free(buffer);
    return 0;
  }
  *output = buffer;
  return n;
}

// With 290 bytes filled, a piece of 20 is cut to 10; *position becomes 300 and the last copied
// byte is overwritten with 0, leaving 299 characters of text. Later pieces then change nothing.
int SNMPBuildBody(char* buffer, const char* text, size_t length, size_t* position) {
  if (*position + length <= SNMP_TEXT_BYTES) {
    memcpy(buffer + *position, text, length);
    *position += length;
    buffer[*position] = '\0';
    return 1;
  }
  if (*position < SNMP_TEXT_BYTES) memcpy(buffer + *position, text, SNMP_TEXT_BYTES - *position);
  *position = SNMP_TEXT_BYTES;
  buffer[SNMP_TEXT_BYTES - 1] = '\0';
  buffer[SNMP_TEXT_BYTES] = '\0';
  return 0;
}

int SNMPInit(DriverInitBlock* block) {
  SNMPChannel* c = DriverBeginInit<SNMPChannel>(block);
  if (c == nullptr) return 0;
  // Set before the configuration is read, since 0 would be a valid descriptor.
  c->Socket = -1;
  // The length doubles as the "not yet encoded" mark, so later Inits leave the bytes alone while
  // other channels read them.
  if (TAuditSNMPDriverOIDLen == 0)
    TAuditSNMPDriverOIDLen = EncodeOID(SNMP_ENTERPRISE_OID, TAuditSNMPDriverOID, sizeof TAuditSNMPDriverOID);

  if (!DriverReadChannelConfiguration(block, c, SNMPReadConfiguration)) return 0;
  // Needs the message that reading the configuration has stored in the channel.
  CompileBody(c->Message, &c->BodyList);
  return DriverFinishInit(block, c);
}

int SNMPProcessEvent(const EventRecord* event, SNMPChannel* c) {
  DriverSetTGid();
  if (event == nullptr || c == nullptr || c->Socket == -1) return 0;
  char text[SNMP_TEXT_BYTES + 1] = "";
  size_t n = 0;
  // The result of SNMPBuildBody is ignored: an overlong text is sent cut, not refused.
  RenderBody(c->BodyList, event,
             [&](std::string_view piece, TemplatePiece) { SNMPBuildBody(text, piece.data(), piece.size(), &n); });

  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  if (ber == nullptr) return 0;
  int result = 0;
  berval message{};
  // With 0 as its last argument ber_flatten2 lends the element's own buffer, so message is not
  // freed separately and ber must live until the send is over.
  if (EncodeTrap(ber, event, c, SNMPClock(), text, n) && ber_flatten2(ber, &message, 0) == 0) {
    ssize_t sent = SNMPSend(c->Socket, message.bv_val, message.bv_len, &c->TargetAddress);
    // A datagram sent only in part counts as a failure.
    result = sent >= 0 && size_t(sent) == message.bv_len ? 1 : 0;
  }
  ber_free(ber, 1);
  return result;
}

int SNMPShutdown(SNMPChannel* c) { return DriverShutdownChannel(c, ReleaseChannel); }
