// The channel-driver host: loads each enabled channel object's driver
// library (once per library), binds its three entry points, calls Init with a
// DriverInitBlock, keeps a ChannelRecord per channel and selects the logging
// channel. Everything here is built in the main thread before any worker
// thread runs and is read without locks afterwards; FreeNotificationConfig
// tears it down once, after the workers no longer call into drivers.
//
// TAuditDriverName must be a plain file name inside DriverDir: a name with
// "/" or ".." is refused (event 0x10007, value1 DRIVER_LOAD_BAD_NAME), so
// directory data can never make the server load a library from elsewhere.
//
// Event 0x10007 reason codes (value1):
//   -1 no TAuditDriverName            -5 ProcessEvent entry point missing
//   -2 no memory for the record       -6 Init returned 0 (data: its ErrorText)
//   -3 Init entry point missing       -7 the name has "/" or ".." (text2 the name)
//   -4 Shutdown entry point missing   -8 the loader refused the library for a
//   a positive number: the system error  reason without a system error number
//      number (errno) of opening it      (a bad file, a missing dependency)
// For the open failures text1 is the path, text2 the name, and the loader's
// own text is the event's data.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "taudit/driverabi.h"

constexpr int DRIVER_LOAD_NO_NAME = -1;
constexpr int DRIVER_LOAD_NO_MEMORY = -2;
constexpr int DRIVER_LOAD_NO_INIT = -3;
constexpr int DRIVER_LOAD_NO_SHUTDOWN = -4;
constexpr int DRIVER_LOAD_NO_PROCESS_EVENT = -5;
constexpr int DRIVER_LOAD_INIT_FAILED = -6;
constexpr int DRIVER_LOAD_BAD_NAME = -7;
constexpr int DRIVER_LOAD_LOADER_ERROR = -8;

constexpr uint32_t CHANNEL_DN_CHARS = 256;
constexpr uint32_t DRIVER_NAME_CHARS = 255;
constexpr uint32_t DRIVER_DIR_CHARS = 4095;
// A normalised library file name: the configured name plus at most ".so".
constexpr size_t DRIVER_LIBRARY_NAME_BYTES = DRIVER_NAME_CHARS + 4;

struct ChannelRecord {
  char DN[CHANNEL_DN_CHARS + 1];  // the channel object's name
  char BaseName[DRIVER_LIBRARY_NAME_BYTES];  // the library file name without ".so", upper case
  int OwnsLibrary;  // 1 when this record opened Library (and closes it)
  DriverInitEntry InitEntry;
  DriverShutdownEntry ShutdownEntry;
  DriverProcessEventEntry ProcessEventEntry;
  void* Library;  // from dlopen
  void* DriverHandle;
  uint32_t Capabilities;
  ChannelRecord* Next;   // next record of ChannelList
  uint32_t MaxDataSize;  // the driver's MaxDataSize with Capabilities bit 0, else 3072
};

// The driver directory (TAuditDriverDirectory), written by the configuration
// reading before LoadNotificationConfig; default "/opt/brennick/taudit".
extern char DriverDir[DRIVER_DIR_CHARS + 1];

// Built by the main thread at start-up, read-only afterwards.
extern ChannelRecord* ChannelList;     // loaded channels in load order
extern ChannelRecord* LoggingChannel;  // the channel that stores every event
extern uint32_t LoadedChannels;        // successful Init calls (status console)
extern uint32_t LoadedDrivers;         // libraries opened (status console)

// The driver name normalised to a library file name: a name of more than
// four characters that ends in ".so" (any case) is taken; else a last part
// that begins with ".PVX" (any case) is replaced by ".so" and the whole name
// lower-cased; else ".so" is appended; repeated until taken. The configured
// name counts at most DRIVER_NAME_CHARS characters; the result fits
// DRIVER_LIBRARY_NAME_BYTES (it is cut to `outBytes` - 1 characters).
void NormaliseDriverName(const char* configured, char* out, size_t outBytes);

// The notification configuration. Channel part: the channel
// containers named by TAuditChannelContainers of the logging-server object,
// else the TAuditChannelContainer objects in "Logging Services", else those
// in the logging-server object; every enabled object in an enabled container
// is loaded and appended to ChannelList. Raises 0x1000E per container and
// 0x10006 per object (component "Tessal Audit\Configuration"). Then the
// filters (filters.h) and heartbeats (heartbeats.h) of the filter containers.
// `directory`
// is the server's logged-in context, `applicationDNs` the application name
// list handed to every driver. Returns 1 in every case.
int LoadNotificationConfig(DXBContextRec* directory, const char* loggingServerDN,
                           const DXBValueStruct* applicationDNs);

// Loads the channel object `dn`: its TAuditDriverName (no value: 0x10007
// with -1) and first TAuditDriverArguments value, then LoadChannelDriver.
ChannelRecord* LoadChannel(const char* dn, DXBContextRec* directory,
                           const DXBValueStruct* applicationDNs);

// Selects the channel named by TAuditChannel of the logging-server object:
// 1 and event 0x10008 when it is loaded; 0 without a value, or with event
// 0x10009 when no loaded channel has that name.
int SelectLoggingChannel(DXBContextRec* directory, const char* loggingServerDN);

// Loads one channel from its settings (the driver name and arguments as the
// channel object gives them), raising 0x10007 for every failure. The record
// is not appended to ChannelList. Returns the record or NULL.
ChannelRecord* LoadChannelDriver(const char* dn, const char* driverName, const char* arguments,
                                 DXBContextRec* directory, const DXBValueStruct* applicationDNs);

// Raises 0x10007 with the reason code, text1 `path`, text2 `name` and, when
// given, `data` as a text (NULL parts are absent).
void ChannelNotLoaded(int code, const char* path, const char* name, const char* data = nullptr);

// Appends a loaded record to ChannelList.
void AppendChannel(ChannelRecord* record);

// The allocator of ChannelRecords (calloc semantics); NULL restores calloc.
// For tests that make it fail.
void SetChannelRecordAllocator(void* (*allocate)(size_t count, size_t bytes));

// The first record of ChannelList whose DN, without regard to case, is the
// whole of `name` or its last component(s): `name` ends with "\" + DN.
ChannelRecord* FindChannelByDN(const char* name);

// Shuts every channel down (in load order), then closes each library once
// and frees the records; the logging channel is cleared; then frees the
// filters and the heartbeats (stopping the heartbeat thread first). Returns 1.
int FreeNotificationConfig();
