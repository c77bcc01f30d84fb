// quilinst.h - the instrumentation plug-in's own declarations.
//
// quilinst.so is a module of the directory-server host (quillon.h): the host
// calls its entry points, and its EventHandler for every subscribed host
// event, which it turns into an audit event for tessald (libevpost). This
// header declares the module globals, which the module exports under their
// own names for the host to read, the configuration (config.cpp), the value
// formatting (format.cpp), the life cycle (module.cpp) and the translation
// entry point that EventHandler's frame calls (translate*.cpp).
//
// Globals that several threads read and write without a lock (the switches,
// the subscribed flags, TGid, TransactionID, NextTransaction) are accessed
// through RelaxedLoad and RelaxedStore only.
#pragma once

#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "evpost.h"
#include "quillon.h"

// ---- Module globals (exported) ------------------------------------------------

constexpr int PROGRAM_MESSAGE_COUNT = 45;
constexpr int SUBSCRIBED_EVENT_ROWS = 186;
constexpr int SWITCH_COUNT = 15;         // DSModifyEntry ... DSInlineEvents
constexpr int STAGED_SWITCH_COUNT = 14;  // all but DSInlineEvents
constexpr size_t EVENT_NAME_BYTES = 32;
constexpr size_t SLASH_DELIMS_UNITS = 9;

// Console lines of the module.
constexpr const char* QUILINST_TITLE = "Tessal Audit Quil Instrumentation";

// Indexes of programMesgTable.
enum ProgramMessage {
  MSG_MONITOR_READ_FAILED = 0,
  MSG_READ_FAILED = 1,
  MSG_USING_DEFAULTS = 2,
  MSG_CONNECT_FAILED = 3,
  MSG_REGISTER_FAILED = 4,
  MSG_USING_CREDENTIALS = 5,
  MSG_ADDRESS_ZQT = 6,  // 6 to 18: network address types
  MSG_ADDRESS_IP = 7,
  MSG_ADDRESS_SDLC = 8,
  MSG_ADDRESS_TOKEN_RING = 9,
  MSG_ADDRESS_OSI = 10,
  MSG_ADDRESS_APPLETALK = 11,
  MSG_ADDRESS_NETBEUI = 12,
  MSG_ADDRESS_SOCKADDR = 13,
  MSG_ADDRESS_UDP = 14,
  MSG_ADDRESS_TCP = 15,
  MSG_ADDRESS_UDP6 = 16,
  MSG_ADDRESS_TCP6 = 17,
  MSG_ADDRESS_INTERNAL = 18,
  MSG_ENTRY_ID = 19,
  MSG_ATTRIBUTE_ID = 20,
  MSG_PRIVILEGES = 21,
  MSG_ENTRY_BROWSE = 22,
  MSG_ENTRY_ADD = 23,
  MSG_ENTRY_DELETE = 24,
  MSG_ENTRY_RENAME = 25,
  MSG_VALUE = 26,
  MSG_ENTRY_INHERIT = 27,
  MSG_ATTRIBUTE_COMPARE = 28,
  MSG_ATTRIBUTE_READ = 29,
  MSG_ATTRIBUTE_WRITE = 30,
  MSG_ATTRIBUTE_SELF = 31,
  MSG_ATTRIBUTE_SUPERVISOR = 32,
  MSG_ATTRIBUTE_INHERIT = 33,
  MSG_ENTRY_SUPERVISOR = 34,
  MSG_VOLUME_ENTRY_ID = 35,
  MSG_PATH = 36,
  MSG_SECONDS = 37,
  MSG_REPLICA_NUMBER = 38,
  MSG_EVENT = 39,
  MSG_NAME_SPACE_TYPE = 40,
  MSG_COUNT = 41,
  MSG_UNKNOWN = 42,
  MSG_TRUE = 43,
  MSG_FALSE = 44,
};

// One row of SubscribedEvents. After registration Subscribed means that the
// row is registered with the host.
struct SubscribedEvent {
  int Subscribed;
  const char* Name;      // the TAuditInstrumentation value that selects it
  const char* Category;  // the value that selects it with its category
  int Type;              // host event type
};

// The monitor's staging record.
struct ConfigDataRecord {
  int RowCount;               // rows of Wanted (SUBSCRIBED_EVENT_ROWS once allocated)
  int* Wanted;                // one wanted flag per SubscribedEvents row, or NULL
  int Switches[STAGED_SWITCH_COUNT];  // staged copies, in the order of SwitchTable
};

