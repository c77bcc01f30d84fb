// The texts of tesscfg's message table. Entries no screen shows stay empty.
#include "messages.h"

namespace {

const char* const MessageTable[] = {
    /*  0 */ "", "", "", "",
    /*  4 */ "Add Schema Extensions",
    /*  5 */ "Remove Schema Extensions",
    /*  6 */ "Configure This Server",
    /*  7 */ "Exit TessCfg",
    /*  8 */ "", "",
    /* 10 */ "Log in as the administrator",
    /* 11 */ "", "",
    /* 13 */ "Login failed, try again?",
    /* 14 */ "Create Logging Server",
    /* 15 */ "The user name parameter is missing.",
    /* 16 */ "",
    /* 17 */ "The application name parameter is missing.",
    /* 18 */ "The .LSC file name parameter is missing.",
    /* 19 */ "",
    /* 20 */ "Authentication failed.",
    /* 21 */ "The version of the DXB library you are using is out of date.",
    /* 22 */ "Failed to create the application object.",
    /* 23 */ "Failed to open .LSC file.",
    /* 24 */ "The first line in the .LSC file is invalid. It should have the following format: "
             "#^Application Name^Application ID^Application Identifier^Language\n"
             "Example: #^Pellan Instrumentation^000A^PellanInst^EN",
    /* 25 */ "", "",
    /* 27 */ "You MUST supply a 'Logging Server' name!",
    /* 28 */ "This server is already configured.\nPlease use Webtrellis or Admport to change it's\n"
             "configuration.Installation will continue normally.",
    /* 29 */ "In order to remove the schema, all configured Logging\nServers need to be removed.\n"
             "The process cannot be reversed!",
    /* 30 */ "", "", "", "", "", "", "", "", "", "", "", "",
    /* 42 */ "Defining Tessal Audit Attributes",
    /* 43 */ " created",
    /* 44 */ " not created",
    /* 45 */ "Defining Tessal Audit Classes",
    /* 46 */ " defined",
    /* 47 */ " already defined",
    /* 48 */ " definition failed",
    /* 49 */ "Adding optional attributes to Tessal Audit object classes",
    /* 50 */ " added",
    /* 51 */ " already added",
    /* 52 */ " not added",
    /* 53 */ "",
    /* 54 */ "Adding system attributes to Tessal Audit Object Classes",
    /* 55 */ "",
    /* 56 */ "Removing obsolete Tessal Audit Object Classes",
    /* 57 */ "Removing obsolete Tessal Audit Attributes",
    /* 58 */ "Removing Tessal Audit Object Classes",
    /* 59 */ "Removing Tessal Audit Attributes",
    /* 60 */ "Tessal Audit Schema extensions removed",
    /* 61 */ "",
    /* 62 */ "Creating links between objects",
    /* 63 */ "Links between objects created",
    /* 64 */ "Links between objects not created",
    /* 65 */ "Links to ZCP Server created",
    /* 66 */ "Links to ZCP Server not created",
    /* 67 */ "", "", "",
    /* 70 */ "Log Servername:",
    /* 71 */ "", "", "", "", "", "", "", "", "", "", "", "",
    /* 83 */ "Administrator name:",
    /* 84 */ "Password:",
    /* 85 */ "",
    /* 86 */ "Authenticated to Quillon",
    /* 87 */ "", "",
    /* 89 */ "Cannot install Tessal Audit since there is already an object called 'Logging Services'. "
             "Quillon Configuration will not be completed. Please re-install after removing or renaming "
             "your 'Logging Services' object or container.",
};

static_assert(sizeof MessageTable / sizeof MessageTable[0] == MESSAGE_COUNT,
              "the message table has MESSAGE_COUNT entries");

}  // namespace

const char* MessageText(int number) {
  if (number < 0 || number >= MESSAGE_COUNT) return "";
  return MessageTable[number];
}
