// dxbadmin's text format (dump and load), parsed into a tree image.
#include "fuzz.h"
#include "textformat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dxb::TreeImage image;
  std::string error;
  dxb::ParseTreeText(FuzzText(data, size), image, error);
  return 0;
}
