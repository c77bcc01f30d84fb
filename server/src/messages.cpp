// The message table and the two printers that format its entries.
#include "messages.h"

#include <stdarg.h>
#include <stdio.h>

#include "taudit/osl.h"

namespace {

const char* const kMessages[] = {
    // 0-24: the status console's labels.
    "Brennick Tessal Audit Console", "Status", "Events", "received :", "queued :", "stored :",
    "notified :", "monitors :", "per/s", "Counters", "connections :", "drivers :", "channels :",
    "Memory", "allocated :", "allowed :", "blocks", "Uptime          :", "Linux", "", "", "", "", "",
    "",
    // 25-
    "Could not authenticate to DXB; aborting.",
    "Invalid Certificate or PrivateKey specified; aborting.",
    "Secure Mode: Using external certificate",
    "Logging Mode: Using internal certificate",
    "Could not initialize application subsystem; aborting.",
    "Could not initialize driver subsystem; aborting.",
    "Could not initialize notification subsystem; aborting.",
    "Could not initialize logging subsystem; aborting.",
    "Could not initialize monitoring subsystem; aborting.",
    "",  // 34
    "Not enough memory; aborting.",
    "Private key check failed.",
    "Could not load private key.",
    "Could not load public key.",
    "Could not generate SSL context.",
    "", "", "", "",  // 40-43
    "Event could not be logged; driver failed. Waiting for driver to recover.",
    "Tessal Audit unload request received. Dropping all pending events due to driver failure.",
    "", "", "",  // 46-48
    "Closing server sockets.",
    "Closing %d client sockets.",
    "Waiting to process remaining %d events.",
    "Shutting down log drivers.",
    "Shutting down event monitors.",
    "Shutting down event notification handlers.",
    "Shutting down application handlers.",
    "Waiting for remaining threads to terminate.",
    "Shutdown complete.",
    "Could not retrieve DXB handle.",
    "Could not retrieve DXB structure.",
    "Could not read \"TAuditLoggingServer\" attribute from host object \"%s\".",
    "Could not read \"TAuditIdentifier\" attribute from log server object \"%s\".",
    "",  // 62
    "Server \"%s\" has been marked disabled.",
    "Could not open the directory store \"%s\" (directory error %d); aborting.",
};
static_assert(sizeof kMessages / sizeof kMessages[0] == SERVER_MESSAGE_COUNT);

// Console lines are short; a longer argument is cut rather than overrun.
int Print(bool error, int number, va_list args) {
  char line[2048];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  vsnprintf(line, sizeof line, ServerMessage(number), args);
#pragma GCC diagnostic pop
  return error ? OSLError(TAUDIT_TITLE, "%s", line) : OSLDebug(TAUDIT_TITLE, "%s", line);
}

}  // namespace

const char* ServerMessage(int number) {
  if (number < 0 || number >= SERVER_MESSAGE_COUNT) return "";
  return kMessages[number];
}

int ServerError(int number, ...) {
  va_list args;
  va_start(args, number);
  int result = Print(true, number, args);
  va_end(args);
  return result;
}

int ServerDebug(int number, ...) {
  va_list args;
  va_start(args, number);
  int result = Print(false, number, args);
  va_end(args);
  return result;
}
