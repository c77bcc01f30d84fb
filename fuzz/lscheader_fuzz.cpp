// The header line of a .lsc file.
#include "fuzz.h"
#include "logschemafiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LSCHeader header;
  ParseLSCHeader(FuzzText(data, size), &header);
  char language[3];
  PrefixApplicationObject(FuzzText(data, size), language);
  return 0;
}
