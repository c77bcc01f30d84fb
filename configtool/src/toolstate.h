// The state of one tesscfg run: the administrator's directory context, the
// names the tool derives from the directory server's own object, and the
// switches the command line sets. One instance, process-wide; the tool has a
// single thread, so nothing here needs a lock.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

#include "dxb.h"

class ConfigDisplay;

// Texts the tool keeps: names and passwords of at most 256 characters, the
// log-schema directory and file paths of at most 4095.
constexpr size_t TOOL_NAME_CHARS = 256;
constexpr size_t TOOL_PATH_CHARS = 4095;
constexpr size_t LOGGING_SERVER_NAME_CHARS = 63;  // the server-name form's field

constexpr const char* DEFAULT_LOG_SCHEMA_DIRECTORY = "/opt/brennick/taudit/logschema";
constexpr const char* LOGGING_SERVICES = "Logging Services";
constexpr const char* APPLICATIONS_CONTAINER = "Logging Services\\Applications";

enum class ConfigLayout {
  Default,  // "Logging Services" with Channels, Notifications and Applications
  Custom,   // the three containers under the logging-server object
};

// One switch per optional channel.
struct ChannelSwitches {
  bool MySQL = true;
  bool SMTP = true;
  bool Oracle = false;
  bool SNMP = false;
  bool Java = false;
  bool Syslog = false;
  bool CVR = false;
};

struct MySQLSettings {
  std::string Host, User, Password, Database, Table;
};

struct ToolState {
  DXBContext Directory = nullptr;  // the administrator's login; none until it succeeds

  std::string ServerObjectName;       // absolute, e.g. \T1\ORG\SRV1
  std::string TreeName;               // T1
  std::string TreeNameWithBackslash;  // \T1
  std::string LoggingServerName;      // short name, e.g. Srv1 Logging Server
  std::string ServerContext;          // ORG for \T1\ORG\SRV1; ORG\UNIT one level deeper

  std::string AdministratorName;  // as typed (dotted)
  std::string AdministratorDN;    // its directory form

  bool Silent = false;
  bool Stop = false;  // the main menu is not run
  ConfigLayout Layout = ConfigLayout::Default;
  ChannelSwitches Channels;
  MySQLSettings MySQL;
  std::string CustomContainer;  // "-c:" in directory form
  std::string LogSchemaDirectory = DEFAULT_LOG_SCHEMA_DIRECTORY;

  ConfigDisplay* Display = nullptr;
  // Requested work that failed in this run; any makes the exit status 255.
  unsigned Failures = 0;
};

extern ToolState Tool;

// Back to the state of a fresh run, with `display` (not owned). The MySQL
// password is wiped first.
void ResetToolState(ConfigDisplay* display);

// Counts a failure of requested work and tells the display.
void NoteFailure(std::string_view text);
// "<what> (directory error <code>)" for NoteFailure.
std::string DirectoryFailure(std::string_view what, int code);

// Wipes a secret's bytes before the text is emptied.
void WipeText(std::string& text);
