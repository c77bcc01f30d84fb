// Reading a syslog channel's settings from its channel object and opening
// its socket.
#include "chvsyslg.h"
#include "dxb.h"
#include "taudit/drivervalues.h"
#include "taudit/osl.h"
#include "taudit/udptarget.h"

// Fills the channel from directory values: target, socket, then facility and language, which fall
// back to defaults. Opening the socket is the last step that can return 0, so no failure here has
// a descriptor to close.
int SyslogReadConfiguration(DXBContextRec* directory, SyslogChannel* c, const char* dn) {
  DriverValueList values(directory);
  if (values.list == nullptr) return 0;
  if (!DriverResolveTarget(values.First(dn, "TAuditSyslogTarget"), SYSLOG_PORT, &c->targetAddress)) return 0;
  c->socket = DriverOpenUdpSocket(&c->localAddress);
  if (c->socket < 0) return 0;

  const char* facility = values.First(dn, "TAuditSyslogFacility");
  c->facility = facility != nullptr ? OSLAtoI32(facility) : SYSLOG_DEFAULT_FACILITY;
  const char* language = values.First(dn, "TAuditLanguage");
  // An empty language counts as absent.
  OSLCopyText(c->language, language != nullptr && *language != '\0' ? language : "EN");
  return 1;
}
