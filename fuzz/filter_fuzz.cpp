// Filter expressions (TAuditFilter values of filter objects), parsed and
// evaluated against an event.
#include "dispatch.h"
#include "filters.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = FuzzText(data, size);
  if (FilterRecord* f = ParseFilter(text.c_str())) {
    FilterMatches(*f, *SampleEvent());
    FreeFilter(f);
  }
  return 0;
}
