// The syslog channel driver chvsyslg: sends every event it is given as one
// BSD syslog datagram over UDP to port 514 of the channel's syslog host:
// "<priority>Mmm dd hh:mm:ss a.b.c.d tag:" and the event's text from the log
// schema of the channel's language (or the built-in template).
//
// The code is a static library (chvsyslg_core) so that the unit tests can
// inject the clock and the send step; chvsyslg.so adds only the three
// exported entry points.
//
// Threads: ProcessEvent of one channel runs on the storage and the
// notification thread at once. It only reads the channel and its table and
// builds each datagram in buffers of its own, so it takes no lock.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "taudit/driverabi.h"
#include "taudit/logschema.h"

constexpr uint16_t SYSLOG_PORT = 514;
constexpr int32_t SYSLOG_DEFAULT_FACILITY = 13;  // log audit
constexpr size_t SYSLOG_BODY_BYTES = 950;        // 949 characters and a NUL
constexpr size_t SYSLOG_TAG_CHARACTERS = 32;
// The longest header any severity and facility give: "<" + an 11-character
// signed priority + ">" + "Mmm dd hh:mm:ss " + "255.255.255.255 " + a
// 32-character tag + ":" is 78 bytes; with a full body 1027. The datagram
// buffer also holds the body's terminating NUL, which is not sent.
constexpr size_t SYSLOG_HEADER_BYTES = 1 + 11 + 1 + 16 + 16 + SYSLOG_TAG_CHARACTERS + 1;
constexpr size_t SYSLOG_DATAGRAM_BYTES = SYSLOG_HEADER_BYTES + SYSLOG_BODY_BYTES;
constexpr const char* SYSLOG_DEFAULT_TEMPLATE = "$DC $TC,$SO,$NI,$NL,$NG,$N1,$N2,$SS,$ST\n";

struct SyslogChannel {
  int32_t facility;          // TAuditSyslogFacility; fixed after Init
  sockaddr_in targetAddress;  // the syslog host, port 514; fixed after Init
  sockaddr_in localAddress;   // any address, port 0
  int socket;                 // -1 when there is none; fixed after Init
  char language[3];           // TAuditLanguage; fixed after Init
  LogSchema* schema;          // shared per language; read-only after Init
};

// The clock of the header; tests replace it (it is never exported).
extern time_t (*SyslogClock)();
// The send step: sendto on the channel's socket; tests replace it.
extern ssize_t (*SyslogSend)(int socket, const void* bytes, size_t length, const sockaddr_in* target);

int SyslogInit(DriverInitBlock* block);
int SyslogProcessEvent(const EventRecord* event, SyslogChannel* channel);
int SyslogShutdown(SyslogChannel* channel);

// Reads the channel object's settings and opens the channel's socket; 0 on
// any failure, with no socket left open.
int SyslogReadConfiguration(DXBContextRec* directory, SyslogChannel* channel, const char* channelDN);

// Appends length bytes of text to the body (SYSLOG_BODY_BYTES, *used of them
// filled, always NUL-terminated): 1 when they fitted whole, 0 when only what
// fits was taken and the body is full.
int SyslogBuildBody(char* body, const char* text, size_t length, size_t* used);

// The priority of a severity and a facility, computed modulo 2^32 and read as
// a signed 32-bit number (what the header writes whatever the values).
int32_t SyslogPriority(uint32_t severity, int32_t facility);

// The whole datagram of an event at time `now` into datagram
// (SYSLOG_DATAGRAM_BYTES); its length.
size_t SyslogBuildDatagram(const EventRecord* event, const SyslogChannel* channel, time_t now,
                           char* datagram);
