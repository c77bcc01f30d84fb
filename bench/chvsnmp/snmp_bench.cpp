// bench_chvsnmp [events] [traps per peer step]: chvsnmp's ProcessEvent into a
// counting sink beside a bare sendto loop of the same traps, with one and two
// threads on one channel, then snmptrapd at stepped offered rates. Needs root
// or unprivileged user namespaces (a private network namespace for port 162).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "chvsnmp.h"
#include "datagrambench.h"
#include "taudit/driveralloc.h"
#include "taudit/privatenet.h"
#include "taudit/testpeers.h"
#include "taudit/udptarget.h"

int main(int argc, char** argv) {
  std::string error;
  if (!taudit_test::EnterPrivateNetwork(&error)) {
    fprintf(stderr, "bench_chvsnmp: %s\n", error.c_str());
    return 1;
  }
  // The library's enterprise identifier and a channel as Init leaves it.
  uint8_t* oid = nullptr;
  TAuditSNMPDriverOIDLen = SNMPGenerateASN1OID(SNMP_ENTERPRISE_OID, &oid);
  memcpy(TAuditSNMPDriverOID, oid, size_t(TAuditSNMPDriverOIDLen));
  SNMPChannel* c = DriverNew<SNMPChannel>();
  c->TrapOIDLength = SNMPGenerateASN1OID("1.3.6.1.4.1.99999.1", &c->TrapOID);
  c->Community = strdup(SNMP_DEFAULT_COMMUNITY);
  c->CommunityLength = int(strlen(c->Community));
  c->Message = strdup("$SO: $SS of $IR: $ST");
  CompileBody(c->Message, &c->BodyList);
  if (!DriverResolveTarget("127.0.0.1", SNMP_PORT, &c->TargetAddress)) return 1;
  c->Socket = DriverOpenUdpSocket(&c->LocalAddress);

  taudit_test::TrapReceiverPeer snmptrapd;
  DatagramDriver driver;
  driver.name = "chvsnmp";
  driver.port = SNMP_PORT;
  driver.processEvent = [c](const EventRecord* e) { return SNMPProcessEvent(e, c); };
  driver.startPeer = [&](const std::string& folder) {
    std::string why;
    bool ok = snmptrapd.Start(folder, {"public"}, SNMP_PORT, &why);
    if (!ok) fprintf(stderr, "%s\n", why.c_str());
    return ok;
  };
  driver.peerOutput = [&] { return snmptrapd.Output(); };
  driver.stopPeer = [&] { snmptrapd.Stop(); };
  driver.peerRates = {5000, 10000, 20000, 50000, 0};
  driver.peerCount = 20000;
  free(oid);
  return RunDatagramBench(driver, argc, argv);
}
