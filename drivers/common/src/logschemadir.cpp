// The directory side of the log-schema table: loading from the logging
// applications' objects, and the one table per language that a library's
// channels share.
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "dxb.h"
#include "taudit/driveralloc.h"
#include "taudit/logschema.h"

namespace {

struct SharedSchema {
  char language[3];
  LogSchema* schema;
  int users;
  SharedSchema* next;
};

// The library's language tables; Init and Shutdown come from one thread,
// the lock only keeps that assumption out of the correctness argument.
std::mutex SharedSchemasLock;
SharedSchema* SharedSchemas = nullptr;  // guarded by SharedSchemasLock

void LoadApplications(LogSchema* schema, DXBContextRec* directory,
                      const DXBValueStruct* applicationDNs, const char* language) {
  if (applicationDNs == nullptr) return;
  DXBValueStruct* values = DXBCreateValueStruct(directory, nullptr);
  if (values == nullptr) return;
  const std::string attribute = std::string("TAuditAppSchema") + language;
  for (unsigned i = 0; i < applicationDNs->Count; ++i) {
    const char* application = applicationDNs->Values[i];
    if (DXBRead(application, attribute.c_str(), values) <= 0 &&
        DXBRead(application, "TAuditAppSchemaEn", values) <= 0)
      continue;
    TAuditAddSchemaFromValueStruct(schema, values);
  }
  DXBDestroyValueStruct(values);
}

}  // namespace

int TAuditAddSchemaFromValueStruct(LogSchema* schema, DXBValueStruct* values) {
  if (schema == nullptr || values == nullptr) return 0;
  for (unsigned i = 0; i < values->Count; ++i) TAuditParseSchemaLine(schema, values->Values[i]);
  TAuditSortLogSchema(schema);
  return 1;
}

LogSchema* TAuditAcquireLanguageSchema(DXBContextRec* directory,
                                       const DXBValueStruct* applicationDNs,
                                       const char* language) {
  std::lock_guard<std::mutex> hold(SharedSchemasLock);
  for (SharedSchema* s = SharedSchemas; s != nullptr; s = s->next) {
    if (strncmp(s->language, language, 2) == 0) {
      ++s->users;
      return s->schema;
    }
  }
  SharedSchema* shared = static_cast<SharedSchema*>(DriverAllocate(sizeof(SharedSchema)));
  LogSchema* schema = shared ? TAuditCreateLogSchema() : nullptr;
  if (schema == nullptr) {
    free(shared);
    return nullptr;
  }
  LoadApplications(schema, directory, applicationDNs, language);
  TAuditVerifySchema(schema);
  *shared = SharedSchema{{}, schema, 1, SharedSchemas};
  strncpy(shared->language, language, 2);
  SharedSchemas = shared;
  return schema;
}

void TAuditReleaseLanguageSchema(LogSchema* schema) {
  if (schema == nullptr) return;
  std::lock_guard<std::mutex> hold(SharedSchemasLock);
  for (SharedSchema** link = &SharedSchemas; *link != nullptr; link = &(*link)->next) {
    SharedSchema* s = *link;
    if (s->schema != schema) continue;
    if (--s->users == 0) {
      *link = s->next;
      TAuditDestroyLogSchema(s->schema);
      free(s);
    }
    return;
  }
}
