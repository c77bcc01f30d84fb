// The log-schema table: for one language, the message text (a BodyTemplate)
// of each event ID of the logging applications.
//
// Schema authors write LogSchemaLines in .lsc files; tesscfg stores them one
// directory value per line in TAuditAppSchema<language> of the application
// objects; the file and syslog drivers read them at channel Init into a
// LogSchema and look up the text of every event they deliver.
//
// Line grammar (one line, without its line end):
//  - empty, or beginning with white space, "#" or ";": adds nothing;
//  - 18 or more commas in the line (quoted or not) make the long form: 18
//    fields, then the text; fewer make the short form: 12 fields, then the
//    text, and the ID must be above 0xFFFF;
//  - the ID is the hexadecimal number at the start (standard conversion,
//    "0x" accepted); 0 rejects the line;
//  - a field ends at the first comma outside double quotes (a double quote
//    toggles quoting, backslash + double quote is an ordinary character);
//    a line that ends before a field's comma is rejected;
//  - the text is unescaped: \n \r \t \" \\ give one character, other double
//    quotes are dropped, any other backslash stays.
//
// A table is filled at channel Init (tessald's main thread) and only searched
// afterwards, from any number of threads at once, without a lock.
#pragma once

#include <stdint.h>

struct DXBContextRec;
struct DXBValueStruct;

struct LogSchemaEntry {
  uint32_t EventID;
  char* Text;  // owned by the entry
};

struct LogSchema {
  LogSchemaEntry* Entries;  // NULL until the first entry
  uint32_t Count;
  uint32_t Capacity;  // grows by LOG_SCHEMA_GROWTH entries
};

constexpr uint32_t LOG_SCHEMA_GROWTH = 100;
constexpr int LOG_SCHEMA_LINE_BYTES = 1024;  // lines of a schema file, with the NUL

LogSchema* TAuditCreateLogSchema();
void TAuditDestroyLogSchema(LogSchema* schema);

// Parses line in place (a NUL is written at every comma that ends a field);
// 1 when an entry was added, 0 when skipped or rejected, for a NULL schema or
// when memory is short (the table keeps its entries then).
int TAuditParseSchemaLine(LogSchema* schema, char* line);
// The unescaped text (new, freed with free), or NULL when memory is short.
char* TAuditUnescapeText(const char* text);
int TAuditCompareEventIDs(const void* a, const void* b);
// Sorts by unsigned event ID after a bulk load.
void TAuditSortLogSchema(LogSchema* schema);

// Parses every value of the list in place, then sorts; 0 for NULL arguments.
int TAuditAddSchemaFromValueStruct(LogSchema* schema, DXBValueStruct* values);
// Reads a schema file line by line (1023 characters at most per line; the
// line feed and the last carriage return removed), then sorts; 0 for NULL
// arguments or a file that cannot be opened.
int TAuditReadSchemaFile(LogSchema* schema, const char* path);
// An empty table gets the entry {1, ""}, so every searched table has one.
void TAuditVerifySchema(LogSchema* schema);
// The text of the entry with this ID (the last of several in sorted order),
// or NULL. Binary search; no allocation.
const char* TAuditFindEventSchema(const LogSchema* schema, uint32_t id);

// The table of one language, shared by every channel of the library with the
// same two language characters: the first such channel creates it and loads
// it from every application object of applicationDNs (TAuditAppSchema +
// language, else TAuditAppSchemaEn), the others take it, and the last
// release destroys it. NULL when the table cannot be allocated. Called only
// from Init and Shutdown.
LogSchema* TAuditAcquireLanguageSchema(DXBContextRec* directory,
                                       const DXBValueStruct* applicationDNs,
                                       const char* language);
void TAuditReleaseLanguageSchema(LogSchema* schema);
