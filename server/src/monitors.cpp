// Monitors for a client without monitors (see monitors.h): the list and its
// reader-writer lock replace these bodies.
#include "monitors.h"

#include "connection.h"
#include "taudit/eventwire.h"

int AddMonitor(ConnectionRecord*, uint32_t) { return 0; }

int RemoveMonitor(ConnectionRecord*, uint32_t) { return 0; }

int RemoveAllMonitors(ConnectionRecord* connection) {
  connection->MonitorCount = 0;
  connection->MonitorCapacity = 0;
  return 1;
}

int GatherMonitorReport(ConnectionRecord* connection, std::vector<uint8_t>* reply) {
  try {
    reply->assign(4, 0);
  } catch (...) {
    return 0;
  }
  StoreLE32(reply->data(), connection->MonitorCount);
  return 1;
}

int CreateMonitorLock() { return 1; }
