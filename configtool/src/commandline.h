// tesscfg's command line: the two unattended commands ("-silent", "-lsc"),
// the commands run after the administrator's login, the usage text and the
// exit status.
//
// Exit status: 0 only when the requested work succeeded; 255 when anything
// of it failed (a refused login, a refused or cancelled removal, a failed
// directory write, an unreadable log-schema directory, a value too long for
// its field).
//
// Settings read here and in login.h:
//   TAUDIT_ADMIN_PASSWORD  the administrator's password when "-p:" is not given
//                          (else one line of standard input)
//   TAUDIT_MYSQL_PASSWORD  the MySQL channel's password when "-mp:" is not given
// The server secret's path is TAUDIT_SERVER_SECRET (taudit/serverpassword.h);
// the directory's store is TAUDIT_DXB_STORE (dxb.h).
#pragma once

#include <stdio.h>

constexpr int EXIT_STATUS_FAILED = 255;

// The whole program; returns the exit status.
int TessCfgMain(int argc, char** argv);

// DXBInit, the directory server's object and tree name, and the names the
// tool derives from them; false (with a message) when the directory cannot
// be opened or names no server.
bool OpenDirectory();

// "-silent": 1 when the extension and configuration ran, else 0.
int SilentInstall(int argc, char** argv);

// 1 when TAuditLoggingServer of the server object has a value.
int IsServerConfigured(const char* serverObject);

// The usage text.
void PrintUsage(FILE* out);
