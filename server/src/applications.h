// The logging applications: the known event sources. Their names decide who
// may log in with a client certificate, their credentials check the
// challenge login, their object names go to every channel driver in the
// DriverInitBlock, and the log-schema query walks them in list order.
//
// Built once by the main thread at start-up, before the channels; read
// without locks by connection threads afterwards; freed at shutdown.
#pragma once

#include <stddef.h>

#include "taudit/driverabi.h"

constexpr size_t APPLICATION_NAME_CHARS = 255;
constexpr size_t APPLICATION_DN_CHARS = 4095;

struct ApplicationRecord {
  char Name[APPLICATION_NAME_CHARS + 1];         // first value of TAuditAppName
  char Credentials[APPLICATION_NAME_CHARS + 1];  // first value of TAuditCredentials, or empty
  char DN[APPLICATION_DN_CHARS + 1];             // the application object's name
  ApplicationRecord* Next;
};

extern ApplicationRecord* ApplicationList;  // load order
// The DN of every record, in list order, on the server's directory context;
// every DriverInitBlock points to it.
extern DXBValueStruct* ApplicationDNs;

// Reads every enabled application of the application containers, raising
// 0x10003, 0x10004 and 0x10005. Returns 1, or 0 when no value list can be made.
int LoadApplications();
// Fills ApplicationDNs. Returns 1, or 0 when the list cannot be made.
int BuildApplicationDNList();
// 1 when an application's Name equals `name` without regard to case.
int FindApplication(const char* name);
// 1 and a copy of the first matching application's Credentials (room for 256
// bytes) and, when `record` is given, the record; 0 and NULL otherwise.
int GetApplicationCredentials(const char* name, char credentials[APPLICATION_NAME_CHARS + 1],
                              const ApplicationRecord** record);
int FreeApplicationDNList();
int FreeApplications();
