// tessald's numbered message table: every console line the server prints is
// one of these texts, printed through OSLError or OSLDebug with the title
// "Tessal Audit". The numbers are stable; numbers without a text print "".
#pragma once

#include <stdint.h>

constexpr const char* TAUDIT_TITLE = "Tessal Audit";
constexpr int SERVER_MESSAGE_COUNT = 65;

// Entries 0 to 24 hold the status console's labels (the console prints its
// own copies). The rest, by number:
enum ServerMessageId : int {
  MSG_DXB_AUTH_FAILED = 25,           // "Could not authenticate to DXB; aborting."
  MSG_BAD_CERTIFICATE = 26,           // "Invalid Certificate or PrivateKey specified; aborting."
  MSG_EXTERNAL_CERTIFICATE = 27,      // "Secure Mode: Using external certificate"
  MSG_INTERNAL_CERTIFICATE = 28,      // "Logging Mode: Using internal certificate"
  MSG_NO_APPLICATIONS = 29,           // "Could not initialize application subsystem; aborting."
  MSG_NO_DRIVERS = 30,                // "Could not initialize driver subsystem; aborting."
  MSG_NO_NOTIFICATION = 31,           // "Could not initialize notification subsystem; aborting."
  MSG_NO_LOGGING = 32,                // "Could not initialize logging subsystem; aborting."
  MSG_NO_MONITORING = 33,             // "Could not initialize monitoring subsystem; aborting."
  MSG_NO_MEMORY = 35,                 // "Not enough memory; aborting."
  MSG_KEY_CHECK_FAILED = 36,          // "Private key check failed."
  MSG_NO_PRIVATE_KEY = 37,            // "Could not load private key."
  MSG_NO_PUBLIC_KEY = 38,             // "Could not load public key."
  MSG_NO_SSL_CONTEXT = 39,            // "Could not generate SSL context."
  MSG_DRIVER_FAILED = 44,             // "Event could not be logged; driver failed. ..."
  MSG_DROPPING_EVENTS = 45,           // "Tessal Audit unload request received. ..."
  MSG_CLOSING_SERVER_SOCKETS = 49,    // "Closing server sockets."
  MSG_CLOSING_CLIENT_SOCKETS = 50,    // "Closing %d client sockets."
  MSG_WAITING_FOR_EVENTS = 51,        // "Waiting to process remaining %d events."
  MSG_SHUTTING_DOWN_DRIVERS = 52,     // "Shutting down log drivers."
  MSG_SHUTTING_DOWN_MONITORS = 53,    // "Shutting down event monitors."
  MSG_SHUTTING_DOWN_NOTIFICATION = 54,  // "Shutting down event notification handlers."
  MSG_SHUTTING_DOWN_APPLICATIONS = 55,  // "Shutting down application handlers."
  MSG_WAITING_FOR_THREADS = 56,       // "Waiting for remaining threads to terminate."
  MSG_SHUTDOWN_COMPLETE = 57,         // "Shutdown complete."
  MSG_NO_DXB_HANDLE = 58,             // "Could not retrieve DXB handle."
  MSG_NO_DXB_STRUCTURE = 59,          // "Could not retrieve DXB structure."
  MSG_NO_LOGGING_SERVER_ATTR = 60,    // ... from host object "%s".
  MSG_NO_IDENTIFIER_ATTR = 61,        // ... from log server object "%s".
  MSG_SERVER_DISABLED = 63,           // "Server "%s" has been marked disabled."
  // Our own: a store that cannot be opened ends the start-up with this line
  // (the store and the library's error) instead of without a word.
  MSG_NO_DIRECTORY_STORE = 64,        // "Could not open the directory store "%s" (directory error %d); aborting."
};

// The text of message `number` (a printf format for the entries that take an
// argument); "" for a number without a text or outside the table.
const char* ServerMessage(int number);

// Print message `number`, formatted with the arguments, as one console line
// with the server's title. Return what OSLError / OSLDebug return.
int ServerError(int number, ...);
int ServerDebug(int number, ...);
