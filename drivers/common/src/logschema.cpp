// The log-schema line grammar and the sorted table (see logschema.h). The
// directory side (loading from application objects) is logschemadir.cpp.
#include "taudit/logschema.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "taudit/driveralloc.h"
#include "taudit/osl.h"

namespace {

constexpr int kLongFormCommas = 18;
constexpr int kLongFormFields = 18;
constexpr int kShortFormFields = 12;

bool IsLeadingBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int AddEntry(LogSchema* schema, uint32_t id, char* text) {
  if (schema->Count + 1 > schema->Capacity) {
    size_t capacity = size_t(schema->Capacity) + LOG_SCHEMA_GROWTH;
    void* grown = DriverReallocate(schema->Entries, capacity * sizeof(LogSchemaEntry));
    if (grown == nullptr) {
      free(text);
      return 0;
    }
    schema->Entries = static_cast<LogSchemaEntry*>(grown);
    schema->Capacity = uint32_t(capacity);
  }
  schema->Entries[schema->Count++] = LogSchemaEntry{id, text};
  return 1;
}

// Ends the field that begins at *cursor: NUL at its closing comma, *cursor
// after it. False when the line ends first.
bool EndField(char** cursor) {
  bool quoted = false;
  for (char* p = *cursor; *p != '\0'; ++p) {
    if (p[0] == '\\' && p[1] == '"') {
      ++p;
    } else if (*p == '"') {
      quoted = !quoted;
    } else if (*p == ',' && !quoted) {
      *p = '\0';
      *cursor = p + 1;
      return true;
    }
  }
  return false;
}

}  // namespace

LogSchema* TAuditCreateLogSchema() {
  LogSchema* schema = static_cast<LogSchema*>(DriverAllocate(sizeof(LogSchema)));
  if (schema != nullptr) *schema = LogSchema{nullptr, 0, 0};
  return schema;
}

void TAuditDestroyLogSchema(LogSchema* schema) {
  if (schema == nullptr) return;
  for (uint32_t i = 0; i < schema->Count; ++i) free(schema->Entries[i].Text);
  free(schema->Entries);
  free(schema);
}

char* TAuditUnescapeText(const char* text) {
  size_t length = strlen(text);
  char* out = static_cast<char*>(DriverAllocate(length + 1));
  if (out == nullptr) return nullptr;
  size_t w = 0;
  for (size_t r = 0; r < length;) {
    char c = text[r];
    if (c == '\\') {
      char next = text[r + 1];
      const char* mapped = next ? strchr("nrt\"\\", next) : nullptr;
      if (mapped != nullptr) {
        out[w++] = "\n\r\t\"\\"[mapped - "nrt\"\\"];
        r += 2;
        continue;
      }
      out[w++] = c;
    } else if (c != '"') {
      out[w++] = c;
    }
    ++r;
  }
  out[w] = '\0';
  return out;
}

int TAuditParseSchemaLine(LogSchema* schema, char* line) {
  if (schema == nullptr || line == nullptr) return 0;
  if (line[0] == '\0' || IsLeadingBlank(line[0]) || line[0] == '#' || line[0] == ';') return 0;
  int commas = 0;
  for (const char* p = line; *p; ++p) commas += *p == ',';
  bool longForm = commas >= kLongFormCommas;
  uint32_t id = OSLStrToU32(std::string_view(line), 16);
  if (id == 0 || (!longForm && id <= 0xFFFF)) return 0;
  char* cursor = line;
  for (int field = 0; field < (longForm ? kLongFormFields : kShortFormFields); ++field)
    if (!EndField(&cursor)) return 0;
  char* text = TAuditUnescapeText(cursor);
  if (text == nullptr) return 0;
  return AddEntry(schema, id, text);
}

int TAuditCompareEventIDs(const void* a, const void* b) {
  uint32_t x = static_cast<const LogSchemaEntry*>(a)->EventID;
  uint32_t y = static_cast<const LogSchemaEntry*>(b)->EventID;
  return x < y ? -1 : x > y ? 1 : 0;
}

void TAuditSortLogSchema(LogSchema* schema) {
  if (schema->Count > 1)
    qsort(schema->Entries, schema->Count, sizeof(LogSchemaEntry), TAuditCompareEventIDs);
}

int TAuditReadSchemaFile(LogSchema* schema, const char* path) {
  if (schema == nullptr || path == nullptr) return 0;
  FILE* file = fopen(path, "r");
  if (file == nullptr) return 0;
  char line[LOG_SCHEMA_LINE_BYTES];
  while (fgets(line, sizeof line, file) != nullptr) {
    if (char* lf = strchr(line, '\n')) memmove(lf, lf + 1, strlen(lf + 1) + 1);
    if (char* cr = strrchr(line, '\r')) memmove(cr, cr + 1, strlen(cr + 1) + 1);
    TAuditParseSchemaLine(schema, line);
  }
  fclose(file);
  TAuditSortLogSchema(schema);
  return 1;
}

void TAuditVerifySchema(LogSchema* schema) {
  if (schema == nullptr || schema->Count != 0) return;
  char* empty = static_cast<char*>(DriverAllocate(1));
  if (empty == nullptr) return;
  *empty = '\0';
  AddEntry(schema, 1, empty);
}

const char* TAuditFindEventSchema(const LogSchema* schema, uint32_t id) {
  if (schema == nullptr || schema->Count == 0) return nullptr;
  uint32_t lo = 0, hi = schema->Count;
  while (hi - lo > 1) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (schema->Entries[mid].EventID > id) hi = mid;
    else lo = mid;
  }
  return schema->Entries[lo].EventID == id ? schema->Entries[lo].Text : nullptr;
}
