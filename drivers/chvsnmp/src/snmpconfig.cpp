// Reading an SNMP channel's settings from its channel object and opening its
// socket.
#include <string.h>
#include <unistd.h>

#include "chvsnmp.h"
#include "dxb.h"
#include "taudit/driveralloc.h"
#include "taudit/drivervalues.h"
#include "taudit/udptarget.h"

namespace {

// Fills an SNMP channel from directory values in a fixed order: target address, UDP socket, trap
// identifier, message, community. The last three have defaults, and the channel keeps its own heap
// copies of them. Once the value list exists, a failing step returns through Fail, so the caller
// gets 0 with neither texts nor socket held.
char* CopyText(const char* text) {
  size_t length = strlen(text);
  char* copy = static_cast<char*>(DriverAllocate(length + 1));
  if (copy != nullptr) memcpy(copy, text, length + 1);
  return copy;
}

// The Fail path: the texts and the socket go; TrapOID stays for Shutdown.
int Fail(SNMPChannel* c) {
  free(c->Message);
  // Cleared so that a later release of the same channel does not free the text twice.
  c->Message = nullptr;
  free(c->Community);
  c->Community = nullptr;
  if (c->Socket != -1) close(c->Socket);
  c->Socket = -1;
  return 0;
}

}  // namespace

int SNMPReadConfiguration(DXBContextRec* directory, SNMPChannel* c, const char* dn) {
  DriverValueList values(directory);
  if (values.list == nullptr) return 0;
  if (!DriverResolveTarget(values.First(dn, "TAuditSNMPTarget"), SNMP_PORT, &c->TargetAddress)) return Fail(c);
  c->Socket = DriverOpenUdpSocket(&c->LocalAddress);
  if (c->Socket < 0) return Fail(c);

  if (const char* oid = values.First(dn, "TAuditSNMPTrapOID")) {
    c->TrapOIDLength = SNMPGenerateASN1OID(oid, &c->TrapOID);
    // Length 0 means the text was refused, as for "1.3.x"; a malformed identifier does not fall
    // back to the default.
    if (c->TrapOIDLength == 0) return Fail(c);
  } else {
    // The default is copied, so TrapOID is heap memory on both branches and can be released the
    // same way.
    c->TrapOID = static_cast<uint8_t*>(DriverAllocate(size_t(TAuditSNMPDriverOIDLen)));
    if (c->TrapOID == nullptr) return Fail(c);
    memcpy(c->TrapOID, TAuditSNMPDriverOID, size_t(TAuditSNMPDriverOIDLen));
    c->TrapOIDLength = TAuditSNMPDriverOIDLen;
  }
  const char* message = values.First(dn, "TAuditSNMPMessage");
  c->Message = CopyText(message != nullptr ? message : SNMP_DEFAULT_MESSAGE);
  if (c->Message == nullptr) return Fail(c);
  const char* community = values.First(dn, "TAuditSNMPCommunity");
  c->Community = CopyText(community != nullptr ? community : SNMP_DEFAULT_COMMUNITY);
  if (c->Community == nullptr) return Fail(c);
  c->CommunityLength = int(strlen(c->Community));
  return 1;
}
