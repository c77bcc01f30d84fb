// The process-wide tool state and the failure count behind the exit status.
#include "toolstate.h"

#include <openssl/crypto.h>

#include "display.h"

ToolState Tool;

void WipeText(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

void ResetToolState(ConfigDisplay* display) {
  WipeText(Tool.MySQL.Password);
  Tool = ToolState{};
  Tool.Display = display;
}

void NoteFailure(std::string_view text) {
  ++Tool.Failures;
  if (Tool.Display) Tool.Display->Failure(text);
}

std::string DirectoryFailure(std::string_view what, int code) {
  return std::string(what) + " (directory error " + std::to_string(code) + ")";
}
