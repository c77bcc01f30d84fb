// Message templates: compiled into body elements and rendered, and rendered
// directly, against one event with every part present.
#include "fuzz.h"
#include "taudit/bodytemplate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = FuzzText(data, size);
  size_t rendered = 0;
  auto count = [&](std::string_view piece, TemplatePiece) { rendered += piece.size(); };
  BodyElement* list = nullptr;
  if (CompileBody(text.c_str(), &list)) RenderBody(list, SampleEvent(), count);
  FreeBody(&list);
  RenderTemplate(text.c_str(), SampleEvent(), count);
  (void)rendered;
  return 0;
}
