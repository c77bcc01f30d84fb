// The database channel driver chvora: stores every event it is given as one
// row of its channel's table through the SQL call layer (platform/oci), over
// one session per channel. Init opens the session, checks or creates the
// table and prepares the INSERT; ProcessEvent binds the 24 values of the
// event and inserts them with a commit, reconnecting once when that fails.
//
// The code is a static library (chvora_core) so that the unit tests can
// reach its parts; chvora.so adds only the three exported entry points.
//
// Locks: DriverObjectsLock (the frame) before a channel's own lock. A
// channel's lock guards its handles: ProcessEvent holds it from the first
// bind to its result, the reconnect included. Init and Shutdown run on
// tessald's main thread.
#pragma once

#include <stddef.h>

#include <atomic>
#include <mutex>
#include <string_view>

#include "oci.h"
#include "taudit/driverabi.h"
#include "taudit/scrambled.h"

constexpr const char* ORA_TITLE = "Tessal Audit Oracle";
constexpr int ORA_COLUMNS = 24;
constexpr size_t ORA_TEXT_BYTES = 256;  // configured texts: at most 255 characters
// Table names: a plain identifier, optionally with its schema, each part at
// most this long so that the part with "_old" still fits the server's 63-byte
// identifiers.
constexpr size_t ORA_TABLE_PART_MAX = 59;
// The texts of an event go to the table cut to this many bytes (VARCHAR2(255)
// holds them whether it counts bytes or characters).
constexpr size_t ORA_COLUMN_TEXT_MAX = 255;
// A record carries at most EVENT_PAYLOAD_BYTES of signature; its Base64 and NUL.
constexpr size_t ORA_SIGNATURE_TEXT_BYTES = B64EncodedLength(EVENT_PAYLOAD_BYTES) + 1;
static_assert(ORA_SIGNATURE_TEXT_BYTES == 6729);

struct OracleChannel {
  OCIEnv* environment;
  OCIError* error;
  OCISvcCtx* service;
  OCIStmt* statement;  // the prepared INSERT after Init
  OCIServer* server;
  OCISession* session;
  OCIBind* binds[ORA_COLUMNS];  // one per INSERT placeholder, reused by every event
  char user[ORA_TEXT_BYTES];
  char password[ORA_TEXT_BYTES];  // clear text; wiped at Shutdown
  char connect[ORA_TEXT_BYTES];
  char table[ORA_TEXT_BYTES];
  std::mutex lock;  // serialises ProcessEvent calls of the channel
};

// Module globals: the defaults copied into each instance before the directory
// is read. OracleUser and OraclePassword come from the settings
// TAUDIT_ORA_DEFAULT_USER ("root") and TAUDIT_ORA_DEFAULT_PASSWORD (empty),
// read at every Init.
extern char OracleUser[ORA_TEXT_BYTES];
extern char OraclePassword[ORA_TEXT_BYTES];
extern char OracleDatabase[ORA_TEXT_BYTES];
extern char OracleTable[ORA_TEXT_BYTES];
extern const char* sql_querySessionID;
extern const char* sql_renameTable;
extern const char* sql_createTable;
extern const char* sql_insert;
extern std::atomic<int> ORASQLExpireMonitorRunning;

int ORAInit(DriverInitBlock* block);
int ORAProcessEvent(const EventRecord* event, OracleChannel* channel);
int ORAShutdown(OracleChannel* channel);

// Fills the configuration fields from the channel object; 0 when no value
// list can be made, a value is longer than 255 characters or the table name
// is not a plain identifier.
int ORAReadConfiguration(DXBContextRec* directory, OracleChannel* channel, const char* channelDN);
// A plain identifier, optionally schema-qualified: letters, digits, "_" and
// "$", each part starting with a letter and at most ORA_TABLE_PART_MAX long.
bool ORAValidTableName(std::string_view name);
// Init's session steps 1 to 15 and the describe of the INSERT, on a channel
// whose configuration fields are filled; 0 with the step's message printed
// and its text in ErrorText.
int ORAOpenSession(OracleChannel* channel, DriverInitBlock* block);
// The table steps; 1 when the CREATE TABLE succeeded.
int ORACreateTable(OracleChannel* channel, DriverInitBlock* block);
void* ORASQLExpireMonitor(void*);

// The text as it goes to a column: every byte that is not part of a valid
// UTF-8 sequence becomes U+FFFD, and the result is cut at a character
// boundary to at most ORA_COLUMN_TEXT_MAX bytes; written with its NUL into
// out (ORA_COLUMN_TEXT_MAX + 1 bytes). Returns the length.
size_t ORAColumnText(std::string_view text, char (&out)[ORA_COLUMN_TEXT_MAX + 1]);