extern "C" {
#define QUILINST_EXPORT TAUDIT_EXPORT

QUILINST_EXPORT extern int Exiting;
QUILINST_EXPORT extern int InEventHandler;
QUILINST_EXPORT extern int AllowUnload;
// The connection to tessald (LogOpen's handle), NULL when none. Exported as
// "LogHandle", which libevpost already names its handle type.
QUILINST_EXPORT extern LogHandle ModuleLogHandle __asm__("LogHandle");
QUILINST_EXPORT extern int LocalServerID;
QUILINST_EXPORT extern HCXContext ConfigContext;
QUILINST_EXPORT extern int ConfigMonitorRunning;
QUILINST_EXPORT extern const char* const* Msg;
QUILINST_EXPORT extern int RegisterPriority;

QUILINST_EXPORT extern int DSModifyEntry;
QUILINST_EXPORT extern int DSChangeACL;
QUILINST_EXPORT extern int DSEnableLogin;
QUILINST_EXPORT extern int DSDisableLogin;
QUILINST_EXPORT extern int DSDetectIntruder;
QUILINST_EXPORT extern int DSAddMember;
QUILINST_EXPORT extern int DSDeleteMember;
QUILINST_EXPORT extern int DSChgPass;
QUILINST_EXPORT extern int DSLoginFailed;
QUILINST_EXPORT extern int DSLogout;
QUILINST_EXPORT extern int DSChangeConnState;
QUILINST_EXPORT extern int DSAddValue;
QUILINST_EXPORT extern int DSDeleteValue;
QUILINST_EXPORT extern int DSNoReplicatedEvents;
QUILINST_EXPORT extern int DSInlineEvents;

QUILINST_EXPORT extern ConfigDataRecord ConfigData;
QUILINST_EXPORT extern SubscribedEvent SubscribedEvents[SUBSCRIBED_EVENT_ROWS + 1];
QUILINST_EXPORT extern int TransactionID;
QUILINST_EXPORT extern int NextTransaction;
QUILINST_EXPORT extern char16_t ServerDN[HCX_SERVER_NAME_UNITS];
QUILINST_EXPORT extern int ModuleHandle;
QUILINST_EXPORT extern const char16_t HCXSlashDelims[SLASH_DELIMS_UNITS];
QUILINST_EXPORT extern const char eventName[HVX_EVENT_TYPE_COUNT][EVENT_NAME_BYTES];
QUILINST_EXPORT extern const char* const programMesgTable[PROGRAM_MESSAGE_COUNT];

// Exported, kept at their initial values, used by nothing.
QUILINST_EXPORT extern int MainExited;
QUILINST_EXPORT extern int MessageCount;
QUILINST_EXPORT extern int MessageLanguage;
QUILINST_EXPORT extern int Codepage;
QUILINST_EXPORT extern int CountryID;
QUILINST_EXPORT extern const char16_t UniNoMapStr;
QUILINST_EXPORT extern const char LocalNoMapStr[2];
QUILINST_EXPORT extern const char16_t HCXDotDelims[SLASH_DELIMS_UNITS];
QUILINST_EXPORT extern sem_t ShutdownSemaphore;

// ---- Entry points (exported) ----------------------------------------------------

QUILINST_EXPORT int XHModuleInit(void* reserved1, void* reserved2);
QUILINST_EXPORT int ModuleMain(int argc, char** argv);
QUILINST_EXPORT int XHModuleExit(void);
QUILINST_EXPORT int DSInstShutdownSigHandler(int signalNumber);
QUILINST_EXPORT int RequestUnload(void);
QUILINST_EXPORT int EventHandler(uint32_t type, uint32_t size, const void* record, intptr_t extra);

// ---- Value formatting (exported, format.cpp) ----------------------------------------

constexpr size_t READABLE_VALUE_BYTES = 768;  // MakeValueReadable's out
constexpr size_t DATE_TIME_BYTES = 128;       // DateTime's out
constexpr size_t CONN_ADDRESS_TEXT_BYTES = 3 * CONN_ADDRESS_BYTES + 1;  // GetConnAddress's out

// One UTF-16 unit as UTF-8 into out (room for 3 bytes); the bytes written.
QUILINST_EXPORT int UTF8EncodeChar(char16_t unit, char* out);
// A NUL-terminated UTF-16 text as UTF-8 into out of `capacity` bytes, ending
// at the last whole character that fits with the NUL; the bytes written
// without the NUL. NULL text: the empty text (when capacity > 0), 0.
QUILINST_EXPORT int UTF8Encode(const char16_t* text, char* out, size_t capacity);
// A typed dotted name cleaned in place: CN=admin.O=org.T=TREE -> CN=admin.org.
QUILINST_EXPORT void CleanDN(char* text);
// "%x %X" of the local time of `seconds` into DATE_TIME_BYTES; returns 1.
QUILINST_EXPORT int DateTime(uint32_t seconds, char* out);
// The text of a connection's address into CONN_ADDRESS_TEXT_BYTES; 0 or the
// host's error (out then empty).
QUILINST_EXPORT int GetConnAddress(uint32_t connectionNumber, char* out);
// One value of `size` bytes in the form of `syntax` as text into
// READABLE_VALUE_BYTES: 1 when out holds it, 0 when the syntax has no
// readable form or the text would not fit.
QUILINST_EXPORT int MakeValueReadable(uint32_t syntax, const void* value, uint32_t size, char* out);
}

// ---- Inside the module ----------------------------------------------------------------

// Relaxed atomic access to the lock-free globals.
inline int RelaxedLoad(const int& value) {
  return std::atomic_ref<int>(const_cast<int&>(value)).load(std::memory_order_relaxed);
}
inline void RelaxedStore(int& value, int newValue) {
  std::atomic_ref<int>(value).store(newValue, std::memory_order_relaxed);
}


// Switches in the order of the switch table; SwitchTable[i] names
// *SwitchTable[i].Value. The first STAGED_SWITCH_COUNT are staged by the
// monitor.
struct SwitchEntry {
  const char* Name;
  int* Value;
};
extern const SwitchEntry SwitchTable[SWITCH_COUNT];

// config.cpp
int ReadConfiguration();
// Start-up step 5: subscribes the rows that the switches force on.
void SubscribeForcedRows();
// The monitor thread's function; ConfigMonitorRunning is already 1.
void* ConfigMonitor(void*);

// module.cpp: a console line from the message table.
void PrintMessage(int index, ...);

// translate*.cpp: the dispatch on the host event type and the rule of each
// type; called by EventHandler's frame between counting the call and
// uncounting it, never after shutdown began.
void TranslateEvent(uint32_t type, uint32_t size, const void* record, intptr_t extra);
