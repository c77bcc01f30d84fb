// Log-schema texts: each line of the input through the line grammar into a
// table, which is then sorted, checked and searched.
#include "fuzz.h"
#include "taudit/logschema.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LogSchema* schema = TAuditCreateLogSchema();
  if (!schema) return 0;
  std::string text = FuzzText(data, size);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    TAuditParseSchemaLine(schema, line.data());
    start = end + 1;
  }
  TAuditSortLogSchema(schema);
  TAuditVerifySchema(schema);
  for (uint32_t id : {0x10001u, 0x10013u, 0xB0001u, 0u}) TAuditFindEventSchema(schema, id);
  TAuditDestroyLogSchema(schema);
  return 0;
}
