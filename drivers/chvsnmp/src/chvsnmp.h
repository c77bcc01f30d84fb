// The SNMP trap channel driver chvsnmp: sends every event it is given as one
// SNMPv1 Trap-PDU (DER, encoded with liblber) in one UDP datagram to port 162
// of the channel's trap receiver: the system's enterprise identifier, the
// event's source address, the event ID as the specific trap and one variable
// binding whose value is the channel's rendered message template.
//
// The code is a static library (chvsnmp_core) so that the unit tests can
// inject the clock and the send step; chvsnmp.so adds only the three
// exported entry points.
//
// Threads: ProcessEvent of one channel runs on the storage and the
// notification thread at once. It only reads the channel and the enterprise
// identifier (written by the library's first Init) and keeps its text buffer,
// agent address and liblber element with the call, so it takes no lock.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "taudit/bodytemplate.h"
#include "taudit/driverabi.h"

constexpr uint16_t SNMP_PORT = 162;
constexpr size_t SNMP_TEXT_BYTES = 300;
constexpr const char* SNMP_ENTERPRISE_OID = "2.16.840.1.417302.1.347.3.1";
constexpr const char* SNMP_DEFAULT_MESSAGE = "Event occurred";
constexpr const char* SNMP_DEFAULT_COMMUNITY = "public";

struct SNMPChannel {
  uint8_t* TrapOID;  // content octets naming the variable binding; owned
  int TrapOIDLength;
  char* Community;  // owned
  int CommunityLength;
  char* Message;  // the trap text template; owned, kept while BodyList lives
  BodyElement* BodyList;
  sockaddr_in TargetAddress;  // the trap receiver, port 162
  sockaddr_in LocalAddress;   // any address, port 0
  int Socket;                 // -1 when there is none
};

// The enterprise identifier's content octets, encoded by the library's first
// Init into storage of the library's own (never freed, never leaked) and only
// read afterwards; TAuditSNMPDriverOIDLen is 0 until then.
extern uint8_t TAuditSNMPDriverOID[];
extern int TAuditSNMPDriverOIDLen;

// The clock of the time-stamp; tests replace it (it is never exported).
extern time_t (*SNMPClock)();
// The send step: sendto on the channel's socket; tests replace it.
extern ssize_t (*SNMPSend)(int socket, const void* bytes, size_t length, const sockaddr_in* target);

int SNMPInit(DriverInitBlock* block);
int SNMPProcessEvent(const EventRecord* event, SNMPChannel* channel);
int SNMPShutdown(SNMPChannel* channel);

// Encodes a dotted object identifier into BER content octets in a new buffer
// (*output, as long as the text, freed with free); their number, or 0 (and
// no buffer) unless the text is digits separated by single dots with at least
// two arcs, every arc and 40 * first + second at most 4294967295. Each arc
// takes as many base-128 bytes as it needs.
int SNMPGenerateASN1OID(const char* text, uint8_t** output);

// Reads the channel object's settings and opens the channel's socket; 0 on
// any failure, after which the channel holds only what Shutdown releases.
int SNMPReadConfiguration(DXBContextRec* directory, SNMPChannel* channel, const char* channelDN);

// Appends length bytes of text to the trap text (SNMP_TEXT_BYTES and a
// terminator, *position of them filled): 1 when they fitted whole; 0 when the
// text was cut, *position is then 300 and the 300th byte 0.
int SNMPBuildBody(char* buffer, const char* text, size_t length, size_t* position);
