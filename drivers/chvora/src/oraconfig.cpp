// Reading a database channel's settings from its channel object.
#include <string.h>

#include "chvora.h"
#include "dxb.h"
#include "taudit/drivervalues.h"
#include "taudit/osl.h"
#include "taudit/scrambled.h"

namespace {

bool Letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// A value that fits its field; a cut one would name another account,
// database or table, so it is refused.
bool Fits(const char* value) { return strlen(value) < ORA_TEXT_BYTES; }

}  // namespace

bool ORAValidTableName(std::string_view name) {
  if (name.empty() || name.size() >= ORA_TEXT_BYTES) return false;
  int parts = 0;
  size_t at = 0;
  while (true) {
    size_t end = name.find('.', at);
    std::string_view part = name.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (part.empty() || part.size() > ORA_TABLE_PART_MAX || !Letter(part[0]) || ++parts > 2) return false;
    for (char c : part)
      if (!Letter(c) && !Digit(c) && c != '_' && c != '$') return false;
    if (end == std::string_view::npos) return true;
    at = end + 1;
  }
}

int ORAReadConfiguration(DXBContextRec* directory, OracleChannel* c, const char* dn) {
  DriverValueList values(directory);
  if (values.list == nullptr) return 0;
  if (const char* user = values.First(dn, "TAuditSQLUser")) {
    if (!Fits(user)) return 0;
    OSLCopyText(c->user, user);
  }
  if (const char* stored = values.First(dn, "TAuditSQLPassword")) {
    if (!Fits(stored)) return 0;
    // Keyed with the user the step before left (the configured one, else the
    // default); a text UndoBase64 refuses leaves the password empty.
    if (UndoBase64(c->user, stored, c->password, sizeof c->password) == 0) c->password[0] = '\0';
  }
  if (const char* connect = values.First(dn, "TAuditSQLDatabase")) {
    if (!Fits(connect)) return 0;
    OSLCopyText(c->connect, connect);
  }
  if (const char* table = values.First(dn, "TAuditSQLTable")) {
    if (!Fits(table)) return 0;
    OSLCopyText(c->table, table);
  }
  // The name goes into the statements as text: only a plain identifier.
  return ORAValidTableName(c->table) ? 1 : 0;
}
