// tesscfg's numbered message table: every text the tool shows or prints comes
// from here by number, so the screens, the silent mode and the console lines
// of the log-schema installation say the same thing.
#pragma once

constexpr int MESSAGE_COUNT = 90;

// The entries the tool uses, by number.
enum Message : int {
  MSG_MENU_ADD_SCHEMA = 4,
  MSG_MENU_REMOVE_SCHEMA = 5,
  MSG_MENU_CONFIGURE_SERVER = 6,
  MSG_MENU_EXIT = 7,
  MSG_LOGIN_TITLE = 10,
  MSG_LOGIN_RETRY = 13,
  MSG_CREATE_SERVER_TITLE = 14,
  MSG_USER_MISSING = 15,
  MSG_APPLICATION_MISSING = 17,
  MSG_LSC_FILE_MISSING = 18,
  MSG_AUTHENTICATION_FAILED = 20,
  MSG_DXB_OUT_OF_DATE = 21,
  MSG_APPLICATION_NOT_CREATED = 22,
  MSG_LSC_OPEN_FAILED = 23,
  MSG_LSC_HEADER_INVALID = 24,
  MSG_SERVER_NAME_REQUIRED = 27,
  MSG_SERVER_ALREADY_CONFIGURED = 28,
  MSG_CONFIRM_REMOVAL = 29,
  MSG_DEFINING_ATTRIBUTES = 42,
  MSG_CREATED = 43,
  MSG_NOT_CREATED = 44,
  MSG_DEFINING_CLASSES = 45,
  MSG_DEFINED = 46,
  MSG_ALREADY_DEFINED = 47,
  MSG_DEFINITION_FAILED = 48,
  MSG_ADDING_OPTIONAL_ATTRIBUTES = 49,
  MSG_ADDED = 50,
  MSG_ALREADY_ADDED = 51,
  MSG_NOT_ADDED = 52,
  MSG_ADDING_SYSTEM_ATTRIBUTES = 54,
  MSG_REMOVING_OBSOLETE_CLASSES = 56,
  MSG_REMOVING_OBSOLETE_ATTRIBUTES = 57,
  MSG_REMOVING_CLASSES = 58,
  MSG_REMOVING_ATTRIBUTES = 59,
  MSG_SCHEMA_REMOVED = 60,
  MSG_CREATING_LINKS = 62,
  MSG_LINKS_CREATED = 63,
  MSG_LINKS_NOT_CREATED = 64,
  MSG_SERVER_LINK_CREATED = 65,
  MSG_SERVER_LINK_NOT_CREATED = 66,
  MSG_LOG_SERVERNAME = 70,
  MSG_ADMINISTRATOR_NAME = 83,
  MSG_PASSWORD = 84,
  MSG_AUTHENTICATED = 86,
  MSG_FOREIGN_LOGGING_SERVICES = 89,
};

// The text of entry `number` ("" for the unused entries and for numbers
// outside the table). The texts are constants; "\n" in them is a line break.
const char* MessageText(int number);

// The title of tesscfg's console lines (OSLError, OSLDebug).
constexpr const char* TESSCFG_TITLE = "Tess Cfg";
