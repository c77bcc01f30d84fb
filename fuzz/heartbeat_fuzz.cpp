// Heartbeat definitions (TAuditFilter values of heartbeat objects).
#include "fuzz.h"
#include "heartbeats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = FuzzText(data, size);
  if (HeartbeatRecord* h = ParseHeartbeat(text.c_str())) FreeHeartbeat(h);
  return 0;
}
